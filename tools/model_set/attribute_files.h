#pragma once
// The face-attribute networks: whole-file ONNX networks in the engine's adapter record,
// enciphered under their model names' keys.
//   - masked face: the 112 x 112 blue-green-red crop (planar, values 0..255) in, the
//     probability of a masked face out ({1, 1, 1});
//   - eyes: the standardised 64 x 64 eye crop in, the probability of a closed eye out.
#include <cstdint>
#include <string>
#include <vector>

namespace qel::tools::model_set {

// From the public three-class prior-box detector (background, face, masked face): red-green-
// blue order folded into the first convolution, (x - 127) / 128, zero padding to 160 x 160,
// the graph cut at "scores" and the masked-face column's maximum over the priors.
std::string maskNetworkModel(const std::vector<char>& model);
// The same for the medical-mask block: its standardised red-green-blue planes t in, taken back
// to 127.5 (t + 1) in front of (x - 127) / 128, no channel reversal.
std::string maskBlockNetworkModel(const std::vector<char>& model);

// From the public 32 x 32 open/closed eye classifier: the crop's central 40 x 40 resized
// linearly to 32 x 32; 25 z + 120, (x - 127) / 255 and gray to three channels folded into the
// first convolution (unpadded, so exactly); the closing softmax replaced by a 1 x 1
// convolution [1, -1] on (closed, open) and a sigmoid.
std::string eyesNetworkModel(const std::vector<char>& model);
// The same for the eye-openness block: its [1, 64, 64, 1] patch reshaped to the eye crop.
std::string eyesBlockNetworkModel(const std::vector<char>& model);

// One adapter network of the given sizes, enciphered under `key`.
std::string onnxNetworkFileBytes(const std::string& model, const std::vector<std::int32_t>& input,
                                 const std::vector<std::int32_t>& output, const std::vector<unsigned char>& key);

}  // namespace qel::tools::model_set
