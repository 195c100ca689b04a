/*
 * Takes a mark without waiting: if it is already set, the caller's error is raised.
 */
#include "estimators/busy_mark.h"

#include "utils/rassert/error.h"

namespace murn::vultex {

BusyMark::Hold BusyMark::take(std::uint32_t code, const char* explanation) {
    if (flag_.test_and_set(std::memory_order_acquire)) QEL_ERROR(code, explanation);
    return Hold(*this);
}

}  // namespace murn::vultex
