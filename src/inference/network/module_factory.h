#pragma once
// The module factory and the network frame readers. readModule reads one module record
// (type tag and body) and builds its class; readNetwork reads a whole network file
// (start label, root Sequential, end label). Any failure throws and destroys everything
// read so far.
#include "cnn/module.h"
#include "config/runtime_settings.h"

#include <opencv2/core/cvstd_wrapper.hpp>

namespace qel::cnn {

cv::Ptr<Module> readModule(utils::binaryio::bifstream& stream, RuntimeSettings settings);
cv::Ptr<Module> readNetwork(utils::binaryio::bifstream& stream, RuntimeSettings settings);

}  // namespace qel::cnn
