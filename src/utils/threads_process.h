#pragma once
// The process an owner's threads run in. A child made by fork has none of its parent's threads,
// and the locks they share with their owner may have been held at the fork: an owner of threads
// notes the process that started them, and in any other process it refuses the work that needs
// them, saying it was made before a fork, instead of waiting for threads that are not there (its
// release in such a process frees and joins nothing: see api_base/calls_in_progress.h).
#include <sys/types.h>

#include <cstdint>

namespace murn::vultex::util {

// The code of the refusal of work that needs threads of another process.
constexpr std::uint32_t kMadeBeforeForkCode = 0x5f0a4b21;

class ThreadsProcess {
public:
    // Notes the calling process: made as the owner starts its threads.
    ThreadsProcess() noexcept;
    // Whether the calling process is the one that started the threads.
    bool here() const noexcept;
    // Refuses, in another process, the work of `owner` that needs its threads (see
    // refuseMadeBeforeFork).
    void requireHere(const char* owner) const;

private:
    pid_t process_;
};

// "Error '<owner> was made before a fork: its threads run only in the process that made it', error
// code: 0x5f0a4b21."
[[noreturn]] void refuseMadeBeforeFork(const char* owner);

}  // namespace murn::vultex::util
