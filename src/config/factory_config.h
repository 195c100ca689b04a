#pragma once
// What every component factory does with its configuration file: reject a null path, derive
// the installation root, open the file and view it with the caller's overrides, and report a
// wrong implementation name. Each factory keeps its own wording and codes in a FactoryErrors.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "config/config_with_overrides.h"

namespace murn::vultex {

// Code of a factory's refusal of a variant that this build does not hold.
inline constexpr std::uint32_t kVariantNotBuiltCode = 0x5d3b8e27;

inline constexpr const char* kNullFilePath = ": got NULL instead of file path";
inline constexpr const char* kNullConfigurationPath = ": got NULL instead of the path to the configuration file";

// Wording and codes of one factory's failures around its configuration file.
struct FactoryErrors {
    std::string component;  // "Capturer", as in "error creating Capturer: ..."
    std::uint32_t null_path_code;
    std::uint32_t not_opened_code;
    std::uint32_t wrong_impl_code;
    std::string wrong_impl_key;  // as the wrong-implementation message names it
    std::string null_path_tail = kNullFilePath;
    bool system_error_description = true;  // the not-opened message ends with the system's text
};

// Fails with the factory's null-path message when `ini_file` is null.
void checkConfigPath(const char* ini_file, const FactoryErrors& errors);

// The path cut just after its last "/", followed by "../../" (not normalised); a path without
// "/" fails (code 0x9a9b427f), naming the file and the form to give it in.
std::string sdkPathFromIniFile(const std::string& ini_file);

// "error creating <component>: wrong <key>" in the error shape, with the factory's code.
[[noreturn]] void failWrongImplementation(const FactoryErrors& errors);

// The same naming the value given: "error creating <component>: wrong <key> "<value>"".
[[noreturn]] void failWrongImplementation(const FactoryErrors& errors, const std::string& value);

// The same for any key whose value names no known kind.
[[noreturn]] void failWrongValue(std::uint32_t code, const std::string& component, const std::string& key,
                                 const std::string& value);

// "error creating <component>: <variant> is not available in this build", kVariantNotBuiltCode.
[[noreturn]] void failVariantNotBuilt(const FactoryErrors& errors, const std::string& variant);

// The builder of the variant whose value equals `name` (whole, case-sensitive); no such value
// fails as the factory's wrong implementation, a null builder as a variant not built.
template <class Builder>
Builder chooseVariant(const std::string& name, const FactoryErrors& errors,
                      std::initializer_list<std::pair<const char*, Builder>> variants) {
    for (const auto& [value, build] : variants) {
        if (name != value) continue;
        if (!build) failVariantNotBuilt(errors, name);
        return build;
    }
    failWrongImplementation(errors);
}

// A configuration file opened for reading through the guards every configuration passes, or
// closed with the reason: the system's ("System error description: ..."; missing, a folder, no
// access), an empty file, a zero byte, a YAML layout the parser cannot read, or the parser's.
// Top-level values the parser misreads are read corrected (config_text.h).
struct OpenedConfig {
    std::unique_ptr<cv::FileStorage> storage;  // never null; include OpenCV's core where it is used
    std::string reason;
};
OpenedConfig openConfigFile(const std::string& path);

// The configuration of one creation: checks the path, derives the root, opens the file and
// views it with the caller's overrides. A file that cannot be opened fails with the factory's
// code and the reason: the system's (missing, a folder, no access), an empty file, or the
// parser's (not a configuration document). Lives on the factory's stack; keeps the file open.
class FactoryConfig {
public:
    FactoryConfig(const char* ini_file, const FactoryErrors& errors, std::int32_t overridden_count = 0,
                  const char* const* overridden_keys = nullptr, const double* overridden_values = nullptr);
    ~FactoryConfig();
    FactoryConfig(const FactoryConfig&) = delete;
    FactoryConfig& operator=(const FactoryConfig&) = delete;

    const std::string& root() const { return root_; }
    ConfigWithOverrides& config() { return *config_; }
    cv::FileStorage& storage() { return *storage_; }

private:
    std::string root_;
    std::unique_ptr<cv::FileStorage> storage_;
    std::unique_ptr<ConfigWithOverrides> config_;
};

}  // namespace murn::vultex
