#include "models/models_directory.h"

#include <dlfcn.h>

#include <filesystem>

#include "utils/rassert/error.h"

namespace qel::models {

std::string modelsDirectory() {
    Dl_info info{};
    const bool found = ::dladdr(reinterpret_cast<void*>(&modelsDirectory), &info) != 0 && info.dli_fname;
    QEL_ASSERT_EXPLAINED(found, 0x6d0d1f50, "the binary holding the engine could not be found", "");
    const std::filesystem::path binary = std::filesystem::absolute(info.dli_fname);
    std::filesystem::path tree = binary.parent_path();
    if (tree.filename() == "lib") tree = tree.parent_path();
    return (tree / "share" / "vultex" / "models").string();
}

}  // namespace qel::models
