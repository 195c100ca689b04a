#pragma once
// Vector kernels that check the memory they touch themselves in AddressSanitizer builds.
// Instrumented, every vector load and store of an unrolled tile gets a shadow check and a branch
// of its own (every lane of a masked one), and UndefinedBehaviorSanitizer a check of each
// pointer and index: the tiles grow many times over, and clang spent most of that build's
// longest compiles on them. A function marked QEL_UNCHECKED_KERNEL is left out of both
// instrumentations; it calls checkRange once per call for each range it reads or writes
// instead, which reports as an instrumented access of that range would and ends the process
// (kRangeChecks says whether it checks).
// The functions it calls must carry the mark as well (lambdas included): clang inlines no
// instrumented function into one without it. Outside AddressSanitizer builds the mark is empty
// and checkRange does nothing.
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define QEL_KERNEL_RANGE_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_KERNEL_RANGE_CHECKS 1
#endif
#endif

#ifdef QEL_KERNEL_RANGE_CHECKS
#include <sanitizer/asan_interface.h>
#define QEL_UNCHECKED_KERNEL __attribute__((no_sanitize("address", "undefined")))
#else
#define QEL_UNCHECKED_KERNEL
#endif

namespace qel::cnn::kernels {

#ifdef QEL_KERNEL_RANGE_CHECKS
constexpr bool kRangeChecks = true;
// AddressSanitizer's report of the first byte of [first, first + bytes) that may not be read
// (`write` false) or written, its stack starting at the caller; nothing when all may.
__attribute__((noinline)) inline void checkRange(const void* first, std::size_t bytes, bool write) {
    if (bytes == 0) return;
    void* const bad = __asan_region_is_poisoned(const_cast<void*>(first), bytes);
    if (!bad) return;
    void* const frame = __builtin_frame_address(0);
    __asan_report_error(__builtin_return_address(0), *static_cast<void**>(frame), frame, bad, write, bytes);
}
#else
constexpr bool kRangeChecks = false;
inline void checkRange(const void*, std::size_t, bool) {}
#endif

}  // namespace qel::cnn::kernels
