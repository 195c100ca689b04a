#pragma once
// The CNN fitter's FDA model file, composed from the public face mesh network: one enciphered
// network {1, 96, 96} -> {70, 1, 1}, with no header.
//   front: a TensorFlow Lite model that doubles the gray crop (bilinear, half-pixel centres)
//          and spreads it to three channels of 2v - 1, the mesh network's own input scaling;
//   mesh:  the TensorFlow Lite face mesh, {3, 192, 192} -> {1405, 1, 1};
//   a Linear layer 1405 -> 70 in the FDA output layout:
//     points 0 to 20 from the mesh points of kFdaMeshPoints (pairs averaged), each coordinate
//     0.5 u - 0.25 (192-input pixels to 96-crop pixels);
//     the top and front directions as fixed combinations (fda_directions.h) of three mesh
//     differences in the FDA axes (x, depth, up) = (dx, dz, -dy);
//     point visibility logits 3, face visibility logit 0.2 (mesh score - 25).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "network_writer/network_writer.h"

namespace qel::tools::model_set {

constexpr int kFdaFitterId = 0;

// The mesh points behind each FDA point: one index, or two whose mean is taken. Indexes 468
// and 469 are the mesh fitter's eye points, the means of its left and right eye indexes.
extern const std::array<std::array<int, 2>, 21> kFdaMeshPoints;

// The three mesh differences, in FDA axes, taken from the mesh network's 1404 point values:
// forehead - chin, right cheek - left cheek, nose tip - the cheeks' midpoint. Row k of the
// result is difference k.
std::array<std::array<double, 3>, 3> fdaMeshDifferences(const float* mesh_values);

// The front model, {1, 96, 96, 1} -> {1, 192, 192, 3}.
std::vector<char> fdaFrontTflite();

// Front model and mesh network, {1, 96, 96} -> {1405, 1, 1}: what the FDA file's Linear layer
// reads (the direction coefficients are fitted on its outputs).
network_writer::ModuleRecord fdaMeshRecord(const std::vector<char>& mesh_tflite);

// The file's network (the file holds it enciphered).
network_writer::ModuleRecord fdaNetworkRecord(const std::vector<char>& mesh_tflite);
std::string fdaFileBytes(const std::vector<char>& mesh_tflite, const std::vector<unsigned char>& key);

// The FDA file's network as an ONNX graph of the same operators and weights: input "crop"
// [1, 96, 96, 1], output "fda_values" [1, 70] (the Linear layer as a Gemm).
std::string fdaOnnx(const std::vector<char>& mesh_tflite);

}  // namespace qel::tools::model_set
