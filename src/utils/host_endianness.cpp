/*
 * Decides whether the host's floats and doubles have the expected layout by copying fixed bytes
 * into a value and comparing it with the number they spell in little-endian order.
 */
#include "utils/host_endianness.h"

#include <cstring>

#include "utils/rassert/error.h"

namespace qel::utils {
namespace {

// Probe values and their IEEE-754 little-endian bytes.
constexpr unsigned char kFloatProbeBytes[4] = {0x7B, 0xC7, 0xC2, 0xF4};
constexpr float kFloatProbe = -1.23456e32f;
constexpr unsigned char kDoubleProbeBytes[8] = {0x11, 0xBB, 0xCD, 0x96, 0xD9, 0xF1, 0x89, 0xFB};
constexpr double kDoubleProbe = -1.23456789876543e287;

template <typename T, std::size_t N>
bool readsAs(const unsigned char (&bytes)[N], T expected) {
    // The array length must equal the size of T, since memcpy fills the whole value; copying also
    // avoids the aliasing rules that a pointer cast would break.
    static_assert(sizeof(T) == N, "probe size");
    T value;
    std::memcpy(&value, bytes, N);
    return value == expected;
}

}  // namespace

void HostEndianness::detectFloat() {
    if (!_host_float_checked) {
        _host_float_detected = readsAs(kFloatProbeBytes, kFloatProbe);
        // Set before the assertion, so a failed probe is remembered and later calls raise the
        // error again without probing.
        _host_float_checked = true;
    }
    QEL_ASSERT_EXPLAINED(_host_float_detected, 0xc53c94c7, "can't determine host float endianness", "");
}

void HostEndianness::detectDouble() {
    if (!_host_double_checked) {
        _host_double_detected = readsAs(kDoubleProbeBytes, kDoubleProbe);
        _host_double_checked = true;
    }
    QEL_ASSERT_EXPLAINED(_host_double_detected, 0x08e2dd7c, "can't determine host double endianness", "");
}

}  // namespace qel::utils
