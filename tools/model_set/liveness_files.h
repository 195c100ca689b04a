#pragma once
// The 2D liveness model file: the two public 80 x 80 presentation-attack networks (the 2.7x
// crop's first, the 4.0x crop's second), each a whole-file ONNX network in the engine's adapter
// record, one key stream for the file. Each graph takes the interleaved blue-green-red crop
// (values 0..255) through a Transpose put in front, and gives its three logits.
#include <string>
#include <vector>

namespace qel::tools::model_set {

// One public graph (input "input" [1, 3, 80, 80], output "output" [1, 3]) edited to take
// "crop_bgr" [1, 80, 80, 3].
std::string liveness2DNetworkModel(const std::vector<char>& model);

// One network of the two-scale liveness block (a part file's plain bytes): the public graph as
// it is, planar [1, 3, 80, 80] crop in, three logits out, one ONNX record.
std::string liveness2DBlockPart(const std::vector<char>& model);

// The file of the two edited graphs, enciphered under `key`.
std::string liveness2DFileBytes(const std::string& inner_model, const std::string& outer_model,
                                const std::vector<unsigned char>& key);

}  // namespace qel::tools::model_set
