#pragma once
// Writes Mask R-CNN detector model files: the network parameters and the two stage models,
// enciphered under a key the caller passes (never built in). Writes what it is given,
// unchecked, so tests can also write broken files.
#include <cstdint>
#include <string>
#include <vector>

namespace qel::tools::mrcnn_model_writer {

struct MRCNNModelDescription {
    std::int32_t inputHeight = 0;
    std::int32_t inputWidth = 0;
    std::vector<float> anchorScales;
    std::vector<float> anchorRatios;
    std::int32_t anchorStride = 1;
    std::int32_t rpnPreNmsMaxProposals = 0;
    std::int32_t rpnPostNmsMaxProposals = 0;
    float rpnNmsThreshold = 0.7f;
    std::int32_t detectionMaxInstances = 0;
    float detectionNmsThreshold = 0.3f;
    float detectionMinConfidence = 0.5f;
    std::int32_t numClasses = 0;
    std::vector<char> firstStageModel;  // .tflite bytes
    std::vector<char> headModel;        // .tflite bytes
};

// The whole file; an empty key writes it plain.
std::string mrcnnModelBytes(const MRCNNModelDescription& model, const std::vector<unsigned char>& key);

}  // namespace qel::tools::mrcnn_model_writer
