#pragma once
// The one-call-at-a-time mark of a guarded operation: taken by one atomic test-and-set,
// released by an atomic store. A second caller is refused at once instead of waiting.
#include <atomic>
#include <cstdint>
#include <string>

namespace murn::vultex {

class BusyMark {
public:
    // Holds the mark until destroyed.
    class Hold {
    public:
        explicit Hold(BusyMark& mark) : mark_(mark) {}
        ~Hold() { mark_.flag_.store(false, std::memory_order_release); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        BusyMark& mark_;
    };

    // Takes the mark; when another call holds it, fails with "Error '<explanation>'" and
    // `code`, leaving the mark to that call.
    Hold take(std::uint32_t code, const char* explanation);
    Hold take(std::uint32_t code, const std::string& explanation);

    bool isSet() const noexcept { return flag_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> flag_{false};
};

namespace busy_mark_testing {
// A function every take calls after it has found the mark free and before it takes it, so that a
// test can hold a caller there while others take the mark; null (the default) for none.
void setAfterLook(void (*hook)());
}  // namespace busy_mark_testing

}  // namespace murn::vultex
