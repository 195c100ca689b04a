#pragma once
// One network of an attribute model, read from an enciphered file under the key of its model
// name, with the buffers its runs reuse. Not for concurrent runs.
#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>

#include "cnn/module.h"
#include "cnn/workspace.h"

namespace qel::cnn {
struct RuntimeSettings;
}

namespace qel::faceattributes {

class AttributeNetwork {
public:
    // `file_error_code` is the model's code for a file that cannot be opened; a network whose
    // input is not `input` fails with `input_code`.
    AttributeNetwork(const std::string& path, const std::string& model_name, const cnn::RuntimeSettings& settings,
                     std::uint32_t file_error_code, const cnn::Size& input, std::uint32_t input_code);

    const cnn::Size& inputSize() const { return _network->input_size(); }
    // Runs on the values of `input` (the network's input count of them, in memory order) and
    // gives the first output value.
    float run(const float* input);

private:
    cnn::Workspace _pool;
    cv::Ptr<cnn::Module> _network;
};

// Fails unless `value` is finite (the network gave no usable probability).
void requireFiniteOutput(float value);

}  // namespace qel::faceattributes
