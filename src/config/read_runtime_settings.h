#pragma once
// Reading a component's network runtime options from its configuration.
#include "config/runtime_settings.h"

namespace cv {
class FileStorage;
}

namespace murn::vultex {
class ConfigWithOverrides;
}

namespace murn::vultex::util {

// Each call takes a new instance number. Fails (code 0x4e38771c) when a present
// "num_threads" reads as 0 or less.
qel::cnn::RuntimeSettings readRuntimeSettings(const ConfigWithOverrides& config);
// The same through a view with no overrides.
qel::cnn::RuntimeSettings readRuntimeSettings(cv::FileStorage& storage);

}  // namespace murn::vultex::util
