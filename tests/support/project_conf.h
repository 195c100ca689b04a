#pragma once
// The project's configuration files, the folder an installation holds as conf/vultex: a folder
// the service takes, for tests that read nothing under the service's root.
namespace test_support {

inline constexpr const char* kProjectConfFolder = VULTEX_SOURCE_DIR "/conf";

}  // namespace test_support
