#pragma once
// The ULD face detector's model file: two whole-file ONNX networks one after the other (a
// face detector, then the masked-face detector), both on one input size, enciphered as one
// key stream. Each network takes {3, H, W} interleaved values and gives {6, N, 1}: per prior
// the background score, 1 - background, and the four box regressions.
#include <cstdint>
#include <string>
#include <vector>

namespace qel::tools::model_set {

struct UldPart {
    const char* name;            // file name written
    const char* key_name;        // name in the key table
    std::int32_t width, height;  // network input
    std::int32_t priors;
    const char* first_model;  // public graphs and the outputs of their regression heads
    const char* first_regressions;
    const char* second_model;
    const char* second_regressions;
};

const std::vector<UldPart>& uldParts();

// The public prior-box detector graph (`model`, NCHW input, "scores" and post-processing)
// made into the engine's form: input [1, height, width, 3] behind a transpose, the graph cut
// at "scores" and `regressions_output`, one output [1, priors, 6].
std::string uldNetworkModel(const std::vector<char>& model, const std::string& regressions_output,
                            std::int32_t width, std::int32_t height, std::int32_t priors);

// The same graph made into the single-stage face detector block's form: input [1, 3, height,
// width] of v / 255 (a Mul and an Add in front give the graph its (v - 127) / 128), priors and
// decoding (variances 0.1 and 0.2) in the graph, one output [1, priors, 6] of rows centre x,
// centre y, width, height (input pixels), face score, background score.
std::string ssyvNetworkModel(const std::vector<char>& model, const std::string& regressions_output, std::int32_t width,
                             std::int32_t height);

std::string uldFileBytes(const std::string& first_model, const std::string& second_model, const UldPart& part,
                         const std::vector<unsigned char>& key);

// A part file of the ULD detection block (or the face detection block's file): the part's face detector graph alone, one ONNX record
// [1, height, width, 3] -> [1, priors, 6], enciphered whole.
std::string uldBlockPartBytes(const std::string& model, const UldPart& part, const std::vector<unsigned char>& key);

}  // namespace qel::tools::model_set
