/*
 * Runs reading around callables that throw or return, and checks how the error's code and message
 * come out. The table covers both spellings of the code in a message, "error code:" and "Error
 * code:", and an error that already has a code.
 */
#include "utils/rassert/reading_error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using qel::utils::rassert::Error;
using qel::utils::rassert::reading;

// An engine error raised while reading names what was read; one of code 0 takes the reader's
// code, in its text too. Other errors pass unchanged.
TEST(ReadingError, NamesTheSourceAndGivesCodeZeroACode) {
    struct Case {
        const char* name;
        Error raised;
        std::int32_t code;
        std::string message;
    };
    const Case cases[] = {
        {"code 0", Error(0, "Assertion 'file.good()' failed, error code: 0x00000000."), 0x12345678,
         "Assertion 'file.good()' failed, error code: 0x12345678. Reading /m/eyes.bin."},
        {"file-open shape", Error(0, "Assertion 'in' failed (...) Error code: 0x00000000."), 0x12345678,
         "Assertion 'in' failed (...) Error code: 0x12345678. Reading /m/eyes.bin."},
        {"a code of its own", Error(0x0badc0de, "Error 'x', error code: 0x0badc0de."), 0x0badc0de,
         "Error 'x', error code: 0x0badc0de. Reading /m/eyes.bin."},
    };
    for (const Case& c : cases) {
        try {
            // The lambda only throws, so its return type has to be spelled out: reading hands back
            // the callable's result.
            reading("/m/eyes.bin", 0x12345678, [&]() -> int { throw c.raised; });
            ADD_FAILURE() << c.name << ": nothing raised";
        } catch (const Error& e) {
            EXPECT_EQ(e.code, c.code) << c.name;
            // The replaced code and the added source name must both show in the stored message.
            EXPECT_EQ(e.message, c.message) << c.name;
        }
    }
    EXPECT_EQ(reading("/m/eyes.bin", 1, [] { return 7; }), 7);
    EXPECT_THROW(reading("/m/eyes.bin", 1, []() -> int { throw std::runtime_error("other"); }), std::runtime_error);
}

}  // namespace
