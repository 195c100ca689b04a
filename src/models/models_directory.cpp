/*
 * Builds the model folder's path: /opt/x/lib gives /opt/x/share/vultex/models, and /opt/x/build
 * gives /opt/x/build/share/vultex/models.
 */
#include "models/models_directory.h"

#include <filesystem>

#include "utils/binary_folder.h"

namespace qel::models {

std::string modelsDirectory() {
    std::filesystem::path tree = utils::engineBinaryFolder();
    if (tree.filename() == "lib") tree = tree.parent_path();
    return (tree / "share" / "vultex" / "models").string();
}

}  // namespace qel::models
