/*
 * Turns a configuration path into an open parser storage, or into a refusal worded for the factory
 * that asked. The guards run in order: stat, then the text read into memory, then the parser. The
 * first one that fails fills the reason and leaves the storage closed. FactoryConfig chains the
 * steps: null check, root, open, then the view, which borrows the storage that the object owns.
 */
#include "config/factory_config.h"

#include <opencv2/core.hpp>

#include <sys/stat.h>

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
    // The test looks only at the name and is case-sensitive: "a.yml.gz" is left to the parser,
    // "a.yml.GZ" is read here as plain bytes. The size test keeps size() - 3 from wrapping round
    // on shorter paths.
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0) return std::nullopt;
    try {
        std::ifstream file(path, std::ios::binary);
        if (!file) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return std::nullopt;  // a directory, or a read error
    }
}

// Takes the number instead of reading errno, so that a caller can pass one that no system call
// set, such as EISDIR for a folder on which stat succeeded.
std::string systemReason(int error) { return std::string("System error description: ") + std::strerror(error); }

// The parser's reason: the place and the text of a parse error, else the exception's text.
std::string parserReason(const cv::Exception& e) {
    return "The parser's reason: " + (e.code == cv::Error::StsParseError && !e.func.empty() ? e.func : e.err);
}

// The flag drops the whole reason, not only a system error: "error creating Capturer: ini file
// 'conf/a.yml' not opened. The file is empty" then stops after "opened".
std::string notOpened(const FactoryErrors& errors, const char* ini_file, const std::string& reason) {
    std::string explanation = creating(errors) + ": ini file '" + ini_file + "' not opened";
    if (errors.system_error_description) explanation += ". " + reason;
    return explanation;
}

}  // namespace

// A text whose top-level values the parser misreads is opened corrected (config_text.h) from
// memory. A text holding a zero byte is refused before the parser, which crashes on some (by
// path and from memory); no configuration text holds one. So is a YAML layout that would
// send the parser into an endless loop (config_text.h).
OpenedConfig openConfigFile(const std::string& path) {
    OpenedConfig opened;
    // Made before the first guard, so that an early return still hands back an object that
    // FactoryConfig can dereference and ask isOpened().
    opened.storage = std::make_unique<cv::FileStorage>();
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        opened.reason = systemReason(errno);
        return opened;
    }
    if (S_ISDIR(status.st_mode)) {
        opened.reason = systemReason(EISDIR);
        return opened;
    }
    // Only a regular file's size tells that it is empty; a pipe or a device can report 0 and still
    // deliver data.
    if (S_ISREG(status.st_mode) && status.st_size == 0) {
        opened.reason = "The file is empty";
        return opened;
    }
    const std::optional<std::string> text = fileText(path);
    if (text && text->find('\0') != std::string::npos) {
        opened.reason = "The file holds a zero byte: it is no configuration text";
        return opened;
    }
    // Without a text this stays empty, and the open below goes by path because of its !text test,
    // not because of the comparison.
    const std::string corrected = text ? correctTopLevelValues(*text) : std::string();
    if (const std::string fault = yamlLayoutFault(corrected); !fault.empty()) {
        opened.reason = "The YAML layout is not one the parser can read (" + fault + ")";
        return opened;
    }
    // An open can fail without setting errno. Cleared here, it cannot carry the number of an
    // earlier, unrelated failure into the reason; a 0 left after the open is reported as EINVAL.
    errno = 0;
    try {
        // With MEMORY the first argument is the document itself, not a path. A corrected text has
        // to go this way, since the file on disk still holds the values the parser misreads.
        if (!text || corrected == *text) opened.storage->open(path, cv::FileStorage::READ);
        else opened.storage->open(corrected, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        if (!opened.storage->isOpened()) opened.reason = systemReason(errno ? errno : EINVAL);
    } catch (const cv::Exception& e) {
        // The exception may leave the storage partly opened, and callers judge by isOpened(), so
        // it is closed before the reason is set.
        opened.storage->release();
        opened.reason = parserReason(e);
    }
    return opened;
}

// Has to run before the path is turned into a std::string, which must not be built from a null
// pointer.
void checkConfigPath(const char* ini_file, const FactoryErrors& errors) {
    if (!ini_file)
        qel::utils::rassert::failExplained("ini_file != __null", creating(errors) + errors.null_path_tail, "",
                                           errors.null_path_code);
}

// "/opt/sdk/conf/vultex/a.yml" gives "/opt/sdk/conf/vultex/../../", which resolves to "/opt/sdk".
// A slash at position 0 is accepted, so "/a.yml" gives "/../../"; only a path with no slash maps
// to -1 and fails.
std::string sdkPathFromIniFile(const std::string& ini_file) {
    const auto slash = ini_file.rfind('/');
    const long index = slash == std::string::npos ? -1 : static_cast<long>(slash);
    QEL_ASSERT_EXPLAINED_NOEXPR(index >= 0, 0x9a9b427f,
                                "the configuration file '" + ini_file +
                                    "' names no folder: the file is looked up as a path, not by name; give it as "
                                    "'<installation>/conf/vultex/" + ini_file + "' (or './" + ini_file +
                                    "' in the current folder)",
                                "");
    return ini_file.substr(0, slash + 1) + "../../";
}

// chooseVariant ends here when no listed value equals the name; this message leaves the rejected
// name out.
void failWrongImplementation(const FactoryErrors& errors) {
    QEL_ERROR(errors.wrong_impl_code, creating(errors) + ": wrong " + errors.wrong_impl_key);
}

void failWrongImplementation(const FactoryErrors& errors, const std::string& value) {
    failWrongValue(errors.wrong_impl_code, errors.component, errors.wrong_impl_key, value);
}

// The code is the same for every factory, so only the component in the text tells which one
// refused.
void failVariantNotBuilt(const FactoryErrors& errors, const std::string& variant) {
    QEL_ERROR(kVariantNotBuiltCode, creating(errors) + ": " + variant + " is not available in this build");
}

void failWrongValue(std::uint32_t code, const std::string& component, const std::string& key,
                    const std::string& value) {
    qel::utils::rassert::failError("error creating " + component + ": wrong " + key + " \"" + value + "\"", code);
}

FactoryConfig::FactoryConfig(const char* ini_file, const FactoryErrors& errors, std::int32_t overridden_count,
                             const char* const* overridden_keys, const double* overridden_values) {
    checkConfigPath(ini_file, errors);
    // Comes before the open, so a bare file name fails here even when such a file exists in the
    // current folder.
    root_ = sdkPathFromIniFile(ini_file);
    OpenedConfig opened = openConfigFile(ini_file);
    storage_ = std::move(opened.storage);
    const cv::FileStorage& file_storage = *storage_;
    QEL_ASSERT_EXPLAINED(file_storage.isOpened(), errors.not_opened_code, notOpened(errors, ini_file, opened.reason), "");
    // The view keeps a raw pointer to the storage. config_ is declared after storage_ and is
    // therefore destroyed first, so the pointer stays valid for the view's whole life.
    config_ = std::make_unique<ConfigWithOverrides>(storage_.get(), overridden_count, overridden_keys,
                                                    overridden_values);
}

// Defined here because the header only forward-declares cv::FileStorage, and unique_ptr needs the
// complete type to delete it.
FactoryConfig::~FactoryConfig() = default;

}  // namespace murn::vultex
