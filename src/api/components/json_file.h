#pragma once
// The JSON file of a Context: read whole within a size bound, and replaced whole or not at all.
#include <cstddef>
#include <string>

namespace murn::vultex {

// JSON files larger than this are refused before any byte is read.
constexpr std::size_t kMaxJsonFileBytes = std::size_t{64} << 20;

// The text of the file at `path`. Refused before any byte is read: a folder, anything else that
// is not a regular file (a pipe, a device: reading it could block or never end), a file larger
// than kMaxJsonFileBytes; then an empty file, or one that cannot be opened or read.
std::string readJsonFile(const std::string& path);

// Makes the file at `path` hold `text`. A regular file, or a new one, is replaced by renaming over
// it a temporary file of the same folder that was written, flushed to disk and closed first: on
// any failure the old file stays as it was, the temporary is removed and the write error is
// reported. The folder must therefore be writable: one that refuses the temporary file is named
// in the error. A file a symbolic link names is replaced, not the link, and keeps its permissions.
// An existing character device (a terminal, /dev/null) is written in place, every write checked;
// any other existing file that is not a regular file (a pipe, a socket, a block device, a folder)
// is refused.
void writeJsonFile(const std::string& path, const std::string& text);

}  // namespace murn::vultex
