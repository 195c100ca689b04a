#pragma once
// The absolute folder of the binary that holds the engine's code: libvultex.so once
// installed, or a program that links the engine statically (tests, tools).
#include <string>

namespace qel::utils {

std::string engineBinaryFolder();
// The absolute path of that binary itself.
std::string engineBinaryFile();

}  // namespace qel::utils
