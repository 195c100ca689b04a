#include "api/service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

constexpr const char* kWhatIsTaken = "; the service takes the installation's conf/vultex folder";

}  // namespace

VultexService::VultexService(const char* conf_dir) {
    QEL_ASSERT(conf_dir, 0x4fc4b5b9);
    // A wrong folder would otherwise show only at the first block, as a model file missing
    // somewhere outside the installation.
    struct stat info {};
    const bool found = ::stat(conf_dir, &info) == 0;
    const int error = errno;
    const std::string quoted = "'" + std::string(conf_dir) + "'";
    QEL_ASSERT_EXPLAINED_NOEXPR(found, 0x4fc4b5ba,
                                "the configuration folder cannot be found: " + quoted + " (" + std::strerror(error) +
                                    ")" + kWhatIsTaken,
                                "");
    QEL_ASSERT_EXPLAINED_NOEXPR(S_ISDIR(info.st_mode), 0x4fc4b5bb,
                                "the configuration folder is not a folder: " + quoted + kWhatIsTaken, "");
    installation_root_ = std::string(conf_dir) + "/../../";
}

VultexService::~VultexService() = default;

}  // namespace murn::vultex
