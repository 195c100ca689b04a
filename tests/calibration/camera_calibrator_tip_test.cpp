// A user who follows the calibrator's tips: views of a 9 x 6 chessboard rendered through
// opencv-doc's left lens, each held where the last tip shows it, as a hand holds it (tilted a
// few degrees any way and rolled), until the calibrator has no tip left; then calibrated.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>

#include "calibration/calibration_test_support.h"
#include "calibration/camera_calibrator.h"
#include "support/reported_error.h"
#include "support/template_streams.h"

namespace {

using calibration_test::Camera;
using calibration_test::Pattern;
using murn::vultex::CameraCalibrator;
using vultex_test::takeCode;

const cv::Size kBoard(9, 6);
constexpr double kDistance = 26;  // pattern units from the camera
// Tips that have not run out after this many views lead nowhere.
constexpr int kMostViews = 40;

// The Rodrigues vector of a rotation.
cv::Vec3d rodrigues(const cv::Matx33d& r) {
    cv::Vec3d v;
    cv::Rodrigues(r, v);
    return v;
}

cv::Matx33d rotation(const cv::Vec3d& v) {
    cv::Matx33d r;
    cv::Rodrigues(v, r);
    return r;
}

// Where a user holding the board by hand puts it.
class Hand {
public:
    Hand(const Camera& camera, unsigned seed, double most_tilt)
        : camera_(camera), random_(seed), most_tilt_(most_tilt) {}

    // The turn of the board for a tip: facing the camera when the tip shows the board only
    // moved, else the turn its outline shows; then tilted and rolled by the hand.
    cv::Vec3d turnFor(const std::vector<cv::Point2f>& tip, bool moved) {
        const cv::Matx33d held = moved ? cv::Matx33d::eye() : shownTurn(tip);
        std::uniform_real_distribution<double> unit(0, 1);
        const double tilt = most_tilt_ * unit(random_), axis = 2 * CV_PI * unit(random_);
        const double roll = (20 * unit(random_) - 10) * CV_PI / 180;
        return rodrigues(rotation(calibration_test::tilt(tilt, std::cos(axis), std::sin(axis))) *
                         rotation({0, 0, roll}) * held);
    }

    // The board's centre kDistance away on the line of sight through the centre of `points`,
    // slid toward the picture as far as the whole board needs to be seen.
    cv::Vec3d centreFor(const std::vector<cv::Point2f>& points, const cv::Vec3d& turn) const {
        cv::Point2f mean(0, 0);
        for (const cv::Point2f& p : points) mean += p;
        mean *= 1.0f / static_cast<float>(points.size());
        std::vector<cv::Point2f> ray;
        cv::undistortPoints(std::vector<cv::Point2f>{mean}, ray, camera_.k, camera_.d);
        cv::Vec3d centre(ray[0].x * kDistance, ray[0].y * kDistance, kDistance);
        for (int step = 0; step < 20; ++step) {
            const cv::Vec2d overshoot = outside(turn, centre);
            if (overshoot == cv::Vec2d()) break;
            centre[0] -= (overshoot[0] + std::copysign(0.5, overshoot[0])) * kDistance / camera_.k(0, 0);
            centre[1] -= (overshoot[1] + std::copysign(0.5, overshoot[1])) * kDistance / camera_.k(1, 1);
        }
        return centre;
    }

private:
    // The rotation of the board that `points` show as a user reads their outline: by the
    // pinhole camera without its distortion.
    cv::Matx33d shownTurn(const std::vector<cv::Point2f>& points) const {
        std::vector<cv::Point2f> flat;
        for (const cv::Point3f& p : calibration_test::patternPlane(Pattern::kChessboard, kBoard))
            flat.emplace_back(p.x, p.y);
        const cv::Matx33d axes = camera_.k.inv() * cv::Matx33d(cv::findHomography(flat, points, 0));
        const cv::Vec3d first = cv::normalize(cv::Vec3d(axes(0, 0), axes(1, 0), axes(2, 0)));
        cv::Vec3d second(axes(0, 1), axes(1, 1), axes(2, 1));
        second = cv::normalize(second - first * first.dot(second));
        const cv::Vec3d normal = first.cross(second);
        return {first[0], second[0], normal[0], first[1], second[1], normal[1], first[2], second[2], normal[2]};
    }

    // How far, in pixels, the board's outer squares and a square of white around them reach
    // out of the picture (right and down positive).
    cv::Vec2d outside(const cv::Vec3d& turn, const cv::Vec3d& centre) const {
        const cv::Matx33d r = rotation(turn);
        const cv::Vec3d middle((kBoard.width - 1) / 2.0, (kBoard.height - 1) / 2.0, 0);
        std::vector<cv::Point3f> outline;
        for (const cv::Point2d corner : {cv::Point2d(-1.5, -1.5), cv::Point2d(kBoard.width + 0.5, -1.5),
                                         cv::Point2d(-1.5, kBoard.height + 0.5),
                                         cv::Point2d(kBoard.width + 0.5, kBoard.height + 0.5)}) {
            const cv::Vec3d p = r * (cv::Vec3d(corner.x, corner.y, 0) - middle) + centre;
            outline.emplace_back(float(p[0]), float(p[1]), float(p[2]));
        }
        std::vector<cv::Point2f> seen;
        cv::projectPoints(outline, cv::Vec3d(), cv::Vec3d(), camera_.k, camera_.d, seen);
        cv::Vec2d out;
        for (const cv::Point2f& p : seen) {
            const cv::Vec2d beyond(std::max(p.x - (camera_.size.width - 1), 0.0f) + std::min(p.x, 0.0f),
                                   std::max(p.y - (camera_.size.height - 1), 0.0f) + std::min(p.y, 0.0f));
            for (int axis = 0; axis < 2; ++axis)
                if (std::abs(beyond[axis]) > std::abs(out[axis])) out[axis] = beyond[axis];
        }
        return out;
    }

    Camera camera_;
    std::mt19937 random_;
    double most_tilt_;
};

// A calibration of the views taken so far.
struct Calibrated {
    int views = 0;
    float rms = 0, fx = 0;
    std::uint32_t code = 0;
    std::string message;
};

Calibrated calibrateViews(CameraCalibrator& c, int views) {
    Calibrated result;
    result.views = views;
    void* exception = nullptr;
    result.rms = c.calibrate(3, &exception);
    result.code = takeCode(exception, &result.message);
    if (result.code) return result;
    test_support::RecordingStream out;
    c.saveCameraParameters(out, &exception);
    EXPECT_EQ(takeCode(exception), 0u);
    const test_support::Bytes form = out.bytes();
    std::memcpy(&result.fx, form.data() + 28, sizeof result.fx);
    return result;
}

// A user's run: the calibration when the picture was covered (when a tip first asked for
// another turn of the board, if one did) and when the tips ran out.
struct Outcome {
    std::optional<Calibrated> covered;
    Calibrated ended;
    bool tips_ran_out = false;
};

// Whether `tip` is `last` moved, its outline unchanged.
bool movedOnly(const std::vector<cv::Point2f>& tip, const std::vector<cv::Point2f>& last) {
    const cv::Point2f shift = tip[0] - last[0];
    for (std::size_t i = 0; i < tip.size(); ++i)
        if (cv::norm(tip[i] - last[i] - shift) > 0.01) return false;
    return true;
}

std::vector<cv::Point2f> pointsOf(const std::vector<float>& xy) {
    std::vector<cv::Point2f> points;
    for (std::size_t i = 0; i + 1 < xy.size(); i += 2) points.emplace_back(xy[i], xy[i + 1]);
    return points;
}

Outcome followTips(const calibration_test::Renderer& renderer, const Camera& camera, unsigned seed, double most_tilt) {
    Hand hand(camera, seed, most_tilt);
    CameraCalibrator c;
    void* exception = nullptr;
    c.initCalibration(camera.size.width, camera.size.height, 0, kBoard.width, kBoard.height, 0, 0, 0, 0, &exception);
    EXPECT_EQ(takeCode(exception), 0u);
    Outcome outcome;
    std::vector<float> xy(2 * static_cast<std::size_t>(kBoard.area()));
    // The first view faces the camera at the picture's centre.
    std::vector<cv::Point2f> tip{cv::Point2f(camera.size.width / 2.0f, camera.size.height / 2.0f)};
    bool moved = true;
    std::vector<cv::Point2f> last;  // the points of the last view the board was found on
    int views = 0, accepted = 0;
    while (views < kMostViews) {
        const cv::Vec3d turn = hand.turnFor(tip, moved);
        const cv::Mat view = renderer.render(Pattern::kChessboard, kBoard, turn, hand.centreFor(tip, turn));
        ++views;
        std::int32_t found = 0, taken = 0;
        c.addImage({view.data, view.cols, view.rows, 0, false, -1, -1, -1, -1}, &found, &taken, xy.data(),
                   &exception);
        EXPECT_EQ(takeCode(exception), 0u);
        accepted += taken;
        if (!found) continue;  // held again, as the hand moves
        last = pointsOf(xy);
        const std::int32_t count = c.getTip(xy.data(), &exception);
        EXPECT_EQ(takeCode(exception), 0u);
        if (count == 0 && accepted > 0) {
            outcome.tips_ran_out = true;
            break;
        }
        tip = pointsOf(xy);
        moved = movedOnly(tip, last);
        if (!moved && !outcome.covered) outcome.covered = calibrateViews(c, views);
    }
    outcome.ended = calibrateViews(c, views);
    return outcome;
}

// Prints a calibration and checks that it found fx within 3 % of `truth` or, when `may_refuse`,
// was refused for views that leave the focal length open.
void check(const char* when, const Calibrated& c, double truth, bool may_refuse) {
    SCOPED_TRACE(when);
    std::printf("  %s: %d views, ", when, c.views);
    if (c.code) {
        std::printf("refused 0x%08x: %s\n", c.code, c.message.c_str());
        EXPECT_TRUE(may_refuse);
        EXPECT_NE(c.message.find("focal length undetermined"), std::string::npos) << c.message;
        EXPECT_NE(c.message.find("tilted"), std::string::npos) << c.message;
    } else {
        std::printf("fx %.1f (%+.1f %%), RMS %.3f px\n", c.fx, 100 * (c.fx / truth - 1), c.rms);
        EXPECT_NEAR(c.fx, truth, 0.03 * truth);
    }
}

// Hands that tilt the board up to 8 and up to 15 degrees, three users each. A calibration when
// the picture is covered finds fx within 3 % of the lens's or is refused for views that do not
// tell it; the tips then ask for tilted boards, and once they run out the calibration finds it.
TEST(CameraCalibrator, FollowingTheTipsCalibrates) {
    const Camera camera = calibration_test::leftCamera();
    const calibration_test::Renderer renderer(camera);
    const double truth = camera.k(0, 0);
    for (const double most_tilt : {8.0, 15.0})
        for (const unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE("tilts up to " + std::to_string(most_tilt) + " degrees, seed " + std::to_string(seed));
            std::printf("tilts up to %.0f degrees, seed %u:\n", most_tilt, seed);
            const Outcome o = followTips(renderer, camera, seed, most_tilt);
            if (o.covered) check("picture covered", *o.covered, truth, true);
            check(o.tips_ran_out ? "tips ran out" : "tips never ran out", o.ended, truth, false);
            EXPECT_TRUE(o.tips_ran_out);
        }
}

}  // namespace
