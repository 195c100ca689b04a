#pragma once
// The CNN fitter's mesh model file and the iris fitter's model file: one enciphered network
// each, with no header.
//   mesh: the TensorFlow Lite face mesh, {3, 192, 192} -> {1405, 1, 1} (1404 point values,
//         then the face score);
//   iris: the TensorFlow Lite eye model, {3, 64, 64} -> {230, 1, 1} (a header of its two
//         output sizes 213 and 15, then the outputs), followed by a Linear layer to
//         {228, 1, 1}: a header (211, 15), the first 211 eye-contour values, the 15 iris
//         values. Its weights are 0 and 1, so finite values pass unchanged.
#include <string>
#include <vector>

#include "network_writer/network_writer.h"

namespace qel::tools::model_set {

constexpr int kMeshFitterId = 1;
constexpr int kIrisFitterId = 2;

// The files' networks (the files hold them enciphered).
network_writer::ModuleRecord meshNetworkRecord(const std::vector<char>& tflite_model);
network_writer::ModuleRecord irisNetworkRecord(const std::vector<char>& tflite_model);

std::string meshFileBytes(const std::vector<char>& tflite_model, const std::vector<unsigned char>& key);
std::string irisFileBytes(const std::vector<char>& tflite_model, const std::vector<unsigned char>& key);

}  // namespace qel::tools::model_set
