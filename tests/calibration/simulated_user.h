#pragma once
// A user calibrating a camera by hand: views of a 9 x 6 chessboard rendered through a known
// lens, each held where the calibrator's last tip shows it, as a hand holds it (tilted a few
// degrees any way and rolled). The user follows the tips, or follows them only while they ask
// for another part of the picture and then keeps the board facing the camera, and may stop at any
// view; at the views asked for, the run records what getTip and calibrate answer there.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>

#include "calibration/calibration_test_support.h"
#include "calibration/camera_calibrator.h"
#include "support/reported_error.h"
#include "support/template_streams.h"

namespace calibration_test {

inline const cv::Size kUserBoard(9, 6);

inline cv::Vec3d rodrigues(const cv::Matx33d& r) {
    cv::Vec3d v;
    cv::Rodrigues(r, v);
    return v;
}

inline cv::Matx33d rotation(const cv::Vec3d& v) {
    cv::Matx33d r;
    cv::Rodrigues(v, r);
    return r;
}

// Where a user holding the board by hand puts it.
class Hand {
public:
    // The board held `distance` pattern units from the camera.
    Hand(const Camera& camera, unsigned seed, double most_tilt, double distance)
        : camera_(camera), random_(seed), most_tilt_(most_tilt), distance_(distance) {}

    // The turn of the board for a tip: facing the camera when `facing` (a tip that shows the
    // board only moved, or one the user ignores), else the turn the tip's outline shows; then
    // tilted and rolled by the hand.
    cv::Vec3d turnFor(const std::vector<cv::Point2f>& tip, bool facing) {
        const cv::Matx33d held = facing ? cv::Matx33d::eye() : shownTurn(tip);
        std::uniform_real_distribution<double> unit(0, 1);
        const double shake = most_tilt_ * unit(random_), axis = 2 * CV_PI * unit(random_);
        const double roll = (20 * unit(random_) - 10) * CV_PI / 180;
        return rodrigues(rotation(tilt(shake, std::cos(axis), std::sin(axis))) * rotation({0, 0, roll}) * held);
    }

    // The board's centre distance_ away on the line of sight through the centre of
    // `points`, slid toward the picture as far as the whole board needs to be seen.
    cv::Vec3d centreFor(const std::vector<cv::Point2f>& points, const cv::Vec3d& turn) const {
        cv::Point2f mean(0, 0);
        for (const cv::Point2f& p : points) mean += p;
        mean *= 1.0f / static_cast<float>(points.size());
        std::vector<cv::Point2f> ray;
        cv::undistortPoints(std::vector<cv::Point2f>{mean}, ray, camera_.k, camera_.d);
        cv::Vec3d centre(ray[0].x * distance_, ray[0].y * distance_, distance_);
        for (int step = 0; step < 20; ++step) {
            const cv::Vec2d overshoot = outside(turn, centre);
            if (overshoot == cv::Vec2d()) break;
            centre[0] -= (overshoot[0] + std::copysign(0.5, overshoot[0])) * distance_ / camera_.k(0, 0);
            centre[1] -= (overshoot[1] + std::copysign(0.5, overshoot[1])) * distance_ / camera_.k(1, 1);
        }
        return centre;
    }

private:
    // The rotation of the board that `points` show as a user reads their outline: by the
    // pinhole camera without its distortion.
    cv::Matx33d shownTurn(const std::vector<cv::Point2f>& points) const {
        std::vector<cv::Point2f> flat;
        for (const cv::Point3f& p : patternPlane(Pattern::kChessboard, kUserBoard)) flat.emplace_back(p.x, p.y);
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
        const cv::Vec3d middle((kUserBoard.width - 1) / 2.0, (kUserBoard.height - 1) / 2.0, 0);
        std::vector<cv::Point3f> outline;
        for (const cv::Point2d corner : {cv::Point2d(-1.5, -1.5), cv::Point2d(kUserBoard.width + 0.5, -1.5),
                                         cv::Point2d(-1.5, kUserBoard.height + 0.5),
                                         cv::Point2d(kUserBoard.width + 0.5, kUserBoard.height + 0.5)}) {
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
    double most_tilt_, distance_;
};

// What the calibrator answered at a view: getTip's count, and calibrate's result as saved or
// its refusal.
struct Answer {
    int views = 0;
    std::int32_t tip_count = 0;
    float rms = 0, fx = 0, fy = 0;
    std::uint32_t code = 0;
    std::string message;
};

inline Answer answerAt(murn::vultex::CameraCalibrator& c, int views, std::int32_t tip_count) {
    Answer answer;
    answer.views = views;
    answer.tip_count = tip_count;
    void* exception = nullptr;
    answer.rms = c.calibrate(3, &exception);
    answer.code = vultex_test::takeCode(exception, &answer.message);
    if (answer.code) return answer;
    test_support::RecordingStream out;
    c.saveCameraParameters(out, &exception);
    EXPECT_EQ(vultex_test::takeCode(exception), 0u);
    const test_support::Bytes form = out.bytes();
    std::memcpy(&answer.fx, form.data() + 28, sizeof answer.fx);
    std::memcpy(&answer.fy, form.data() + 44, sizeof answer.fy);
    return answer;
}

// Prints an answer and holds it against the lens: a calibration within 3 % of the true fx and
// fy, or a refusal that names what to add, given where getTip still showed something to do.
inline void checkAnswer(const Answer& a, const Camera& camera) {
    SCOPED_TRACE("after " + std::to_string(a.views) + " views");
    std::printf("  %d views, tip of %d points: ", a.views, a.tip_count);
    if (a.code) {
        std::printf("refused 0x%08x: %s\n", a.code, a.message.c_str());
        EXPECT_NE(a.message.find("add "), std::string::npos) << a.message;
        EXPECT_NE(a.tip_count, 0) << "getTip had nothing more to ask for, then calibrate refused";
        return;
    }
    const double fx = a.fx / camera.k(0, 0) - 1, fy = a.fy / camera.k(1, 1) - 1;
    std::printf("fx %+.1f %%, fy %+.1f %%, RMS %.3f px\n", 100 * fx, 100 * fy, a.rms);
    EXPECT_LT(std::abs(fx), 0.03) << "fx " << a.fx << " for " << camera.k(0, 0);
    EXPECT_LT(std::abs(fy), 0.03) << "fy " << a.fy << " for " << camera.k(1, 1);
}

// Whether `tip` is `last` moved, its outline unchanged.
inline bool movedOnly(const std::vector<cv::Point2f>& tip, const std::vector<cv::Point2f>& last) {
    const cv::Point2f shift = tip[0] - last[0];
    for (std::size_t i = 0; i < tip.size(); ++i)
        if (cv::norm(tip[i] - last[i] - shift) > 0.01) return false;
    return true;
}

inline std::vector<cv::Point2f> pointsOf(const std::vector<float>& xy) {
    std::vector<cv::Point2f> points;
    for (std::size_t i = 0; i + 1 < xy.size(); i += 2) points.emplace_back(xy[i], xy[i + 1]);
    return points;
}

// A user's run: the answers at the views asked for, at the first tip that asks for a turn of
// the board, and at the end (when the tips ran out, or after `most_views`).
struct UserRun {
    std::vector<Answer> answers;
    bool tips_ran_out = false, gave_up = false;
};

struct UserPlan {
    unsigned seed = 1;
    double most_tilt = 8;       // degrees of hand shake
    double distance = 26;       // pattern units from the camera
    bool follows_turns = true;  // false: keeps the board facing the camera whatever the tips show
    int most_views = 60;
    std::set<int> stops;  // views after which the user also asks for a calibration
};

// Views held for one tip on which the board is not found before the user gives up.
constexpr int kMostMisses = 4;

inline UserRun runUser(const Renderer& renderer, const Camera& camera, const UserPlan& plan) {
    Hand hand(camera, plan.seed, plan.most_tilt, plan.distance);
    murn::vultex::CameraCalibrator c;
    void* exception = nullptr;
    c.initCalibration(camera.size.width, camera.size.height, 0, kUserBoard.width, kUserBoard.height, 0, 0, 0, 0,
                      &exception);
    EXPECT_EQ(vultex_test::takeCode(exception), 0u);
    UserRun run;
    std::vector<float> xy(2 * static_cast<std::size_t>(kUserBoard.area()));
    // The first view faces the camera at the picture's centre.
    std::vector<cv::Point2f> tip{cv::Point2f(camera.size.width / 2.0f, camera.size.height / 2.0f)};
    bool moved = true, turn_asked = false;
    std::int32_t tip_count = 0;
    int views = 0, accepted = 0, misses = 0;
    while (views < plan.most_views) {
        const cv::Vec3d turn = hand.turnFor(tip, moved || !plan.follows_turns);
        const cv::Mat view = renderer.render(Pattern::kChessboard, kUserBoard, turn, hand.centreFor(tip, turn));
        ++views;
        std::int32_t found = 0, taken = 0;
        c.addImage({view.data, view.cols, view.rows, 0, false, -1, -1, -1, -1}, &found, &taken, xy.data(),
                   &exception);
        EXPECT_EQ(vultex_test::takeCode(exception), 0u);
        accepted += taken;
        if (!found && ++misses == kMostMisses) {  // the tip cannot be followed: the user stops
            run.gave_up = true;
            break;
        }
        if (!found) continue;                          // held again, as the hand moves
        misses = 0;
        const std::vector<cv::Point2f> last = pointsOf(xy);
        tip_count = c.getTip(xy.data(), &exception);
        EXPECT_EQ(vultex_test::takeCode(exception), 0u);
        if (tip_count == 0 && accepted > 0) {
            run.tips_ran_out = true;
            break;
        }
        tip = pointsOf(xy);
        moved = movedOnly(tip, last);
        const bool first_turn = !moved && !turn_asked;
        turn_asked |= !moved;
        if (first_turn || plan.stops.count(views)) run.answers.push_back(answerAt(c, views, tip_count));
    }
    run.answers.push_back(answerAt(c, views, tip_count));
    return run;
}

}  // namespace calibration_test
