#include "utils/busy_mark.h"

#include "utils/rassert/error.h"

namespace murn::vultex {

namespace {
std::atomic<void (*)()> after_look{nullptr};
}

void busy_mark_testing::setAfterLook(void (*hook)()) { after_look.store(hook); }

BusyMark::Hold BusyMark::take(std::uint32_t code, const char* explanation) {
    if (flag_.load(std::memory_order_relaxed)) QEL_ERROR(code, explanation);
    if (const auto hook = after_look.load(std::memory_order_relaxed)) hook();
    // Another caller may have taken the mark since the look: only the test-and-set decides.
    if (flag_.exchange(true, std::memory_order_acquire)) QEL_ERROR(code, explanation);
    return Hold(*this);
}

BusyMark::Hold BusyMark::take(std::uint32_t code, const std::string& explanation) {
    return take(code, explanation.c_str());
}

}  // namespace murn::vultex
