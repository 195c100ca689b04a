/*
 * Narrows the calling thread's affinity mask and restores it from the set saved at creation.
 */
#include "cnn/tflite/interpreter/thread_cores.h"

namespace qel::tflite {

int currentCore() { return sched_getcpu(); }

ThreadCores ThreadCores::ofCallingThread() {
    ThreadCores cores;
    CPU_ZERO(&cores.allowed_);
    if (sched_getaffinity(0, sizeof cores.allowed_, &cores.allowed_) != 0) CPU_ZERO(&cores.allowed_);
    return cores;
}

bool ThreadCores::avoid(const std::vector<int>& taken) {
    // Starts from the saved set, so cores avoided by an earlier call become available again.
    cpu_set_t left = allowed_;
    for (int core : taken)
        if (core >= 0 && core < CPU_SETSIZE) CPU_CLR(static_cast<unsigned>(core), &left);
    if (CPU_COUNT(&left) == 0 || sched_setaffinity(0, sizeof left, &left) != 0) return false;
    narrowed_ = true;
    return true;
}

void ThreadCores::release() {
    if (!narrowed_) return;
    // The flag stays set if restoring fails, so a later release tries again.
    if (sched_setaffinity(0, sizeof allowed_, &allowed_) == 0) narrowed_ = false;
}

}  // namespace qel::tflite
