#include "api/components/json_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

// Closes the descriptor it holds, unless it was closed (and checked) already.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Whether closing succeeded (a delayed write error shows here).
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

std::string systemText() { return std::strerror(errno); }

[[noreturn]] void failWrite(const std::string& path, const std::string& reason) {
    qel::utils::rassert::failExplained(nullptr, "the JSON file cannot be written: " + path + " (" + reason + ")", "",
                                       0x51c0e105);
}

// Writes all of `text`, retrying partial and interrupted writes; the error text of the first
// failing write, or nothing.
std::optional<std::string> writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return systemText();
        if (written == 0) return std::string("nothing was written");
        done += static_cast<std::size_t>(written);
    }
    return std::nullopt;
}

// A character device written where it is (it cannot be replaced by a rename).
void writeInPlace(const std::string& path, const std::string& text) {
    // Non-blocking: a pipe put in the device's place fails instead of waiting for a reader.
    Descriptor file(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) failWrite(path, systemText());
    struct stat info {};
    QEL_ASSERT_EXPLAINED_NOEXPR(::fstat(file.get(), &info) == 0 && S_ISCHR(info.st_mode), 0x51c0e405,
                                "the JSON file is neither a regular file nor a device, so it is not replaced: " + path,
                                "");
    if (const auto error = writeAll(file.get(), text)) failWrite(path, *error);
    if (!file.close()) failWrite(path, systemText());
}

// The folder that holds `file`.
std::string folderOf(const std::string& file) {
    const std::size_t slash = file.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

// A new file next to `target` that no one else has, opened for writing; its name in `name`.
// Failures name `path`, the file as the caller gave it, and the folder that refused the new file
// (a writable file in a read-only folder cannot be saved).
Descriptor createTemporary(const std::string& target, const std::string& path, std::string& name) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0;; ++attempt) {
        name = target + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return Descriptor(fd);
        if (errno == EEXIST && attempt < 100) continue;
        const std::string reason = systemText();
        failWrite(path, "a save writes a temporary file in the folder " + folderOf(target) +
                            " and renames it over the file, so the folder must exist and be writable: " + reason);
    }
}

// Replaces `target` (the file `path` names) by a temporary file holding `text`; `mode`: the
// permissions to keep.
void replaceByRename(const std::string& target, const std::string& path, const std::string& text,
                     std::optional<mode_t> mode) {
    std::string temporary;
    Descriptor file = createTemporary(target, path, temporary);
    std::optional<std::string> error = writeAll(file.get(), text);
    if (!error && mode && ::fchmod(file.get(), *mode) != 0) error = systemText();
    if (!error && ::fsync(file.get()) != 0) error = systemText();
    if (!file.close() && !error) error = systemText();
    if (!error && std::rename(temporary.c_str(), target.c_str()) != 0) error = systemText();
    if (error) {
        ::unlink(temporary.c_str());
        failWrite(path, *error);
    }
}

// The file a path names once symbolic links are followed (the path itself when that fails).
std::string resolved(const std::string& path) {
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) ? std::string(real) : path;
}

}  // namespace

std::string readJsonFile(const std::string& path) {
    // The kind of file is checked before opening it: opening a device can have effects of its own.
    struct stat info {};
    const bool found = ::stat(path.c_str(), &info) == 0;
    QEL_ASSERT_EXPLAINED_NOEXPR(found, 0x51c0e104,
                                "the JSON file cannot be opened: " + path + " (" + systemText() + ")", "");
    QEL_ASSERT_EXPLAINED_NOEXPR(!S_ISDIR(info.st_mode), 0x51c0e204, "the JSON file is a folder: " + path, "");
    // Non-blocking: a pipe put in the file's place is refused below instead of waiting for a writer.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    QEL_ASSERT_EXPLAINED_NOEXPR(file.get() >= 0, 0x51c0e704,
                                "the JSON file cannot be opened: " + path + " (" + systemText() + ")", "");
    const bool regular = S_ISREG(info.st_mode) && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode);
    QEL_ASSERT_EXPLAINED_NOEXPR(regular, 0x51c0e404,
                                "the JSON file is not a regular file (a pipe or a device is not read): " + path, "");
    QEL_ASSERT_EXPLAINED_NOEXPR(static_cast<std::size_t>(info.st_size) <= kMaxJsonFileBytes, 0x51c0e504,
                                "the JSON file is larger than 64 MiB: " + path, "");
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[1 << 16];
    bool failed = false;
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        failed = got < 0;
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
        // The file may have grown since it was measured.
        QEL_ASSERT_EXPLAINED_NOEXPR(text.size() <= kMaxJsonFileBytes, 0x51c0e804,
                                    "the JSON file is larger than 64 MiB: " + path, "");
    }
    QEL_ASSERT_EXPLAINED_NOEXPR(!failed && !text.empty(), 0x51c0e304,
                                "the JSON file is empty or cannot be read: " + path, "");
    return text;
}

void writeJsonFile(const std::string& path, const std::string& text) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        replaceByRename(path, path, text, std::nullopt);
        return;
    }
    if (S_ISREG(info.st_mode)) {
        replaceByRename(resolved(path), path, text, info.st_mode & 07777);
        return;
    }
    QEL_ASSERT_EXPLAINED_NOEXPR(S_ISCHR(info.st_mode), 0x51c0e305,
                                "the JSON file is neither a regular file nor a device, so it is not replaced: " + path,
                                "");
    writeInPlace(path, text);
}

}  // namespace murn::vultex
