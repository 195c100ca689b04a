// The camera-parameter form: its bytes, and the refusal of damaged forms with each check's code.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "calibration/calibration_test_support.h"
#include "calibration/camera_parameters.h"
#include "support/engine_error.h"
#include "support/template_streams.h"

namespace {

using calibration_test::Form;
using murn::vultex::CameraParameters;

// Copies by length, so zero bytes inside the form are kept rather than ending it.
test_support::Bytes bytesOf(const std::string& s) { return test_support::Bytes(s.begin(), s.end()); }

// Carries over only the size, the matrix and the coefficients. The form's labels, version, matrix
// header and coefficient count have no place here, so the saver has to produce them itself, and
// the byte comparison below checks that it does.
CameraParameters parametersOf(const Form& f) {
    CameraParameters p;
    p.width = f.width;
    p.height = f.height;
    p.camera_matrix = f.k;
    p.distortion = f.d;
    return p;
}

// Saves parameters for each accepted coefficient count, compares the bytes with those the form
// builds on its own, then loads them back. Checking against independent bytes catches a mistake
// that the saver and the loader share, which a round trip alone would let through.
TEST(CameraParameters, SavedInOneWriteAndReadBack) {
    for (const int count : {4, 5, 8, 12, 14}) {
        Form form;
        // A form starts with five coefficients, so 4 drops the last one, 5 changes nothing, and 8
        // appends three of 0.0625. The count is a separate field that resizing leaves alone, hence
        // the assignment that follows.
        form.d.resize(static_cast<std::size_t>(count), 0.0625f);
        form.count = count;
        test_support::RecordingStream out;
        murn::vultex::saveCameraParameters(parametersOf(form), out);
        ASSERT_EQ(out.writes.size(), 1u);
        EXPECT_EQ(out.bytes(), bytesOf(form.bytes())) << count;

        test_support::BytesStream in(out.bytes());
        const CameraParameters read = murn::vultex::loadCameraParameters(in);
        // Stopping right at the end label matters when other data follows the form in the same
        // stream.
        EXPECT_EQ(in.position, in.data.size()) << "reads exactly the form";
        EXPECT_EQ(read.width, form.width);
        EXPECT_EQ(read.height, form.height);
        EXPECT_EQ(read.camera_matrix, form.k);
        EXPECT_EQ(read.distortion, form.d);
    }
}

// The edges of the plausible camera are read: a field of view from about 170 degrees to half a
// degree, the principal point one image size outside, the largest skew and coefficients.
TEST(CameraParameters, PlausibleExtremesRead) {
    // The matrix is stored row by row: 0 is fx, 1 the skew, 2 cx, 4 fy and 5 cy. The limits follow
    // from a 640 x 480 form: 640 / 20 = 32, 100 * 640 = 64000, and cy may reach 480 + 480 = 960.
    // In the last case 32767 / 20 = 1638.35, so 1639 just passes, and cy becomes 0 because a
    // height of 1 leaves it only -1 to 2.
    const struct {
        const char* what;
        std::function<void(Form&)> change;
    } cases[] = {
        {"fx the larger side / 20", [](Form& f) { f.k[0] = 32; }},
        {"fy 100 larger sides", [](Form& f) { f.k[4] = 64000; }},
        {"principal point a size outside", [](Form& f) { f.k[2] = -640, f.k[5] = 960; }},
        {"skew -fx", [](Form& f) { f.k[1] = -f.k[0]; }},
        {"coefficients +-10,000", [](Form& f) { f.d[0] = 1e4f, f.d[4] = -1e4f; }},
        {"32767 x 1, fx 1639", [](Form& f) { f.width = 32767, f.height = 1, f.k[0] = f.k[4] = 1639, f.k[5] = 0; }},
    };
    for (const auto& c : cases) {
        // A fresh form for each case keeps one change from leaking into the next.
        Form form;
        c.change(form);
        test_support::BytesStream in(bytesOf(form.bytes()));
        const CameraParameters read = murn::vultex::loadCameraParameters(in);
        // Exact equality also shows that extreme values are not clamped on the way in.
        EXPECT_EQ(read.camera_matrix, form.k) << c.what;
        EXPECT_EQ(read.distortion, form.d) << c.what;
    }
}

TEST(CameraParameters, DamagedFormsRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The codes also fix the order of the checks. An infinite fy must be reported as not finite,
    // not as out of range, and a zero fx as a malformed matrix before its size is judged. With a
    // count of 4 and five coefficients written, the fifth is read where the end label belongs, so
    // the end label's code is expected.
    const struct {
        const char* what;
        std::function<void(Form&)> damage;
        std::uint32_t code;
    } cases[] = {
        {"begin label", [](Form& f) { f.begin = 0x50434d57; }, 0x70320430},
        {"version", [](Form& f) { f.version = 2; }, 0x062ff49e},
        {"zero width", [](Form& f) { f.width = 0; }, 0xf09bd075},
        {"negative height", [](Form& f) { f.height = -480; }, 0xf09bd075},
        {"2 x 3 matrix", [](Form& f) { f.rows = 2; }, 0xdf3c3fa3},
        {"huge matrix", [](Form& f) { f.rows = f.cols = 1 << 30; }, 0xdf3c3fa3},
        {"double matrix", [](Form& f) { f.type = 6; }, 0xb970d3fb},
        {"NaN in the matrix", [nan](Form& f) { f.k[2] = nan; }, 0xce878063},
        {"infinite fy", [inf](Form& f) { f.k[4] = inf; }, 0xce878063},
        {"zero fx", [](Form& f) { f.k[0] = 0; }, 0x191f71bc},
        {"negative fy", [](Form& f) { f.k[4] = -500; }, 0x191f71bc},
        {"bottom row", [](Form& f) { f.k[8] = 2; }, 0x191f71bc},
        {"15 coefficients", [](Form& f) { f.count = 15; }, 0xa088c78f},
        {"forged count", [](Form& f) { f.count = 0x7fffffff; }, 0xa088c78f},
        {"negative count", [](Form& f) { f.count = -5; }, 0xa088c78f},
        {"6 coefficients", [](Form& f) { f.count = 6, f.d.push_back(0); }, 0xa088c78f},
        {"NaN coefficient", [nan](Form& f) { f.d[1] = nan; }, 0xf7bdc5c4},
        {"infinite coefficient", [inf](Form& f) { f.d[4] = -inf; }, 0xf7bdc5c4},
        {"width 2^30", [](Form& f) { f.width = 1 << 30; }, 0xf09bd075},
        {"height 32768", [](Form& f) { f.height = 32768; }, 0xf09bd075},
        {"fx 1e30", [](Form& f) { f.k[0] = 1e30f; }, 0x3c5e21d7},
        {"fx 1e-30", [](Form& f) { f.k[0] = 1e-30f; }, 0x3c5e21d7},
        {"fy just below the larger side / 20", [](Form& f) { f.k[4] = 31.9f; }, 0x3c5e21d7},
        {"fy just above 100 larger sides", [](Form& f) { f.k[4] = 64001; }, 0x3c5e21d7},
        {"cx 1e30", [](Form& f) { f.k[2] = 1e30f; }, 0x8d41b0e2},
        {"cy more than a height above", [](Form& f) { f.k[5] = -481; }, 0x8d41b0e2},
        {"cx more than a width beyond", [](Form& f) { f.k[2] = 1281; }, 0x8d41b0e2},
        {"skew 1e30", [](Form& f) { f.k[1] = 1e30f; }, 0x5a97c3f4},
        {"skew below -fx", [](Form& f) { f.k[1] = -540; }, 0x5a97c3f4},
        {"k1 1e30", [](Form& f) { f.d[0] = 1e30f; }, 0x26e8d05b},
        {"k3 -1e5", [](Form& f) { f.d[4] = -1e5f; }, 0x26e8d05b},
        {"count says 4, 5 follow", [](Form& f) { f.count = 4; }, 0x7f06fbce},
        {"end label", [](Form& f) { f.end = 0; }, 0x7f06fbce},
    };
    for (const auto& c : cases) {
        Form form;
        c.damage(form);
        test_support::BytesStream in(bytesOf(form.bytes()));
        EXPECT_EQ(vultex_test::errorOf([&] { murn::vultex::loadCameraParameters(in); }),
                  (vultex_test::EngineError{c.code, ""}))
            << c.what;
    }
    // One case is held to the full message as well as the code.
    Form begin;
    begin.begin = 0;
    test_support::BytesStream in(bytesOf(begin.bytes()));
    EXPECT_EQ(vultex_test::errorOf([&] { murn::vultex::loadCameraParameters(in); }),
              (vultex_test::EngineError{0x70320430, "Assertion 'label == begin_label' failed "
                                                    "(CameraCalibrator::loadCameraParameters: not camera parameters "
                                                    "), error code: 0x70320430."}));
    // Tries every proper prefix, from no bytes to one byte short; the whole form is left out
    // because it loads. Only the raising of an error is checked, not which one, since that may
    // depend on the field the cut falls in.
    const std::string whole = Form().bytes();
    for (std::size_t size = 0; size < whole.size(); ++size) {
        test_support::BytesStream in(bytesOf(whole.substr(0, size)));
        EXPECT_TRUE(vultex_test::errorOf([&] { murn::vultex::loadCameraParameters(in); }).raised)
            << "cut to " << size << " bytes";
    }
}

}  // namespace
