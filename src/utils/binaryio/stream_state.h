#pragma once
// Whether a standard stream can transfer: a file stream needs an open file, any other stream
// only a buffer.
#include <fstream>

namespace qel::utils::binaryio {

inline bool isOpenStream(const std::ios& stream) {
    const auto* file = dynamic_cast<const std::filebuf*>(stream.rdbuf());
    return file ? file->is_open() : stream.rdbuf() != nullptr;
}

}  // namespace qel::utils::binaryio
