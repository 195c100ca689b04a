/*
 * Asks the dynamic linker which file holds one of its own functions, then falls back to the
 * running executable and finally to "/".
 */
#include "utils/binary_folder.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace qel::utils {

std::string engineBinaryFile() {
    Dl_info info{};
    char resolved[PATH_MAX];
    const bool found = dladdr(reinterpret_cast<void*>(&engineBinaryFile), &info) && info.dli_fname &&
                       realpath(info.dli_fname, resolved);
    if (!found && !realpath("/proc/self/exe", resolved)) return "/";
    return resolved;
}

std::string engineBinaryFolder() {
    const std::string file = engineBinaryFile();
    // Cutting "/" at its last slash would leave an empty string.
    return file == "/" ? file : file.substr(0, file.rfind('/'));
}

}  // namespace qel::utils
