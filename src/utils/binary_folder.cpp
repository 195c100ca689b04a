#include "utils/binary_folder.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace qel::utils {

std::string engineBinaryFolder() {
    Dl_info info{};
    char resolved[PATH_MAX];
    const bool found = dladdr(reinterpret_cast<void*>(&engineBinaryFolder), &info) && info.dli_fname &&
                       realpath(info.dli_fname, resolved);
    if (!found && !realpath("/proc/self/exe", resolved)) return "/";
    const std::string file = resolved;
    return file.substr(0, file.rfind('/'));
}

}  // namespace qel::utils
