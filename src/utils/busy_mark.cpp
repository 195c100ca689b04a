#include "utils/busy_mark.h"

#include "utils/rassert/error.h"

namespace murn::vultex {

BusyMark::Hold BusyMark::take(std::uint32_t code, const char* explanation) {
    if (flag_.exchange(true, std::memory_order_acquire)) QEL_ERROR(code, explanation);
    return Hold(*this);
}

BusyMark::Hold BusyMark::take(std::uint32_t code, const std::string& explanation) {
    return take(code, explanation.c_str());
}

}  // namespace murn::vultex
