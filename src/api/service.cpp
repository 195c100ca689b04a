/*
 * Makes a service by checking its configuration folder step by step: a path is given, it names
 * something, that is a folder, and the folder itself holds an .xml or .yml file. Each check relies
 * on the one before it and fails with its own code. Only then is the installation root derived
 * from the path; no configuration file is opened.
 */
#include "api/service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

constexpr const char* kWhatIsTaken = "; the service takes the installation's conf/vultex folder";

bool isConfigurationFile(const std::filesystem::directory_entry& entry) {
    const std::filesystem::path extension = entry.path().extension();
    std::error_code ignored;
    // The extension match is case-sensitive, so "a.XML" does not count. An entry whose status
    // cannot be read counts as no configuration file instead of throwing.
    return (extension == ".xml" || extension == ".yml") && entry.is_regular_file(ignored);
}

// Whether the folder holds a configuration file; an unreadable folder is named with its reason.
bool holdsConfigurationFile(const std::string& folder, std::string& reason) {
    std::error_code error;
    // Subfolders are not entered, and the first match ends the scan.
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
        if (isConfigurationFile(*entry)) return true;
    if (error) reason = " (" + error.message() + ")";
    return false;
}

}  // namespace

VultexService::VultexService(const char* conf_dir) {
    QEL_ASSERT(conf_dir, 0x4fc4b5b9);
    // A wrong folder would otherwise show only at the first block, as a model file missing
    // somewhere outside the installation.
    struct stat info {};
    const bool found = ::stat(conf_dir, &info) == 0;
    // Copied at once, since building the strings below may change errno.
    const int error = errno;
    const std::string quoted = "'" + std::string(conf_dir) + "'";
    QEL_ASSERT_EXPLAINED_NOEXPR(found, 0x4fc4b5ba,
                                "the configuration folder cannot be found: " + quoted + " (" + std::strerror(error) +
                                    ")" + kWhatIsTaken,
                                "");
    QEL_ASSERT_EXPLAINED_NOEXPR(S_ISDIR(info.st_mode), 0x4fc4b5bb,
                                "the configuration folder is not a folder: " + quoted + kWhatIsTaken, "");
    std::string reason;
    // The check fills `reason`, so it has to run before the message is put together.
    QEL_ASSERT_EXPLAINED_NOEXPR(holdsConfigurationFile(conf_dir, reason), 0x4fc4b5bc,
                                "the configuration folder holds no configuration file (.xml, .yml): " + quoted +
                                    reason + kWhatIsTaken,
                                "");
    // For "/opt/app/conf/vultex" this gives "/opt/app/conf/vultex/../../", which leads to
    // /opt/app.
    installation_root_ = std::string(conf_dir) + "/../../";
}

VultexService::~VultexService() = default;

}  // namespace murn::vultex
