/*
 * Pins the exact text and code of the errors raised by the assertion macros. A table pairs a
 * callable that raises with the code and message it must give, and expectRaises runs each row.
 * Further tests cover checks that pass, the file-open form with its system text, and codes beyond
 * the signed range.
 */
#include "utils/rassert/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <cstring>
#include <functional>

using qel::utils::rassert::Error;

namespace {

struct ShapeCase {
    const char* name;
    // Wrapped in a callable so that the macro runs inside the try block of expectRaises and not
    // while the table is built.
    std::function<void()> raise;
    std::uint32_t code;
    std::string message;
};

void expectRaises(const ShapeCase& c) {
    try {
        c.raise();
        FAIL() << c.name << ": nothing raised";
    } catch (const Error& e) {
        // Codes are written as unsigned hex but stored signed, so 0x9fd23aa9 must be cast before
        // the comparison.
        EXPECT_EQ(e.code, static_cast<std::int32_t>(c.code)) << c.name;
        EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
}

}  // namespace

TEST(ErrorShapes, EveryShapeFormatsExactly) {
    const int field_id = 47;
    // With field_id = 47 the second half of the first condition fails. Messages quote expressions
    // as written, so renaming field_id changes the expected text. An empty hint still leaves its
    // separating space before the closing bracket.
    const ShapeCase cases[] = {
        {"assertion", [&] { QEL_ASSERT(field_id >= 0 && field_id < 47, 0x9fd23aa9); }, 0x9fd23aa9,
         "Assertion 'field_id >= 0 && field_id < 47' failed, error code: 0x9fd23aa9."},
        {"bare", [] { QEL_ASSERT_BARE(false, 0x140c41a8); }, 0x140c41a8, "Assertion failed, error code: 0x140c41a8."},
        {"explained with empty hint",
         [] { QEL_ASSERT_EXPLAINED(!std::string().empty(), 0x8c7652f8,
                                   "CameraCalibrator::addImage error: image is empty", ""); },
         0x8c7652f8,
         "Assertion '!std::string().empty()' failed (CameraCalibrator::addImage error: image is empty ), "
         "error code: 0x8c7652f8."},
        {"explained without expression",
         [] { QEL_ASSERT_EXPLAINED_NOEXPR(false, 0x00000001, "Error while loading template: template labels do not match.",
                                          "Make sure."); },
         0x00000001,
         "Assertion failed (Error while loading template: template labels do not match. Make sure.), error code: "
         "0x00000001."},
        {"error", [] { QEL_ERROR(0xbac9c89e, "error creating DepthLivenessEstimator: wrong depth_liveness_impl_name"); },
         0xbac9c89e,
         "Error 'error creating DepthLivenessEstimator: wrong depth_liveness_impl_name', error code: 0xbac9c89e."},
        {"code zero-padded", [] { QEL_ERROR(0x0c90c870, "x"); }, 0x0c90c870, "Error 'x', error code: 0x0c90c870."},
    };
    for (const auto& c : cases) expectRaises(c);
}

TEST(ErrorShapes, PassingChecksRaiseNothing) {
    EXPECT_NO_THROW(QEL_ASSERT(1 + 1 == 2, 1));
    EXPECT_NO_THROW(QEL_ASSERT_EXPLAINED(true, 2, "x", ""));
    EXPECT_NO_THROW(QEL_ASSERT_FILE_OPEN(true, 3, "p", ""));
}

TEST(ErrorShapes, FileOpenCarriesPathAndSystemText) {
    // The directory is missing as well, so opening fails with ENOENT, whose strerror text is
    // expected below.
    const std::string path = "/no/such/dir/model.bin";
    try {
        std::ifstream file(path);
        // The check follows the open at once, as another system call in between could change
        // errno.
        QEL_ASSERT_FILE_OPEN(file.is_open() && file.good(), 0x87d61107, path, "");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the file: "
                  "/no/such/dir/model.bin. System error description: " +
                      std::string(std::strerror(ENOENT)) + ". \"\") Error code: 0x87d61107.");
    }
}

TEST(ErrorShapes, CodesAboveSignedRangeAreNegative) {
    // 0xf5c088db becomes -171931429 as a signed value, while formatCode prints the same bits as
    // hex.
    Error e(static_cast<std::int32_t>(0xf5c088dbu), "m");
    EXPECT_LT(e.code, 0);
    EXPECT_STREQ(e.what(), "m");
    EXPECT_EQ(qel::utils::rassert::formatCode(0xf5c088dbu), "0xf5c088db");
}
