#pragma once
// The recognizer factory: one recognizer configuration file to one recognizer. The file names
// the method in `recognizer_impl_name` (exact, case-sensitive: method_params.h), or redirects
// with "method_link" to the file named by `recognizer_config`, always taken from the linking
// file's own folder, one level deep. Both keys come from the file, never from the overrides.
// Thread-safe: each call opens its own file.
#include <cstdint>
#include <memory>

#include "recognizer/recognizer.h"

namespace murn::vultex {

// `flags`: the creation flags word (recognizer.h), handed unchanged to the method and to a
// linked file. Failures: null path 0x6aa6b247, a second redirection 0xccb6c76e, no slash
// 0x9a9b427f, file not opened 0x2e5d42a1, unknown name 0xd3924289; the method's own errors pass
// unchanged.
std::unique_ptr<Recognizer> createRecognizer(const char* ini_file, std::int32_t overridden_count,
                                             const char* const* overridden_keys, const double* overridden_values,
                                             std::uint32_t flags, std::int32_t recursion_num = 0);

}  // namespace murn::vultex
