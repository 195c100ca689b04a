#pragma once
// Entry points that load a network of the engine's layer format: from a file, from a plain
// stream, or from a binary reader (keyed readers decipher model files). The returned root
// owns the whole module tree; see cnn/module.h for running it.
#include "cnn/module.h"
#include "config/runtime_settings.h"

#include <opencv2/core/cvstd_wrapper.hpp>

#include <iosfwd>
#include <string>

namespace qel::cnn {

cv::Ptr<Module> loadNetwork(const std::string& path, const RuntimeSettings& settings);
cv::Ptr<Module> loadNetwork(std::istream& stream, const RuntimeSettings& settings);
cv::Ptr<Module> loadNetwork(utils::binaryio::bifstream& stream, const RuntimeSettings& settings);

}  // namespace qel::cnn
