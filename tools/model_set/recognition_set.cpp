/*
 * Converts the descriptor weights into the recognition parts, reads each part back from memory,
 * and then writes the files and their check values. The check values come from the networks as
 * loaded, not from the bytes, so they match what the network reader yields. Building and reading
 * back the parts comes before the first write, so a part that fails there leaves the output folder
 * untouched.
 */
#include "model_set/recognition_set.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "inference/network/load_network.h"
#include "model_set/descriptor_file.h"
#include "model_set/file_bytes.h"
#include "models/recognizer_hashes.h"

namespace qel::tools::model_set {
namespace {

// The check value of a written part, after its sizes are read back as written.
std::int32_t readBack(const std::string& bytes, const cnn::Size& input, const cnn::Size& output) {
    std::istringstream file(bytes);
    const cv::Ptr<cnn::Module> network = cnn::loadNetwork(file, cnn::RuntimeSettings());
    if (network->input_size() != input || network->output_size() != output)
        throw std::runtime_error("a recognition part read back has other sizes than written");
    if (file.peek() != std::char_traits<char>::eof()) throw std::runtime_error("bytes are left after a recognition part");
    return network->hash();
}

}  // namespace

std::vector<std::string> writeRecognitionFiles(const std::string& package_dir, const std::string& out_dir) {
    const std::string model = package_dir + "/model/face_recognition_model";
    const std::vector<char> manifest = readFileBytes(model + "-weights_manifest.json");
    const DescriptorWeights weights =
        readDescriptorWeights({manifest.begin(), manifest.end()}, readFileBytes(model + ".bin"));

    const std::string descriptor = descriptorPartFileBytes(descriptorTflite(weights));
    const std::string padding = paddingHeadFileBytes(), preselection = preselectionHeadFileBytes();
    // The descriptor's 128 outputs are the input of both heads, so these sizes have to change
    // together.
    const std::int32_t descriptor_hash = readBack(descriptor, {1, 200, 200}, {128, 1, 1});
    const std::int32_t padding_hash = readBack(padding, {128, 1, 1}, {1024, 1, 1});
    const std::int32_t preselection_hash = readBack(preselection, {128, 1, 1}, {32, 1, 1});

    const std::string hashes_path = out_dir + "/recognizer_hashes";
    models::RecognizerHashes hashes;
    // Starts from the table already there, because the file is rewritten whole below and other
    // methods' entries would be lost. Without a file it starts empty.
    if (std::filesystem::exists(hashes_path)) hashes = models::readRecognizerHashes(hashes_path);
    for (const char* method : {"method6", "method6.2", "method6.4", "method6v5"}) hashes[{method, 0}] = descriptor_hash;
    hashes[{"method6v5", 1}] = padding_hash;
    hashes[{"method6v5", 2}] = preselection_hash;

    writeFileBytes(out_dir + "/face_descriptor.bin", descriptor);
    writeFileBytes(out_dir + "/method6v5_part1.bin", padding);
    writeFileBytes(out_dir + "/method6v5_part2.bin", preselection);
    writeFileBytes(out_dir + "/face_descriptor_reference.onnx", descriptorOnnx(weights));
    // Written last, when the files its values describe are in place.
    models::writeRecognizerHashes(hashes_path, hashes);
    return {"face_descriptor.bin", "method6v5_part1.bin", "method6v5_part2.bin", "face_descriptor_reference.onnx",
            "recognizer_hashes"};
}

}  // namespace qel::tools::model_set
