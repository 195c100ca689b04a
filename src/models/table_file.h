#pragma once
// The file layout shared by the model tables of the installation tree:
//   int32 label, int32 count, `count` entries, int32 check value, end of file.
// The check value is binaryio::blockCheckValue of every byte before it. Files are read whole
// (at most kMaxTableFileBytes) and parsed with the size-bounded binary readers; any fault is
// an engine error naming the path. Writers replace the file by rename, so a reader never sees
// half a table.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qel::utils::binaryio {
class bifstream;
}

namespace qel::models {

constexpr std::uint64_t kMaxTableFileBytes = std::uint64_t{1} << 20;

// Reads the table at `path`: checks label and check value, then calls `read_entry` `count`
// times (count in [0, max_count]) and requires that the entries end where the check value
// starts. Errors of `read_entry` are reported as faults of the table.
void readTableFile(const std::string& path, std::int32_t label, std::int32_t max_count,
                   const std::function<void(utils::binaryio::bifstream&)>& read_entry);

// Replaces the file at `path` with `bytes`: written to a temporary file beside it, then
// renamed over it, so a reader sees the old or the new file whole.
void writeFileByRename(const std::string& path, const std::string& bytes);

// Writes the table: label, count, what `write_entries` writes, check value (by rename).
void writeTableFile(const std::string& path, std::int32_t label, std::int32_t count,
                    const std::function<void(std::ostream&)>& write_entries);

// A table read once from its file and kept for the process; setPath points it at another
// file (an empty path: the default) and drops what was read. A failed read keeps nothing, so
// the next use tries again. Thread-safe.
template <typename Table>
class CachedTable {
public:
    using Reader = Table (*)(const std::string& path);
    CachedTable(std::string (*default_path)(), Reader read) : _default_path(default_path), _read(read) {}

    void setPath(const std::string& path) {
        std::lock_guard<std::mutex> lock(_mutex);
        _path = path;
        _table.reset();
    }

    template <typename Use>
    auto use(Use&& use_table) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_table) _table = _read(_path.empty() ? _default_path() : _path);
        return std::forward<Use>(use_table)(*_table);
    }

private:
    std::mutex _mutex;
    std::string (*_default_path)();
    Reader _read;
    std::string _path;
    std::optional<Table> _table;
};

}  // namespace qel::models
