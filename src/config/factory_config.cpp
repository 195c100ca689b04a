#include "config/factory_config.h"

#include <opencv2/core.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "config/config_text.h"

#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

std::string creating(const FactoryErrors& errors) { return "error creating " + errors.component; }

// The file's text, or nothing when it cannot be read or is compressed (the parser then opens it
// by path and reports the fault itself).
std::optional<std::string> fileText(const std::string& path) {
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0) return std::nullopt;
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return std::nullopt;  // a directory, or a read error
    }
}

// Opens for reading; a document the parser rejects counts as not opened, with EINVAL as
// the system's reason. A text whose top-level values the parser misreads is opened corrected
// (config_text.h) from memory. A text holding a zero byte is refused before the parser, which
// crashes on some (by path and from memory); no configuration text holds one.
std::unique_ptr<cv::FileStorage> openForReading(const std::string& path) {
    auto storage = std::make_unique<cv::FileStorage>();
    const std::optional<std::string> text = fileText(path);
    if (text && text->find('\0') != std::string::npos) {
        errno = EINVAL;
        return storage;
    }
    const std::string corrected = text ? correctTopLevelValues(*text) : std::string();
    errno = 0;
    try {
        if (!text || corrected == *text) storage->open(path, cv::FileStorage::READ);
        else storage->open(corrected, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    } catch (const cv::Exception&) {
        storage->release();
        errno = EINVAL;
    }
    return storage;
}

// Built right after the open, while errno still holds its reason.
std::string notOpened(const FactoryErrors& errors, const char* ini_file) {
    std::string explanation = creating(errors) + ": ini file '" + ini_file + "' not opened";
    if (errors.system_error_description)
        explanation += std::string(". System error description: ") + std::strerror(errno);
    return explanation;
}

}  // namespace

void checkConfigPath(const char* ini_file, const FactoryErrors& errors) {
    if (!ini_file)
        qel::utils::rassert::failExplained("ini_file != __null", creating(errors) + errors.null_path_tail, "",
                                           errors.null_path_code);
}

std::string sdkPathFromIniFile(const std::string& ini_file) {
    const auto slash = ini_file.rfind('/');
    const long index = slash == std::string::npos ? -1 : static_cast<long>(slash);
    QEL_ASSERT_EXPLAINED(index >= 0, 0x9a9b427f, "no slash in the ini file path", "");
    return ini_file.substr(0, slash + 1) + "../../";
}

void failWrongImplementation(const FactoryErrors& errors) {
    QEL_ERROR(errors.wrong_impl_code, creating(errors) + ": wrong " + errors.wrong_impl_key);
}

FactoryConfig::FactoryConfig(const char* ini_file, const FactoryErrors& errors, std::int32_t overridden_count,
                             const char* const* overridden_keys, const double* overridden_values) {
    checkConfigPath(ini_file, errors);
    root_ = sdkPathFromIniFile(ini_file);
    storage_ = openForReading(ini_file);
    const cv::FileStorage& file_storage = *storage_;
    QEL_ASSERT_EXPLAINED(file_storage.isOpened(), errors.not_opened_code, notOpened(errors, ini_file), "");
    config_ = std::make_unique<ConfigWithOverrides>(storage_.get(), overridden_count, overridden_keys,
                                                    overridden_values);
}

FactoryConfig::~FactoryConfig() = default;

}  // namespace murn::vultex
