#include "config/factory_config.h"

#include <opencv2/core.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "config/config_text.h"

#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

std::string creating(const FactoryErrors& errors) { return "error creating " + errors.component; }

// The document's text with its misread top-level values corrected (config_text.h); empty when
// the file cannot be read, is compressed or needs no correction, so that the parser opens it by path.
std::string correctedText(const std::string& path) {
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0) return "";
    std::string text;
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file) return "";
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return "";  // a directory, or a read error: the parser reports it
    }
    std::string corrected = correctTopLevelValues(text);
    return corrected == text ? "" : corrected;
}

// Opens for reading; a document the parser rejects counts as not opened, with EINVAL as
// the system's reason.
std::unique_ptr<cv::FileStorage> openForReading(const std::string& path) {
    auto storage = std::make_unique<cv::FileStorage>();
    const std::string corrected = correctedText(path);
    errno = 0;
    try {
        if (corrected.empty()) storage->open(path, cv::FileStorage::READ);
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
