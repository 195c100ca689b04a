#include "utils/threads_process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "utils/rassert/error.h"

namespace murn::vultex::util {
namespace {

std::atomic<pid_t> current_process{::getpid()};

void noteChild() noexcept { current_process.store(::getpid(), std::memory_order_relaxed); }

// The calling process, kept without a system call on each question: a child made by fork notes
// its own as it starts.
pid_t currentProcess() noexcept {
    [[maybe_unused]] static const bool noted_at_fork = pthread_atfork(nullptr, nullptr, noteChild) == 0;
    return current_process.load(std::memory_order_relaxed);
}

}  // namespace

ThreadsProcess::ThreadsProcess() noexcept : process_(currentProcess()) {}

bool ThreadsProcess::here() const noexcept { return process_ == currentProcess(); }

void ThreadsProcess::requireHere(const char* owner) const {
    if (!here()) refuseMadeBeforeFork(owner);
}

void refuseMadeBeforeFork(const char* owner) {
    qel::utils::rassert::failError(
        std::string(owner) + " was made before a fork: its threads run only in the process that made it",
        kMadeBeforeForkCode);
}

}  // namespace murn::vultex::util
