// The camera calibrator through its C functions: creation, the refused calls with their codes
// and wrap codes, save/load/undistort, and the calibration of opencv-doc's left camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "api/components/export_handle.h"
#include "calibration/calibration_test_support.h"
#include "support/opencv_examples.h"
#include "support/project_conf.h"
#include "support/reported_error.h"
#include "support/template_streams.h"
#include "vultex/vultex.h"

namespace {

using calibration_test::Form;
using export_test::Handle;
using vultex_test::takeCodeAndMessage;

// Drives the camera calibrator through its exported C functions, on synthetic images and on a set
// of real photos. makeCalibrator() gives each test its own service and calibrator, load() and
// saved() move the parameters in and out as bytes, and undistorted() returns a corrected image to
// compare. A calibrator gets parameters in one of two ways: by loading a form, or by
// initCalibration, then addImage for each view, then calibrate. The tests cover refused calls,
// size limits, round trips and the accuracy of the result.
const cv::Size kImage(640, 480);

// A service over the project's configuration folder (the calibrator reads nothing there), and a
// calibrator from it.
struct Made {
    // Declared before the calibrator so that it is destroyed after it, members being destroyed in
    // reverse order.
    Handle service;
    Handle calibrator;
};

Made makeCalibrator() {
    void* exception = nullptr;
    Handle service(
        VULTEX_FN(VultexService_constructor2)(test_support::kProjectConfFolder, nullptr, nullptr, &exception));
    // These checks do not stop the test: after a failure the caller still gets a Made, possibly
    // with an empty handle.
    EXPECT_EQ(takeCodeAndMessage(exception).first, 0u);
    Handle calibrator(VULTEX_FN(VultexService_createCameraCalibrator)(service.get(), &exception));
    EXPECT_EQ(takeCodeAndMessage(exception).first, 0u);
    EXPECT_NE(calibrator, nullptr);
    return {std::move(service), std::move(calibrator)};
}

// Returns the error code, 0 for success, without checking it, because the tests also load forms
// that must be refused.
std::uint32_t load(void* calibrator, const std::string& bytes) {
    test_support::BytesStream in(test_support::Bytes(bytes.begin(), bytes.end()));
    void* exception = nullptr;
    VULTEX_FN(CameraCalibrator_loadCameraParameters)(calibrator, &in, test_support::BytesStream::callback, &exception);
    return takeCodeAndMessage(exception).first;
}

// Fails the test on an error but still returns what was written. A string lets whole forms be
// compared with ==.
std::string saved(void* calibrator) {
    test_support::RecordingStream out;
    void* exception = nullptr;
    VULTEX_FN(CameraCalibrator_saveCameraParameters)(calibrator, &out, test_support::RecordingStream::callback,
                                                     &exception);
    EXPECT_EQ(takeCodeAndMessage(exception).first, 0u);
    const test_support::Bytes bytes = out.bytes();
    return std::string(bytes.begin(), bytes.end());
}

cv::Mat undistorted(void* calibrator, const cv::Mat& image, std::int32_t format, float alpha) {
    // The fill gives pixels the call might leave alone a known value, so two results can be
    // compared safely. The format has to agree with the image type: the tests pass 0 with one
    // channel and 2 with BGR.
    cv::Mat result(image.size(), image.type(), cv::Scalar::all(3));
    void* exception = nullptr;
    VULTEX_FN(CameraCalibrator_undistort)(calibrator, image.data, image.cols, image.rows, format, alpha, result.data,
                                         &exception);
    EXPECT_EQ(takeCodeAndMessage(exception).first, 0u);
    return result;
}

// The sizes are compared first because cv::norm throws on matrices of different sizes. A maximum
// difference of 0 means that every value is equal.
bool same(const cv::Mat& a, const cv::Mat& b) { return a.size() == b.size() && cv::norm(a, b, cv::NORM_INF) == 0; }

// Uses calibrators in three states, since many refusals depend on what came before: fresh has had
// no successful call, inited has a pattern but no views, loaded has parameters but no pattern.
TEST(CalibratorExports, RefusedCalls) {
    const Made made = makeCalibrator();
    void* const fresh = made.calibrator.get();
    const Made inited_made = makeCalibrator();
    void* const inited = inited_made.calibrator.get();
    void* exception = nullptr;
    VULTEX_FN(CameraCalibrator_initCalibration)(inited, 640, 480, 0, 9, 6, 0, 0, 0, 0, &exception);
    ASSERT_EQ(takeCodeAndMessage(exception).first, 0u);
    const Made loaded_made = makeCalibrator();
    void* const loaded = loaded_made.calibrator.get();
    ASSERT_EQ(load(loaded, Form().bytes()), 0u);

    // cv::Mat takes rows first, so small is an image 320 wide and 240 high.
    const cv::Mat gray(kImage, CV_8UC1, cv::Scalar(128)), small(240, 320, CV_8UC1, cv::Scalar(128));
    // NV21 stores 480 rows of brightness and 240 of colour, 720 rows in one channel.
    const cv::Mat nv21(kImage.height * 3 / 2, kImage.width, CV_8UC1, cv::Scalar(128));
    // Three channels, so the buffer is large enough for each format tried here.
    cv::Mat result(kImage, CV_8UC3);
    std::int32_t found = 0, accepted = 0;
    float points[2 * 54];
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The width is passed apart from the image, so that a width of 0 over a valid buffer makes the
    // empty image.
    const auto add = [&](void* c, const cv::Mat& image, std::int32_t width, void** out) {
        VULTEX_FN(CameraCalibrator_addImage)(c, image.data, width, image.rows, 0, &found, &accepted, points, out);
    };
    // The height is fixed at 480 because the NV21 matrix has 720 rows while its picture has 480.
    const auto undistort = [&](void* c, const cv::Mat& image, std::int32_t format, float alpha, void** out) {
        VULTEX_FN(CameraCalibrator_undistort)(c, image.data, image.cols, kImage.height, format, alpha, result.data,
                                             out);
    };
    // The height 480 and the first pattern side 9 are fixed; the cases vary the rest. Width 2 with
    // side 100000 sets a pattern of 9 by 100000 against 2 x 480 = 960 pixels.
    const auto init = [](void* c, std::int32_t w, std::int32_t type, std::int32_t side, void** out) {
        VULTEX_FN(CameraCalibrator_initCalibration)(c, w, 480, type, 9, side, 0, 0, 0, 0, out);
    };
    // Each case names the code of the refusal and the wrap code its exported function adds, so
    // cases calling the same function share a wrap code. Inputs refused by one check share the
    // code as well: widths 0 and 32768, pattern sides 1 and 2, alpha 1.5 and NaN.
    const struct {
        const char* what;
        std::function<void(void**)> call;
        std::uint32_t code, wrap;
    } cases[] = {
        {"addImage before initCalibration", [&](void** out) { add(fresh, gray, 640, out); }, 0x96bdc14a, 0xe7d37f78},
        {"empty image", [&](void** out) { add(inited, gray, 0, out); }, 0x8c7652f8, 0xe7d37f78},
        {"image of another size", [&](void** out) { add(inited, small, 320, out); }, 0xa349b155, 0xe7d37f78},
        {"null found-points address",
         [&](void** out) {
             VULTEX_FN(CameraCalibrator_addImage)(inited, gray.data, 640, 480, 0, nullptr, &accepted, points, out);
         },
         0xd0a8186b, 0xe7d37f78},
        {"too few views", [&](void** out) { VULTEX_FN(CameraCalibrator_calibrate)(inited, 0, out); }, 0xd716cf18,
         0x3781cfb6},
        {"undistort without parameters", [&](void** out) { undistort(inited, gray, 0, 0, out); }, 0xeec4839e,
         0xc698cbb7},
        {"undistort of another size",
         [&](void** out) {
             VULTEX_FN(CameraCalibrator_undistort)(loaded, small.data, 320, 240, 0, 0, result.data, out);
         },
         0xd6a94f68, 0xc698cbb7},
        {"undistort of NV21", [&](void** out) { undistort(loaded, nv21, 3, 0, out); }, 0x09b6bd0f, 0xc698cbb7},
        {"alpha above 1", [&](void** out) { undistort(loaded, gray, 0, 1.5f, out); }, 0xb73cb3c8, 0xc698cbb7},
        {"NaN alpha", [&](void** out) { undistort(loaded, gray, 0, nan, out); }, 0xb73cb3c8, 0xc698cbb7},
        {"null result buffer",
         [&](void** out) { VULTEX_FN(CameraCalibrator_undistort)(loaded, gray.data, 640, 480, 0, 0, nullptr, out); },
         0x6f91a4bc, 0xc698cbb7},
        {"pattern type 3", [&](void** out) { init(fresh, 640, 3, 6, out); }, 0x53b242a0, 0xa2354287},
        {"pattern side 1", [&](void** out) { init(fresh, 640, 0, 1, out); }, 0xb8928f0f, 0xa2354287},
        {"pattern side 2", [&](void** out) { init(fresh, 640, 0, 2, out); }, 0xb8928f0f, 0xa2354287},
        {"image width 0", [&](void** out) { init(fresh, 0, 0, 6, out); }, 0x8e0a9763, 0xa2354287},
        {"image width 32768", [&](void** out) { init(fresh, 32768, 0, 6, out); }, 0x8e0a9763, 0xa2354287},
        {"more points than pixels", [&](void** out) { init(fresh, 2, 1, 100000, out); }, 0x5f4469fb, 0xa2354287},
        {"save without parameters",
         [&](void** out) {
             test_support::RecordingStream sink;
             VULTEX_FN(CameraCalibrator_saveCameraParameters)(fresh, &sink, test_support::RecordingStream::callback,
                                                              out);
         },
         0x92f9fffd, 0xc317683a},
        {"load from a null stream",
         [&](void** out) {
             VULTEX_FN(CameraCalibrator_loadCameraParameters)(fresh, nullptr, test_support::BytesStream::callback, out);
         },
         0x1bd8dccc, 0x11f36e1b},
        {"tip into null", [&](void** out) { VULTEX_FN(CameraCalibrator_getTip)(inited, nullptr, out); }, 0x2908ea5b,
         0xf3be4705},
        {"null calibrator",
         [&](void** out) { VULTEX_FN(CameraCalibrator_getPatternSpaceCoverProgress)(nullptr, out); }, 0x4e554c4c,
         0xb085792e},
        {"service as calibrator",
         [&](void** out) { VULTEX_FN(CameraCalibrator_calibrate)(made.service.get(), 3, out); }, 0xa7f5e603,
         0x3781cfb6},
        {"calibrator as service",
         [&](void** out) { Handle(VULTEX_FN(VultexService_createCameraCalibrator)(fresh, out)); }, 0x9fe2b567,
         0x85a5a97d},
    };
    // Part of each expected ending, and repeated in the two full messages below; all three places
    // change with the SDK version.
    const std::string suffix = ". sdk version: 3.25.0.";
    for (const auto& c : cases) {
        c.call(&exception);
        const auto [code, message] = takeCodeAndMessage(exception);
        // Cleared so that the next case cannot pass on the exception of this one.
        exception = nullptr;
        EXPECT_EQ(code, c.code) << c.what << ": " << message;
        // The text needs 23 characters with its terminator: 14 before the digits, 8 digits and the
        // zero.
        char wrap[40];
        std::snprintf(wrap, sizeof wrap, " wrap code: 0x%08x", c.wrap);
        const std::string ending = wrap + suffix;
        // Taking the smaller size keeps the subtraction from wrapping on a message shorter than
        // the ending, where substr would throw and hide the real mismatch.
        EXPECT_EQ(message.substr(message.size() - std::min(message.size(), ending.size())), ending) << c.what;
    }
    // Two messages are compared in full, one of each form: a plain error and an assertion with its
    // explanation.
    add(fresh, gray, 640, &exception);
    EXPECT_EQ(takeCodeAndMessage(exception).second,
              "Error 'CameraCalibrator::addImage called without initCalibration', error code: 0x96bdc14a. wrap code: "
              "0xe7d37f78. sdk version: 3.25.0.");
    add(inited, gray, 0, &exception);
    EXPECT_EQ(takeCodeAndMessage(exception).second,
              "Assertion '!src.empty()' failed (CameraCalibrator::addImage error: image is empty ), error code: "
              "0x8c7652f8. wrap code: 0xe7d37f78. sdk version: 3.25.0.");
    // A valid service, but no address for the exception: creation must then give null.
    EXPECT_EQ(VULTEX_FN(VultexService_createCameraCalibrator)(made.service.get(), nullptr), nullptr);
}

// Undistortion remaps with 16-bit coordinates: parameters of sides up to 32767 load, and
// images of sides up to 32766 undistort; wider ones are refused, naming the limit.
TEST(CalibratorExports, UndistortsSidesUpTo32766) {
    // One width on each side of the limit.
    for (const std::int32_t width : {32766, 32767}) {
        Form form;
        form.width = width;
        // Two rows keep the images small, as only the width matters.
        form.height = 2;
        // Row by row: focal lengths of 20000 and the principal point at (16383, 1), half of 32766
        // across.
        form.k = {20000.f, 0.f, 16383.f, 0.f, 20000.f, 1.f, 0.f, 0.f, 1.f};
        const Made made = makeCalibrator();
        // Both widths load; the limit applies to undistortion alone.
        ASSERT_EQ(load(made.calibrator.get(), form.bytes()), 0u) << width;
        const cv::Mat gray(2, width, CV_8UC1, cv::Scalar(90));
        cv::Mat result(2, width, CV_8UC1);
        void* exception = nullptr;
        VULTEX_FN(CameraCalibrator_undistort)(made.calibrator.get(), gray.data, width, 2, 0, 0, result.data,
                                             &exception);
        const auto [code, message] = takeCodeAndMessage(exception);
        if (width == 32766) {
            EXPECT_EQ(code, 0u) << message;
            // What follows is for the refused width.
            continue;
        }
        EXPECT_EQ(code, 0xf945e4b6u) << message;
        EXPECT_NE(message.find("32766"), std::string::npos) << message;
    }
}

TEST(CalibratorExports, SaveLoadUndistort) {
    const Made first = makeCalibrator(), second = makeCalibrator();
    const std::string form = Form().bytes();
    ASSERT_EQ(load(first.calibrator.get(), form), 0u);
    const std::string written = saved(first.calibrator.get());
    // Saving must give back the loaded form byte for byte, which lets the later checks compare
    // forms directly.
    EXPECT_EQ(written, form);
    ASSERT_EQ(load(second.calibrator.get(), written), 0u);

    cv::Mat bgr(kImage, CV_8UC3), gray;
    // Noise makes a shift of even one pixel visible in the comparisons, which a flat image would
    // hide.
    cv::randu(bgr, 0, 256);
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    // The two reference images differ in format and in alpha, so each comparison below has to
    // repeat both.
    const cv::Mat bgr_before = undistorted(first.calibrator.get(), bgr, 2, 0.3f);
    const cv::Mat gray_before = undistorted(first.calibrator.get(), gray, 0, 1);
    EXPECT_TRUE(same(undistorted(second.calibrator.get(), bgr, 2, 0.3f), bgr_before));
    EXPECT_TRUE(same(undistorted(second.calibrator.get(), gray, 0, 1), gray_before));
    EXPECT_FALSE(same(gray_before, gray)) << "the image is changed";

    // Windows of a larger buffer (any non-zero crop flag).
    cv::Mat wide(kImage.height + 8, kImage.width + 12, CV_8UC1, cv::Scalar(0));
    // The cropped matrix shares its pixels with wide, so copyTo writes into the larger buffer. The
    // window starts at (10, 4) and leaves 2 columns on the right and 4 rows below.
    gray.copyTo(wide(cv::Rect(10, 4, kImage.width, kImage.height)));
    cv::Mat window(kImage, CV_8UC1);
    void* exception = nullptr;
    // The window has the content, format and alpha of gray_before, so the result must be
    // identical; the zero border must not leak in.
    VULTEX_FN(CameraCalibrator_undistort_with_crop)(second.calibrator.get(), wide.data, 640, 480, 0, 2, 10, 4,
                                                   wide.cols, wide.rows, 1, window.data, &exception);
    EXPECT_EQ(takeCodeAndMessage(exception).first, 0u);
    EXPECT_TRUE(same(window, gray_before));
    // Starts a calibration on a calibrator that already has parameters. The checks after the
    // refused forms show that neither this nor the added view disturbs them.
    VULTEX_FN(CameraCalibrator_initCalibration)(second.calibrator.get(), 640, 480, 0, 9, 6, 0, 0, 0, 0, &exception);
    calibration_test::chessboardView(kImage, {200, 100}, 20).copyTo(wide(cv::Rect(10, 4, kImage.width, kImage.height)));
    std::int32_t found = 0, accepted = 0;
    // The found-points array may be null, unlike the address of the found count, which
    // RefusedCalls expects to be refused.
    VULTEX_FN(CameraCalibrator_addImage_with_crop)(second.calibrator.get(), wide.data, 640, 480, 0, 1, 10, 4, wide.cols,
                                                  wide.rows, &found, &accepted, nullptr, &exception);
    EXPECT_EQ(takeCodeAndMessage(exception).first, 0u);
    // All the inner corners of the pattern: 9 x 6 = 54.
    EXPECT_EQ(found, 54);
    EXPECT_EQ(accepted, 1);

    // Refused forms keep what was loaded.
    Form forged, not_a_number;
    // A count far larger than a real form has.
    forged.count = 1 << 30;
    not_a_number.d[0] = std::numeric_limits<float>::quiet_NaN();
    // Four ways to be refused: the last byte missing, only the first 30 bytes, the forged count,
    // and a coefficient that is not a number.
    for (const std::string& bad : {form.substr(0, form.size() - 1), form.substr(0, 30), forged.bytes(),
                                   not_a_number.bytes()})
        EXPECT_NE(load(second.calibrator.get(), bad), 0u);
    // The image is compared as well as the saved form, so a refused load may change neither the
    // maps nor the parameters.
    EXPECT_TRUE(same(undistorted(second.calibrator.get(), gray, 0, 1), gray_before));
    EXPECT_EQ(saved(second.calibrator.get()), form);

    // New parameters make new maps.
    Form other;
    other.d[0] = 0.1f;
    ASSERT_EQ(load(second.calibrator.get(), other.bytes()), 0u);
    const Made third = makeCalibrator();
    ASSERT_EQ(load(third.calibrator.get(), other.bytes()), 0u);
    // Maps left over from the first form would give gray_before again. The third calibrator never
    // saw that form, so it supplies the right answer for the new one.
    const cv::Mat other_gray = undistorted(second.calibrator.get(), gray, 0, 1);
    EXPECT_FALSE(same(other_gray, gray_before));
    EXPECT_TRUE(same(other_gray, undistorted(third.calibrator.get(), gray, 0, 1)));
}

// The largest distance of a corner from the straight line fitted to its row, over all rows.
double rowResidual(const std::vector<cv::Point2f>& corners, cv::Size pattern) {
    double worst = 0;
    for (int r = 0; r < pattern.height; ++r) {
        // Corners are stored row by row: with a width of 9, row 2 starts at corner 18. The vector
        // must hold width x height corners, so callers check the size first.
        const auto first = corners.begin() + r * pattern.width;
        const std::vector<cv::Point2f> row(first, first + pattern.width);
        cv::Vec4f line;
        // The line comes back as a unit direction (line[0], line[1]) and a point on it (line[2],
        // line[3]). The cross product below is therefore the distance in pixels: for direction (1,
        // 0) through (0, 5), the corner (3, 7) lies |1 * 2 - 0 * 3| = 2 away.
        cv::fitLine(row, line, cv::DIST_L2, 0, 1e-6, 1e-6);
        for (const cv::Point2f& p : row)
            worst = std::max(worst, std::abs(static_cast<double>(line[0] * (p.y - line[3]) -
                                                                 line[1] * (p.x - line[2]))));
    }
    return worst;
}

std::vector<cv::Point2f> corners(const cv::Mat& gray, cv::Size pattern) {
    std::vector<cv::Point2f> found;
    // An empty result stands for a pattern that was not found; the callers assert 54 corners
    // before measuring rows.
    if (!cv::findChessboardCorners(gray, pattern, found)) return {};
    // Refines to fractions of a pixel, without which the row residuals would mostly show rounding.
    // The search window reaches 11 pixels to each side and the refinement stops after 30 rounds or
    // at a step below 0.01.
    cv::cornerSubPix(gray, found, cv::Size(11, 11), cv::Size(-1, -1),
                     cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 30, 0.01));
    return found;
}

// opencv-doc's 13 views of a 9 x 6 chessboard and the intrinsics calibrated from them
// (left_intrinsics.yml: fixed aspect ratio, fx 535.9, principal point (342.3, 235.6)).
TEST(CalibratorExportsPhotos, OpenCvDocLeftCamera) {
    std::vector<cv::Mat> views;
    for (int i = 1; i <= 14; ++i) {
        if (i == 10) continue;  // the set has no left10
        char name[16];
        std::snprintf(name, sizeof name, "left%02d.jpg", i);
        // Declares path, or skips the test when the picture is not there.
        VULTEX_OPENCV_EXAMPLE_OR_SKIP(path, name);
        // Read as BGR even if the file is grey, to agree with format 2 in the calls below.
        views.push_back(cv::imread(path, cv::IMREAD_COLOR));
        ASSERT_EQ(views.back().size(), kImage) << path;
    }
    VULTEX_OPENCV_EXAMPLE_OR_SKIP(yml, "left_intrinsics.yml");
    cv::FileStorage file(yml, cv::FileStorage::READ);
    cv::Mat reference;
    file["camera_matrix"] >> reference;
    // Makes sure the reference was calibrated with the aspect ratio fixed and no other flag, since
    // the comparison below expects equal focal lengths too.
    ASSERT_EQ(static_cast<int>(file["flags"]), cv::CALIB_FIX_ASPECT_RATIO);

    const Made made = makeCalibrator();
    void* const c = made.calibrator.get();
    void* exception = nullptr;
    VULTEX_FN(CameraCalibrator_initCalibration)(c, 640, 480, 0, 9, 6, 1, 0, 0, 0, &exception);
    ASSERT_EQ(takeCodeAndMessage(exception).first, 0u);
    const cv::Size pattern(9, 6);
    int accepted_views = 0;
    // Larger than any distance in the image, so the first corner replaces it.
    double nearest_edge = 1e9;
    std::size_t edge_view = 0;
    for (std::size_t v = 0; v < views.size(); ++v) {
        std::int32_t found = 0, accepted = 0;
        std::vector<float> points(2 * 54);
        VULTEX_FN(CameraCalibrator_addImage)(c, views[v].data, 640, 480, 2, &found, &accepted, points.data(),
                                            &exception);
        ASSERT_EQ(takeCodeAndMessage(exception).first, 0u);
        EXPECT_EQ(found, 54) << "view " << v;
        accepted_views += accepted;
        for (std::size_t i = 0; i < points.size(); i += 2) {
            // Distance to the nearest of the four borders, 639 and 479 being the last column and
            // row. A corner at (12, 470) gives min(12, 470, 627, 9) = 9.
            const double edge = std::min({points[i], points[i + 1], 639.0f - points[i], 479.0f - points[i + 1]});
            // Remembers the view with the outermost corner, since lens distortion usually shows
            // most near the edge.
            if (edge < nearest_edge) nearest_edge = edge, edge_view = v;
        }
    }
    const float progress = VULTEX_FN(CameraCalibrator_getPatternSpaceCoverProgress)(c, &exception);
    const float rms = VULTEX_FN(CameraCalibrator_calibrate)(c, 3, &exception);
    ASSERT_EQ(takeCodeAndMessage(exception).first, 0u);
    const std::string form = saved(c);
    float k[9];
    // The camera matrix is read as nine floats, row by row, from byte 28 of the form: k[0] and
    // k[4] are the focal lengths, k[2] and k[5] the principal point.
    std::memcpy(k, form.data() + 28, sizeof k);
    std::printf("accepted %d of %zu views, cover %.3f, RMS %.4f px, fx %.2f fy %.2f, principal point (%.2f, %.2f)\n",
                accepted_views, views.size(), progress, rms, k[0], k[4], k[2], k[5]);
    EXPECT_LT(rms, 0.5f);
    // Two percent of about 536 allows some 10.7 pixels either way, and the principal point may lie
    // up to 10 pixels off: the result need not repeat the reference exactly.
    EXPECT_NEAR(k[0], reference.at<double>(0, 0), 0.02 * reference.at<double>(0, 0));
    EXPECT_FLOAT_EQ(k[0], k[4]) << "aspect ratio fixed at 1";
    EXPECT_LT(cv::norm(cv::Point2d(k[2], k[5]) - cv::Point2d(reference.at<double>(0, 2), reference.at<double>(1, 2))),
              10.0);

    // The corner rows of the view reaching nearest the edge, found again after undistortion.
    cv::Mat gray;
    cv::cvtColor(views[edge_view], gray, cv::COLOR_BGR2GRAY);
    const std::vector<cv::Point2f> before = corners(gray, pattern);
    const std::vector<cv::Point2f> after = corners(undistorted(c, gray, 0, 1), pattern);
    // Both sizes are asserted because rowResidual() would read past the end of an empty vector.
    ASSERT_EQ(before.size(), 54u);
    ASSERT_EQ(after.size(), 54u) << "pattern found again after undistortion";
    std::printf("view %zu (corner %.1f px from the edge): row residuals %.3f px before, %.3f px after\n", edge_view,
                nearest_edge, rowResidual(before, pattern), rowResidual(after, pattern));
    // A straight row of the board must be straight in an image without distortion. The second
    // check keeps the first from passing on a view that was straight to begin with.
    EXPECT_LT(rowResidual(after, pattern), 0.3);
    EXPECT_GT(rowResidual(before, pattern), rowResidual(after, pattern));

    // The saved parameters undistort the same in a new calibrator.
    const Made copy = makeCalibrator();
    ASSERT_EQ(load(copy.calibrator.get(), form), 0u);
    const cv::Mat& view = views[edge_view];
    // Run on the colour view with alpha 0, where the check above used grey and alpha 1.
    EXPECT_TRUE(same(undistorted(copy.calibrator.get(), view, 2, 0), undistorted(c, view, 2, 0)));
}

// Through the C functions: seven views at the image centre that differ only in tilt are all
// taken and tell the focal lengths.
TEST(CalibratorExports, TiltedViewsAtTheCentreCalibrate) {
    const calibration_test::Camera& camera = calibration_test::kTestCamera;
    const Made made = makeCalibrator();
    void* const c = made.calibrator.get();
    void* exception = nullptr;
    VULTEX_FN(CameraCalibrator_initCalibration)(c, 640, 480, 0, 9, 6, 0, 0, 0, 0, &exception);
    ASSERT_EQ(takeCodeAndMessage(exception).first, 0u);
    // Sums the accepted flags, which are 0 or 1, so 7 means that no view was turned down for being
    // too like the others.
    int taken = 0;
    for (const cv::Mat& view : calibration_test::tiltedCentreViews(calibration_test::Renderer(camera))) {
        std::int32_t found = 0, accepted = 0;
        VULTEX_FN(CameraCalibrator_addImage)(c, view.data, 640, 480, 0, &found, &accepted, nullptr, &exception);
        ASSERT_EQ(takeCodeAndMessage(exception).first, 0u);
        EXPECT_EQ(found, 54);
        taken += accepted;
    }
    EXPECT_EQ(taken, 7);
    VULTEX_FN(CameraCalibrator_calibrate)(c, 3, &exception);
    ASSERT_EQ(takeCodeAndMessage(exception).first, 0u);
    float k[9];
    // The string from saved() is a temporary, but it lives until the end of this statement, long
    // enough for the copy.
    std::memcpy(k, saved(c).data() + 28, sizeof k);
    // The views were rendered with known focal lengths, so the result is held to the truth, within
    // two percent.
    EXPECT_NEAR(k[0], camera.k(0, 0), 0.02 * camera.k(0, 0));
    EXPECT_NEAR(k[4], camera.k(1, 1), 0.02 * camera.k(1, 1));
}

}  // namespace
