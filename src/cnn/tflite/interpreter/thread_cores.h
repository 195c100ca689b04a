#pragma once
// The cores a thread may run on, and keeping it off some of them for a while: a scheduler that
// packs threads onto few cores may put several threads of one pool on one core while others stay
// idle, and a thread that finds itself there moves off the cores its pool's other threads run on.
#include <sched.h>

#include <vector>

namespace qel::tflite {

// The core the calling thread runs on; -1 where the system does not tell.
int currentCore();

class ThreadCores {
public:
    // The cores the calling thread may run on now; the thread that later calls avoid() and
    // release() keeps within them.
    static ThreadCores ofCallingThread();
    // How many cores that is (0 where the system does not tell).
    int count() const { return CPU_COUNT(&allowed_); }

    // Keeps the calling thread to the allowed cores but `taken`; false, and no change, when that
    // leaves none.
    bool avoid(const std::vector<int>& taken);
    // Lets the calling thread run on all the allowed cores again.
    void release();

private:
    cpu_set_t allowed_;
    bool narrowed_ = false;
};

}  // namespace qel::tflite
