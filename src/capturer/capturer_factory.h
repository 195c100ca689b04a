#pragma once
// Builds the capturer kind that a configuration file's `capturer_impl_name` names.
#include <cstdint>
#include <memory>

#include "capturer/capturer.h"

namespace murn::vultex {

// A new capturer; the file is read and closed before it returns.
std::unique_ptr<Capturer> createCapturer(const char* ini_file, std::int32_t overridden_count,
                                         const char* const* overridden_keys, const double* overridden_values);

}  // namespace murn::vultex
