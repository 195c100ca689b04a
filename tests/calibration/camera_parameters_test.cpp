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

test_support::Bytes bytesOf(const std::string& s) { return test_support::Bytes(s.begin(), s.end()); }

CameraParameters parametersOf(const Form& f) {
    CameraParameters p;
    p.width = f.width;
    p.height = f.height;
    p.camera_matrix = f.k;
    p.distortion = f.d;
    return p;
}

TEST(CameraParameters, SavedInOneWriteAndReadBack) {
    for (const int count : {4, 5, 8, 12, 14}) {
        Form form;
        form.d.resize(static_cast<std::size_t>(count), 0.0625f);
        form.count = count;
        test_support::RecordingStream out;
        murn::vultex::saveCameraParameters(parametersOf(form), out);
        ASSERT_EQ(out.writes.size(), 1u);
        EXPECT_EQ(out.bytes(), bytesOf(form.bytes())) << count;

        test_support::BytesStream in(out.bytes());
        const CameraParameters read = murn::vultex::loadCameraParameters(in);
        EXPECT_EQ(in.position, in.data.size()) << "reads exactly the form";
        EXPECT_EQ(read.width, form.width);
        EXPECT_EQ(read.height, form.height);
        EXPECT_EQ(read.camera_matrix, form.k);
        EXPECT_EQ(read.distortion, form.d);
    }
}

TEST(CameraParameters, DamagedFormsRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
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
    Form begin;
    begin.begin = 0;
    test_support::BytesStream in(bytesOf(begin.bytes()));
    EXPECT_EQ(vultex_test::errorOf([&] { murn::vultex::loadCameraParameters(in); }),
              (vultex_test::EngineError{0x70320430, "Assertion 'label == begin_label' failed "
                                                    "(CameraCalibrator::loadCameraParameters: not camera parameters "
                                                    "), error code: 0x70320430."}));
    const std::string whole = Form().bytes();
    for (std::size_t size = 0; size < whole.size(); ++size) {
        test_support::BytesStream in(bytesOf(whole.substr(0, size)));
        EXPECT_TRUE(vultex_test::errorOf([&] { murn::vultex::loadCameraParameters(in); }).raised)
            << "cut to " << size << " bytes";
    }
}

}  // namespace
