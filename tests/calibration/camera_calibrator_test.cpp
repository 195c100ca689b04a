// The calibrator on synthetic chessboard views (coverage, tips), on views rendered through a
// known camera (tilted views kept, each flag and pattern against OpenCV's own calibration of the
// same accepted views), its undistortion against OpenCV's, and its busy mark.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "calibration/calibration_test_support.h"
#include "calibration/camera_calibrator.h"
#include "support/reported_error.h"
#include "support/template_streams.h"

namespace {

using calibration_test::Camera;
using calibration_test::chessboardCorners;
using calibration_test::chessboardView;
using calibration_test::Form;
using calibration_test::Pattern;
using calibration_test::tilt;
using murn::vultex::CameraCalibrator;
using murn::vultex::RawImageArgs;
using vultex_test::takeCode;

const cv::Size kImage(640, 480);
constexpr int kSquare = 16;
constexpr int kPoints = 54;

RawImageArgs argsOf(const cv::Mat& image, std::int32_t format) {
    return {image.data, image.cols, image.rows, format, false, -1, -1, -1, -1};
}

struct Added {
    std::int32_t found = -1, accepted = -1;
    std::vector<float> points = std::vector<float>(2 * kPoints, -1.0f);
};

Added add(CameraCalibrator& c, const cv::Mat& view) {
    Added a;
    void* exception = nullptr;
    c.addImage(argsOf(view, 0), &a.found, &a.accepted, a.points.data(), &exception);
    EXPECT_EQ(takeCode(exception), 0u);
    return a;
}

// Cells of the 8 x 8 grid that the points fall in.
std::set<int> cellsOf(const std::vector<cv::Point2f>& points) {
    std::set<int> cells;
    for (const cv::Point2f& p : points) cells.insert(static_cast<int>(p.y / 60) * 8 + static_cast<int>(p.x / 80));
    return cells;
}

cv::Point2f centreOf(const std::vector<float>& points, int count) {
    cv::Point2f sum(0, 0);
    for (int i = 0; i < count; ++i) sum += cv::Point2f(points[2 * i], points[2 * i + 1]);
    return sum / count;
}

TEST(CameraCalibrator, CoverageAndTips) {
    CameraCalibrator c;
    void* exception = nullptr;
    c.initCalibration(kImage.width, kImage.height, 0, 9, 6, 0, 0, 0, 0, &exception);
    ASSERT_EQ(takeCode(exception), 0u);
    std::vector<float> tip(2 * kPoints, -1.0f);
    EXPECT_EQ(c.getTip(tip.data(), &exception), 0) << "nothing accepted yet";

    const cv::Point corner(20, 20);
    const Added first = add(c, chessboardView(kImage, corner, kSquare));
    EXPECT_EQ(first.found, kPoints);
    EXPECT_EQ(first.accepted, 1);
    const auto truth = chessboardCorners(corner, kSquare);
    EXPECT_LT(calibration_test::worstCornerError(truth, first.points.data(), kPoints), 0.2f);
    std::set<int> covered = cellsOf(truth);
    EXPECT_FLOAT_EQ(c.getPatternSpaceCoverProgress(&exception), static_cast<float>(covered.size()) / 64);

    // The board covers cells (0..2, 0..2): the uncovered cell nearest the centre is (3, 3),
    // the first of the four at equal distance.
    ASSERT_EQ(c.getTip(tip.data(), &exception), kPoints);
    EXPECT_LT(cv::norm(centreOf(tip, kPoints) - cv::Point2f(280, 210)), 1e-3);
    const cv::Point2f shift = centreOf(tip, kPoints) - centreOf(first.points, kPoints);
    EXPECT_LT(cv::norm(cv::Point2f(tip[0], tip[1]) - cv::Point2f(first.points[0], first.points[1]) - shift), 1e-3);

    const Added again = add(c, chessboardView(kImage, corner, kSquare));
    EXPECT_EQ(again.found, kPoints);
    EXPECT_EQ(again.accepted, 0) << "covers no new cell";

    const Added blank = add(c, cv::Mat(kImage, CV_8UC1, cv::Scalar(255)));
    EXPECT_EQ(blank.found, 0);
    EXPECT_EQ(blank.accepted, 0);
    EXPECT_EQ(blank.points[0], -1.0f) << "nothing written for a view without the pattern";

    const cv::Point middle(250, 190);
    const Added centred = add(c, chessboardView(kImage, middle, kSquare));
    EXPECT_EQ(centred.accepted, 1);
    for (int cell : cellsOf(chessboardCorners(middle, kSquare))) covered.insert(cell);
    EXPECT_FLOAT_EQ(c.getPatternSpaceCoverProgress(&exception), static_cast<float>(covered.size()) / 64);
    ASSERT_EQ(c.getTip(tip.data(), &exception), kPoints);
    const cv::Point2f moved = centreOf(tip, kPoints);
    const int cell = static_cast<int>(moved.y / 60) * 8 + static_cast<int>(moved.x / 80);
    EXPECT_EQ(covered.count(cell), 0u) << "the tip points at an uncovered cell";

    c.initCalibration(kImage.width, kImage.height, 0, 9, 6, 0, 0, 0, 0, &exception);
    EXPECT_EQ(c.getPatternSpaceCoverProgress(&exception), 0.0f);
    EXPECT_EQ(c.getTip(tip.data(), &exception), 0);
    EXPECT_EQ(takeCode(exception), 0u);
}

const Camera& kCamera = calibration_test::kTestCamera;
const calibration_test::Renderer& renderer() {
    static const calibration_test::Renderer rendering(kCamera);
    return rendering;
}

struct Flags {
    std::int32_t fix_aspect_ratio = 0, zero_tangent_dist = 0, fix_principal_point = 0, fix_k3 = 0;
};

// What a calibration of views gave: the accepted views' points, the RMS, and the parameters
// as saved.
struct Calibration {
    std::vector<std::vector<cv::Point2f>> accepted;
    float rms = 0;
    std::array<float, 9> k{};
    std::vector<float> d;
};

Calibration calibrate(const std::vector<cv::Mat>& views, Pattern pattern, cv::Size points, Flags flags) {
    CameraCalibrator c;
    void* exception = nullptr;
    c.initCalibration(kImage.width, kImage.height, static_cast<std::int32_t>(pattern), points.width, points.height,
                      flags.fix_aspect_ratio, flags.zero_tangent_dist, flags.fix_principal_point, flags.fix_k3,
                      &exception);
    EXPECT_EQ(takeCode(exception), 0u);
    Calibration result;
    for (const cv::Mat& view : views) {
        std::int32_t found = 0, accepted = 0;
        std::vector<float> xy(static_cast<std::size_t>(2 * points.area()));
        c.addImage(argsOf(view, 0), &found, &accepted, xy.data(), &exception);
        EXPECT_EQ(takeCode(exception), 0u);
        EXPECT_TRUE(found == 0 || found == points.area()) << found;
        if (!accepted) continue;
        std::vector<cv::Point2f>& kept = result.accepted.emplace_back();
        for (std::size_t i = 0; i < xy.size(); i += 2) kept.emplace_back(xy[i], xy[i + 1]);
    }
    result.rms = c.calibrate(3, &exception);
    EXPECT_EQ(takeCode(exception), 0u) << result.accepted.size() << " views accepted";
    test_support::RecordingStream out;
    c.saveCameraParameters(out, &exception);
    EXPECT_EQ(takeCode(exception), 0u);
    const test_support::Bytes form = out.bytes();
    if (form.size() < 68) return result;
    std::memcpy(result.k.data(), form.data() + 28, sizeof result.k);
    std::int32_t count = 0;
    std::memcpy(&count, form.data() + 64, sizeof count);
    result.d.resize(static_cast<std::size_t>(count));
    std::memcpy(result.d.data(), form.data() + 68, result.d.size() * sizeof(float));
    return result;
}

// A pattern `units` before the camera, turned by each tilt, shifted by the shifts in turn.
std::vector<cv::Mat> tiltedViews(Pattern pattern, cv::Size points, double units, const std::vector<cv::Vec3d>& tilts,
                                 const std::vector<cv::Vec2d>& shifts) {
    std::vector<cv::Mat> views;
    for (std::size_t i = 0; i < tilts.size(); ++i)
        views.push_back(renderer().render(pattern, points, tilts[i],
                                        {shifts[i % shifts.size()][0], shifts[i % shifts.size()][1], units}));
    return views;
}

// Seven views at the image centre that differ only in tilt cover the same cells: each is kept
// for its pose, and they tell the focal lengths.
TEST(CameraCalibrator, KeepsTiltedViewsOfTheSameCells) {
    const Calibration c =
        calibrate(calibration_test::tiltedCentreViews(renderer()), Pattern::kChessboard, {9, 6}, {});
    EXPECT_EQ(c.accepted.size(), 7u);
    std::printf("7 tilted views: RMS %.4f px, fx %.2f (rendered 620), fy %.2f (600)\n", c.rms, c.k[0], c.k[4]);
    EXPECT_NEAR(c.k[0], kCamera.k(0, 0), 0.02 * kCamera.k(0, 0));
    EXPECT_NEAR(c.k[4], kCamera.k(1, 1), 0.02 * kCamera.k(1, 1));
}

// Views across the image, each turned another way.
std::vector<cv::Mat> spreadViews(Pattern pattern, cv::Size points, double units) {
    return tiltedViews(pattern, points, units,
                       {tilt(0, 1, 0), tilt(25, 1, 0), tilt(-25, 0, 1), tilt(20, 1, 1), tilt(-20, 1, -1),
                        tilt(30, 0, 1), tilt(-30, 1, 0), tilt(15, 1, -1), tilt(-15, 1, 1)},
                       {{0, 0}, {-6, -4}, {6, -4}, {-6, 4}, {6, 4}, {0, -5}, {0, 5}, {-7, 0}, {7, 0}});
}

// OpenCV's calibration of the accepted views' points with the pattern's true layout.
Calibration openCvCalibration(const Calibration& ours, Pattern pattern, cv::Size points, Flags flags) {
    const std::vector<std::vector<cv::Point3f>> planes(ours.accepted.size(),
                                                       calibration_test::patternPlane(pattern, points));
    cv::Mat k = cv::Mat::eye(3, 3, CV_64F), d;
    std::vector<cv::Mat> rotations, translations;
    const int cv_flags = (flags.fix_aspect_ratio ? cv::CALIB_FIX_ASPECT_RATIO : 0) |
                         (flags.zero_tangent_dist ? cv::CALIB_ZERO_TANGENT_DIST : 0) |
                         (flags.fix_principal_point ? cv::CALIB_FIX_PRINCIPAL_POINT : 0) |
                         (flags.fix_k3 ? cv::CALIB_FIX_K3 : 0);
    Calibration theirs;
    theirs.rms = static_cast<float>(
        cv::calibrateCamera(planes, ours.accepted, kImage, k, d, rotations, translations, cv_flags));
    for (int i = 0; i < 9; ++i) theirs.k[static_cast<std::size_t>(i)] = static_cast<float>(k.at<double>(i / 3, i % 3));
    for (int i = 0; i < static_cast<int>(d.total()); ++i) theirs.d.push_back(static_cast<float>(d.at<double>(i)));
    return theirs;
}

// Each flag and pattern: the calibrator's result is OpenCV's on the views it accepted, and near
// the rendering's camera.
TEST(CameraCalibrator, CalibratesAsOpenCvWithEachFlagAndPattern) {
    const struct {
        const char* what;
        Pattern pattern;
        cv::Size points;
        double units;
        Flags flags;
        bool fits;  // the flags let the model fit the rendering's camera
    } cases[] = {
        {"chessboard", Pattern::kChessboard, {9, 6}, 22, {}, true},
        {"fixed aspect ratio", Pattern::kChessboard, {9, 6}, 22, {1, 0, 0, 0}, false},
        {"zero tangential distortion", Pattern::kChessboard, {9, 6}, 22, {0, 1, 0, 0}, true},
        {"fixed principal point", Pattern::kChessboard, {9, 6}, 22, {0, 0, 1, 0}, true},
        {"fixed k3", Pattern::kChessboard, {9, 6}, 22, {0, 0, 0, 1}, true},
        {"symmetric circles", Pattern::kSymmetricCircles, {7, 5}, 24, {}, true},
        {"asymmetric circles", Pattern::kAsymmetricCircles, {4, 11}, 30, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Calibration ours = calibrate(spreadViews(c.pattern, c.points, c.units), c.pattern, c.points, c.flags);
        ASSERT_GE(ours.accepted.size(), 6u);
        const Calibration theirs = openCvCalibration(ours, c.pattern, c.points, c.flags);
        std::printf("%s: %zu views, RMS %.4f px (OpenCV %.4f), fx %.2f fy %.2f cx %.2f cy %.2f, k1 %.4f p1 %.5f "
                    "k3 %.4f\n",
                    c.what, ours.accepted.size(), ours.rms, theirs.rms, ours.k[0], ours.k[4], ours.k[2], ours.k[5],
                    ours.d.empty() ? 0.f : ours.d[0], ours.d.size() < 5 ? 0.f : ours.d[2],
                    ours.d.size() < 5 ? 0.f : ours.d[4]);
        EXPECT_NEAR(ours.rms, theirs.rms, 1e-4);
        for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(ours.k[i], theirs.k[i], 1e-3) << "camera matrix " << i;
        ASSERT_EQ(ours.d.size(), theirs.d.size());
        for (std::size_t i = 0; i < ours.d.size(); ++i) EXPECT_NEAR(ours.d[i], theirs.d[i], 1e-5) << "coefficient " << i;
        if (!c.fits) continue;
        EXPECT_LT(ours.rms, 0.2f);
        EXPECT_NEAR(ours.k[0], kCamera.k(0, 0), 0.02 * kCamera.k(0, 0));
    }
}

// Chessboards of 10 to 16-pixel squares seen steeply, as the tips ask for them, across a
// 640 x 480 picture: every corner found within half a pixel of its rendered position (a
// refinement window wider than the squares moved corners by 6 to 9 px).
TEST(CameraCalibrator, KeepsTheCornersOfSteepViewsOfSmallSquares) {
    const struct {
        double distance;  // units from a camera of focal length 536: 10 to 16 pixels a unit face on
        cv::Vec3d turn;
        cv::Vec2d shift;
    } cases[] = {
        {34, tilt(35, 1, 0), {0, 0}}, {34, tilt(-35, 1, 0), {-8, 5}}, {40, tilt(45, 0, 1), {6, -4}},
        {40, tilt(-45, 0, 1), {-9, 0}}, {38, tilt(35, 1, 1), {0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<cv::Point2f> truth;
        const cv::Mat view = calibration_test::renderView(kImage, Pattern::kChessboard, {9, 6}, 24, 536, c.turn,
                                                          c.shift, c.distance, truth);
        CameraCalibrator calibrator;
        void* exception = nullptr;
        calibrator.initCalibration(kImage.width, kImage.height, 0, 9, 6, 0, 0, 0, 0, &exception);
        const Added a = add(calibrator, view);
        ASSERT_EQ(a.found, kPoints) << "at " << c.distance << " units, turned " << c.turn;
        const float error = calibration_test::worstCornerError(truth, a.points.data(), kPoints);
        std::printf("%.0f units, turned %.2f %.2f: worst corner %.3f px off\n", c.distance, c.turn[0], c.turn[1],
                    error);
        EXPECT_LT(error, 0.5f) << "at " << c.distance << " units, turned " << c.turn;
    }
}

// Black dots on white: rows of `grid.width` dots `step` pixels apart, every other row shifted by
// half a step in the asymmetric layout (whose columns are then 2 * step apart).
cv::Mat circleGrid(cv::Size grid, int step, bool asymmetric) {
    cv::Mat view(kImage, CV_8UC1, cv::Scalar(255));
    for (int i = 0; i < grid.height; ++i)
        for (int j = 0; j < grid.width; ++j) {
            const int x = asymmetric ? (2 * j + i % 2) * step : j * step;
            cv::circle(view, cv::Point(100 + x, 100 + i * step), step / 4, cv::Scalar(0), cv::FILLED, cv::LINE_AA);
        }
    return view;
}

TEST(CameraCalibrator, FindsCircleGrids) {
    const struct {
        std::int32_t type;
        bool asymmetric_view;
        std::int32_t found;
    } cases[] = {{1, false, 20}, {2, true, 20}, {1, true, 0}, {2, false, 0}};
    for (const auto& c : cases) {
        CameraCalibrator calibrator;
        void* exception = nullptr;
        calibrator.initCalibration(kImage.width, kImage.height, c.type, 4, 5, 0, 0, 0, 0, &exception);
        std::int32_t found = -1, accepted = -1;
        const cv::Mat view = circleGrid({4, 5}, 40, c.asymmetric_view);
        calibrator.addImage(argsOf(view, 0), &found, &accepted, nullptr, &exception);
        EXPECT_EQ(takeCode(exception), 0u);
        EXPECT_EQ(found, c.found) << "type " << c.type << (c.asymmetric_view ? ", asymmetric view" : "");
        EXPECT_EQ(accepted, c.found ? 1 : 0);
    }
}

void load(CameraCalibrator& c, const Form& form) {
    const std::string bytes = form.bytes();
    test_support::BytesStream in(test_support::Bytes(bytes.begin(), bytes.end()));
    void* exception = nullptr;
    c.loadCameraParameters(in, &exception);
    ASSERT_EQ(takeCode(exception), 0u);
}

// Views of a board turned only in its own plane: their planes are one, which any focal length
// explains (OpenCV's calibration of these gives fx 6,839 for 620). Refused, naming
// the cause, and the parameters loaded before stay.
TEST(CameraCalibrator, RefusesBoardsInOnePlane) {
    std::vector<cv::Vec3d> turns;
    for (const double degrees : {0, 20, 40, 60, 80, -20, -40}) turns.push_back({0, 0, degrees * CV_PI / 180});
    CameraCalibrator c;
    const Form form;
    load(c, form);
    void* exception = nullptr;
    c.initCalibration(kImage.width, kImage.height, 0, 9, 6, 0, 0, 0, 0, &exception);
    int accepted = 0;
    for (const cv::Mat& view : tiltedViews(Pattern::kChessboard, {9, 6}, 20, turns, {{0, 0}}))
        accepted += add(c, view).accepted;
    EXPECT_GE(accepted, 3);
    c.calibrate(3, &exception);
    std::string message;
    EXPECT_EQ(takeCode(exception, &message), 0x65c1d4b4u);
    EXPECT_NE(message.find("focal length undetermined"), std::string::npos) << message;
    test_support::RecordingStream out;
    c.saveCameraParameters(out, &exception);
    EXPECT_EQ(takeCode(exception), 0u);
    const test_support::Bytes saved = out.bytes();
    EXPECT_EQ(std::string(saved.begin(), saved.end()), form.bytes());
}

// A board 24 squares before the camera slid across the picture (its centre up to 6 squares off
// the axis), each view turned by its tilt.
std::vector<cv::Mat> slidViews(const calibration_test::Renderer& rendering, const std::vector<cv::Vec3d>& tilts) {
    const cv::Vec2d shifts[] = {{0, 0}, {-5, -3}, {5, -3}, {-5, 3}, {5, 3}, {0, -4}, {0, 4}, {-6, 0}, {6, 0}};
    std::vector<cv::Mat> views;
    for (std::size_t i = 0; i < std::size(shifts); ++i)
        views.push_back(rendering.render(Pattern::kChessboard, {9, 6}, tilts[i % tilts.size()],
                                         {shifts[i][0], shifts[i][1], 24}));
    return views;
}

// Views whose boards, measured with a nominal camera, look tilted apart but leave a focal length
// undetermined: a board slid across the picture without a tilt through opencv-doc's lens (its
// distortion bends the boards' edges as a tilt would, 23 degrees apart; OpenCV calibrates fx 557
// for 536 and, as the direction left open has no curvature, a deviation of 0.04 %: the
// calibrated poses show the boards in one plane), and boards of a camera without distortion slid
// likewise, one of them tilted about the horizontal axis, which tells fy alone (fx 622 for 600;
// OpenCV's deviation of fx swings between 0.03 and 49 % as the corners move by tenths of a pixel,
// as its pseudo-inverse drops the direction left open: the calibrated poses show no board tilted
// about the vertical axis). Refused, naming the cause and what to add; the parameters loaded
// before stay.
TEST(CameraCalibrator, RefusesViewsThatLeaveTheFocalLengthOpen) {
    const calibration_test::Renderer through_lens(calibration_test::leftCamera());
    const calibration_test::Renderer without_distortion(
        Camera{kImage, {600, 0, 320, 0, 600, 240, 0, 0, 1}, cv::Matx<double, 1, 5>::zeros()});
    const struct {
        const char* what;
        std::vector<cv::Mat> views;
        std::uint32_t code;  // boards in one plane; no board tilted about an axis
    } cases[] = {
        {"slid through opencv-doc's lens", slidViews(through_lens, {tilt(0, 1, 0)}), 0x65c1d4b4},
        {"one tilted about one axis", slidViews(without_distortion, {tilt(30, 1, 0), tilt(0, 1, 0)}), 0x5b2e9c71},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CameraCalibrator calibrator;
        const Form form;
        load(calibrator, form);
        void* exception = nullptr;
        calibrator.initCalibration(kImage.width, kImage.height, 0, 9, 6, 0, 0, 0, 0, &exception);
        int accepted = 0;
        for (const cv::Mat& view : c.views) accepted += add(calibrator, view).accepted;
        EXPECT_GE(accepted, 6);
        calibrator.calibrate(3, &exception);
        std::string message;
        EXPECT_EQ(takeCode(exception, &message), c.code);
        EXPECT_NE(message.find("focal length undetermined"), std::string::npos) << message;
        EXPECT_NE(message.find(": add views"), std::string::npos) << message;
        test_support::RecordingStream out;
        calibrator.saveCameraParameters(out, &exception);
        EXPECT_EQ(takeCode(exception), 0u);
        const test_support::Bytes saved = out.bytes();
        EXPECT_EQ(std::string(saved.begin(), saved.end()), form.bytes());
    }
}

cv::Mat undistorted(CameraCalibrator& c, const cv::Mat& image, std::int32_t format, float alpha) {
    cv::Mat result(image.size(), image.type(), cv::Scalar::all(7));
    void* exception = nullptr;
    c.undistort(argsOf(image, format), alpha, result.data, &exception);
    EXPECT_EQ(takeCode(exception), 0u);
    return result;
}

double differingShare(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    const double values = static_cast<double>(diff.total() * diff.channels());
    return static_cast<double>(cv::countNonZero(diff.reshape(1) > 1)) / values;
}

TEST(CameraCalibrator, UndistortsAsOpenCv) {
    const Form form;
    CameraCalibrator c;
    load(c, form);
    cv::Mat bgr(kImage, CV_8UC3);
    cv::randu(bgr, 0, 256);
    cv::GaussianBlur(bgr, bgr, cv::Size(5, 5), 2);
    const cv::Mat k = form.cameraMatrix(), d = form.coefficients();
    for (const float alpha : {0.0f, 0.5f, 1.0f}) {
        const cv::Mat new_k = cv::getOptimalNewCameraMatrix(k, d, kImage, alpha, kImage);
        cv::Mat expected;
        cv::undistort(bgr, expected, k, d, new_k);
        const cv::Mat ours = undistorted(c, bgr, 2, alpha);
        EXPECT_LT(differingShare(ours, expected), 1e-4) << alpha;
        cv::Mat rgb;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        cv::Mat back;
        cv::cvtColor(undistorted(c, rgb, 1, alpha), back, cv::COLOR_RGB2BGR);
        EXPECT_EQ(cv::norm(back, ours, cv::NORM_INF), 0) << "RGB keeps its channel order";
    }
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    cv::Mat expected;
    cv::undistort(gray, expected, k, d, cv::getOptimalNewCameraMatrix(k, d, kImage, 1, kImage));
    const cv::Mat separate = undistorted(c, gray, 0, 1);
    EXPECT_LT(differingShare(separate, expected), 1e-4);

    cv::Mat in_place = gray.clone();
    void* exception = nullptr;
    c.undistort(argsOf(in_place, 0), 1, in_place.data, &exception);
    EXPECT_EQ(takeCode(exception), 0u);
    EXPECT_EQ(cv::norm(in_place, separate, cv::NORM_INF), 0) << "result buffer over the image";

    cv::Mat wide(kImage.height + 10, kImage.width + 30, CV_8UC1, cv::Scalar(0));
    gray.copyTo(wide(cv::Rect(20, 6, kImage.width, kImage.height)));
    cv::Mat window(kImage, CV_8UC1);
    c.undistort({wide.data, kImage.width, kImage.height, 0, true, 20, 6, wide.cols, wide.rows}, 1, window.data,
                &exception);
    EXPECT_EQ(takeCode(exception), 0u);
    EXPECT_EQ(cv::norm(window, separate, cv::NORM_INF), 0) << "window of a larger buffer";
}

// A read callback that calls the calibrator it is loading for.
struct ReentrantStream : test_support::BytesStream {
    CameraCalibrator* calibrator = nullptr;
    std::uint32_t refused = 0;
    using BytesStream::BytesStream;
    void read(void* buffer, std::uint64_t bytes) override {
        void* exception = nullptr;
        if (!refused) calibrator->getPatternSpaceCoverProgress(&exception), refused = takeCode(exception);
        BytesStream::read(buffer, bytes);
    }
};

TEST(CameraCalibrator, RefusesACallWhileOneRuns) {
    CameraCalibrator c;
    const std::string bytes = Form().bytes();
    ReentrantStream in(test_support::Bytes(bytes.begin(), bytes.end()));
    in.calibrator = &c;
    void* exception = nullptr;
    c.loadCameraParameters(in, &exception);
    EXPECT_EQ(takeCode(exception), 0u);
    EXPECT_EQ(in.refused, 0xdf47e925u);
    c.getPatternSpaceCoverProgress(&exception);
    EXPECT_EQ(takeCode(exception), 0u) << "the mark is released";
}

}  // namespace
