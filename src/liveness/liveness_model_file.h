#pragma once
// The enciphered network files of the liveness models ("liveness_2d_v2", "ir_liveness_model"):
// the model name selects the file's key from the installation's key table; any other name
// fails with 0x6cd229d5, so a liveness model never reads another model's key.
#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>

#include "cnn/module.h"

namespace qel::cnn {
struct RuntimeSettings;
}

namespace qel {

// The networks of the file at `path`, read in order. A file that cannot be opened fails with
// `open_code`; a network that does not take `input` or gives fewer than `min_outputs` values
// fails with `size_code`.
std::vector<cv::Ptr<cnn::Module>> loadLivenessNetworks(const std::string& path, const std::string& model_name,
                                                       const cnn::RuntimeSettings& settings, std::size_t count,
                                                       std::uint32_t open_code, const cnn::Size& input,
                                                       std::uint64_t min_outputs, std::uint32_t size_code);

}  // namespace qel
