#pragma once
// Where the installation tree's model files are: share/vultex/models/ under the tree that
// holds the binary containing the engine (libvultex.so in lib/, or a program linking the
// engine statically). A binary in a folder named lib takes that folder's parent as the
// tree; any other binary (the build tree's library, tests and tools) its own folder.
// Never the working directory.
#include <string>

namespace qel::models {

std::string modelsDirectory();

}  // namespace qel::models
