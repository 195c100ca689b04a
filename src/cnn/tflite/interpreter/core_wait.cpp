/*
 * Tells from Linux scheduler counters whether a thread is sharing its core. The path resolves when
 * the file is opened, so the counters belong to the thread that constructed the object.
 */
#include "cnn/tflite/interpreter/core_wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace qel::tflite {

namespace {

constexpr std::chrono::milliseconds kReadInterval(1);
constexpr std::uint64_t kSampleNs = 2000000;

}  // namespace

CoreWait::CoreWait() : file_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}

CoreWait::~CoreWait() {
    if (file_ >= 0) ::close(file_);
}

// The file's first two numbers: the thread's time on a core and its time waiting for one.
bool CoreWait::read(Times* times) const {
    char text[96];
    // Reading at offset 0 fetches fresh counters each time without a seek, and one byte is left
    // for the terminator.
    const ssize_t length = ::pread(file_, text, sizeof text - 1, 0);
    if (length <= 0) return false;
    text[length] = '\0';
    char* end = nullptr;
    times->ran = std::strtoull(text, &end, 10);
    if (end == text) return false;
    const char* waited = end;
    times->waited = std::strtoull(waited, &end, 10);
    return end != waited;
}

CoreWait::Sample CoreWait::sample() {
    if (file_ < 0) return Sample::kTooShort;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_read_) return Sample::kTooShort;
    next_read_ = now + kReadInterval;
    Times times;
    if (!read(&times)) return Sample::kTooShort;
    if (!started_) {
        started_ = true;
        since_ = times;
        return Sample::kTooShort;
    }
    const std::uint64_t ran = times.ran - since_.ran, waited = times.waited - since_.waited;
    // The starting point stays put here, so short spans add up over calls until 2 ms are covered.
    if (ran + waited < kSampleNs) return Sample::kTooShort;
    since_ = times;
    // A quarter of the span spent waiting counts as shared: 3 ms run and 1 ms waited gives 4 >= 4.
    return waited * 4 >= ran + waited ? Sample::kSharedCore : Sample::kOwnCore;
}

}  // namespace qel::tflite
