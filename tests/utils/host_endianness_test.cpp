/*
 * Drives the float and double byte-order checks through their public flags. A first detect call
 * probes the host and records the outcome in a checked and a detected flag. A call that finds the
 * probe done but the layout undetected must raise an error.
 */
#include "utils/host_endianness.h"

#include <gtest/gtest.h>

#include "utils/rassert/error.h"

using qel::utils::HostEndianness;
using qel::utils::rassert::Error;

namespace {

TEST(HostEndianness, LittleEndianHostPassesAndRemembersTheProbe) {
    HostEndianness check{};
    check.detectFloat();
    check.detectDouble();
    EXPECT_TRUE(check._host_float_checked && check._host_float_detected);
    EXPECT_TRUE(check._host_double_checked && check._host_double_detected);
    // The flags are set by now, so these calls take the already probed path and must still pass.
    check.detectFloat();
    check.detectDouble();
}

TEST(HostEndianness, UndetectedLayoutFailsWithItsMessage) {
    HostEndianness float_check{};
    float_check._host_float_checked = true;  // probed, layout not recognised
    try {
        float_check.detectFloat();
        FAIL() << "no error";
    } catch (const Error& e) {
        // This code is above the signed 32-bit range and needs the cast; 0x08e2dd7c below fits and
        // is compared directly.
        EXPECT_EQ(e.code, static_cast<std::int32_t>(0xc53c94c7));
        EXPECT_STREQ(e.what(), "Assertion '_host_float_detected' failed (can't determine host float endianness ), "
                               "error code: 0xc53c94c7.");
    }
    HostEndianness double_check{};
    double_check._host_double_checked = true;
    try {
        double_check.detectDouble();
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, 0x08e2dd7c);
        EXPECT_STREQ(e.what(), "Assertion '_host_double_detected' failed (can't determine host double endianness ), "
                               "error code: 0x08e2dd7c.");
    }
}

}  // namespace
