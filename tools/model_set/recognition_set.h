#pragma once
// The recognition part files the model set ships, made from the public face descriptor's
// package (the folder holding model/face_recognition_model-weights_manifest.json and its
// weight file): face_descriptor.bin, the part0 of "method6", "method6.2", "method6.4" and
// "method6v5"; method6v5_part1.bin and method6v5_part2.bin, the heads of "method6v5"; and
// face_descriptor_reference.onnx, an ONNX copy for tests (not installed). Each file is read
// back through the engine's network reader; the parts' check values are added to
// recognizer_hashes (entries of other methods kept).
#include <string>
#include <vector>

namespace qel::tools::model_set {

// Returns the names written into `out_dir`.
std::vector<std::string> writeRecognitionFiles(const std::string& package_dir, const std::string& out_dir);

}  // namespace qel::tools::model_set
