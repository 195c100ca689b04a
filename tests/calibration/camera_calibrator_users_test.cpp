// Simulated users calibrating four lenses by hand (simulated_user.h), held against each lens's
// true focal lengths: users who follow the tips to the end (or until the board cannot be found
// where a tip shows it), who stop at views of their own choosing, and who follow the tips across
// the picture but never turn the board as they ask. Every calibration the calibrator accepts is
// within 3 % of the true fx and fy; every refusal names what to add, and comes where getTip still
// showed a tip.
//
// The seeds run are 1 to 6; VULTEX_CALIBRATION_SEEDS=FIRST-LAST runs others (the figures of
// seeds the test does not run are what tell whether its bounds hold beyond them).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "calibration/simulated_user.h"

namespace {

using calibration_test::Camera;

// A lens: the camera matrix, OpenCV's five distortion coefficients and the picture's size.
struct Lens {
    const char* name;
    Camera camera;
};

Camera withK1(Camera camera, double k1) {
    camera.d(0, 0) = k1;
    return camera;
}

std::vector<Lens> lenses() {
    const Camera left = calibration_test::leftCamera();
    return {
        {"opencv-doc's left lens", left},
        {"a stronger barrel (k1 -0.42)", withK1(left, -0.42)},
        {"a wide lens at 1280 x 720", {{1280, 720}, {600, 0, 640, 0, 600, 360, 0, 0, 1}, {-0.28, 0, 0, 0, 0}}},
        {"fx 300 at 640 x 480", {{640, 480}, {300, 0, 318, 0, 300, 243, 0, 0, 1}, {-0.2, 0.03, 0, 0, 0}}},
    };
}

// The seeds to run: VULTEX_CALIBRATION_SEEDS as FIRST-LAST, else 1 to 6.
std::vector<unsigned> seeds() {
    unsigned first = 1, last = 6;
    const char* range = std::getenv("VULTEX_CALIBRATION_SEEDS");
    if (range && (std::sscanf(range, "%u-%u", &first, &last) != 2 || last < first)) first = 1, last = 6;
    std::vector<unsigned> all;
    for (unsigned seed = first; seed <= last; ++seed) all.push_back(seed);
    return all;
}

// Two views, drawn from the seed, after which the user stops to calibrate.
std::set<int> stopsFor(unsigned seed) {
    std::mt19937 random(seed + 1000);
    std::uniform_int_distribution<int> view(4, 36);
    return {view(random), view(random)};
}

// The figures of a table: calibrations accepted, refused, and the largest error of an accepted
// focal length.
struct Figures {
    int accepted = 0, refused = 0, tips_ran_out = 0, gave_up = 0;
    double worst = 0;

    void add(const calibration_test::Answer& a, const Camera& camera) {
        if (a.code) {
            ++refused;
            return;
        }
        ++accepted;
        worst = std::max({worst, std::abs(a.fx / camera.k(0, 0) - 1), std::abs(a.fy / camera.k(1, 1) - 1)});
    }

    void add(const Figures& other) {
        accepted += other.accepted;
        refused += other.refused;
        tips_ran_out += other.tips_ran_out;
        gave_up += other.gave_up;
        worst = std::max(worst, other.worst);
    }
};

TEST(CameraCalibratorUsersLong, AcceptedCalibrationsAreRightAndRefusalsNameWhatToAdd) {
    Figures all;
    for (const Lens& lens : lenses()) {
        const calibration_test::Renderer renderer(lens.camera);
        for (const double shake : {8.0, 15.0})
            for (const bool follows_turns : {true, false}) {
                Figures figures;
                for (const unsigned seed : seeds()) {
                    const std::string what = std::string(lens.name) + ", hand shake " + std::to_string(int(shake)) +
                                             " degrees, " + (follows_turns ? "follows" : "does not turn") + ", seed " +
                                             std::to_string(seed);
                    SCOPED_TRACE(what);
                    std::printf("%s:\n", what.c_str());
                    calibration_test::UserPlan plan;
                    plan.seed = seed;
                    plan.most_tilt = shake;
                    // As far as opencv-doc's user holds it from its camera, in shares of the picture.
                    plan.distance = 26 * lens.camera.k(0, 0) / 535.9 * 640 / lens.camera.size.width;
                    plan.follows_turns = follows_turns;
                    plan.most_views = follows_turns ? 60 : 16;
                    plan.stops = stopsFor(seed);
                    const calibration_test::UserRun run = calibration_test::runUser(renderer, lens.camera, plan);
                    for (const calibration_test::Answer& a : run.answers) {
                        calibration_test::checkAnswer(a, lens.camera);
                        figures.add(a, lens.camera);
                    }
                    figures.tips_ran_out += run.tips_ran_out;
                    figures.gave_up += run.gave_up;
                    if (follows_turns) {
                        EXPECT_TRUE(run.tips_ran_out || run.gave_up);
                    }
                }
                std::printf("== %s, hand shake %.0f, %s: %d accepted (worst %.1f %%), %d refused; tips ran out "
                            "%d times, the board not found where a tip showed it %d times\n",
                            lens.name, shake, follows_turns ? "follows" : "does not turn", figures.accepted,
                            100 * figures.worst, figures.refused, figures.tips_ran_out, figures.gave_up);
                all.add(figures);
            }
    }
    std::printf("== all: %d accepted (worst %.1f %%), %d refused; tips ran out %d times, the board not found where a "
                "tip showed it %d times\n",
                all.accepted, 100 * all.worst, all.refused, all.tips_ran_out, all.gave_up);
}

}  // namespace
