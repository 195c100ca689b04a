#pragma once
// Whether a thread shares its core with other work: how long it waited for the core against how
// long it ran, from the kernel's scheduler statistics of the thread. Time asleep counts as
// neither.
#include <chrono>
#include <cstdint>

namespace qel::tflite {

class CoreWait {
public:
    // The calling thread's; use it on that thread only.
    CoreWait();
    ~CoreWait();
    CoreWait(const CoreWait&) = delete;
    CoreWait& operator=(const CoreWait&) = delete;

    enum class Sample { kTooShort, kOwnCore, kSharedCore };
    // Whether, since the last sample that was not too short, the thread waited for its core a
    // quarter or more of the time it wanted to run; too short below two milliseconds of such
    // time. Reads the statistics at most once a millisecond (too short in between); always too
    // short where the system keeps none.
    Sample sample();

private:
    struct Times {
        std::uint64_t ran = 0, waited = 0;  // nanoseconds
    };
    bool read(Times* times) const;

    int file_;
    bool started_ = false;
    Times since_;
    std::chrono::steady_clock::time_point next_read_{};
};

}  // namespace qel::tflite
