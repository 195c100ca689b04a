#include "tracker/legacy/lost_face_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "tracker/planar_transform.h"

using namespace libkoratracker;
namespace fc = facetrackerscommon;

namespace {

constexpr double kTicksPerSecond = 1000.0;
constexpr std::int64_t kFrameTicks = 40;

const cv::Mat kRedFrame(200, 200, CV_8UC3, cv::Scalar(0, 0, 255));
const cv::Mat kGreyFrame(200, 200, CV_8UC3, cv::Scalar(90, 90, 90));

// Settings, head state, the frame of check n (red first, then grey) and the head side.
struct Scenario {
    TrackerParams params;
    std::function<void(FaceHead&)> prepare;        // none: a new head
    std::function<const cv::Mat&(int)> frame;      // none: red, then grey
    int side = 80;
};

// The check (1-based) at which the head is lost, 0 when it survives `checks` checks.
int lostAt(const Scenario& run, int checks) {
    std::vector<FaceHead> heads{FaceHead(1, fc::rectToTransform(cv::Rect(50, 50, run.side, run.side)))};
    if (run.prepare) run.prepare(heads[0]);
    cv::RNG rng(5);
    for (int n = 0; n < checks; ++n) {
        const cv::Mat& frame = run.frame ? run.frame(n) : (n == 0 ? kRedFrame : kGreyFrame);
        checkLostFaces(heads, run.params, frame, 100000 + n * kFrameTicks, kTicksPerSecond, rng);
        if (heads.empty()) return n + 1;
    }
    return 0;
}

TrackerParams with(const std::function<void(TrackerParams&)>& change) {
    TrackerParams p;
    change(p);
    return p;
}

}  // namespace

TEST(LostFaceCheck, LosesSmallLongOccludedAndChangedHeads) {
    const auto occluded = [](int frames, double since) {
        return [=](FaceHead& h) {
            h.occludedFrames = frames;
            h.occlusionStart = since;
        };
    };
    // The comparator fails where the head's two colours are gone.
    const auto comparatorFrames = [](std::vector<int> learnedFrames) {
        return [learnedFrames](int n) -> const cv::Mat& {
            static const cv::Mat twoColours = [] {
                cv::Mat image = kGreyFrame.clone();
                image(cv::Rect(50, 50, 80, 40)).setTo(cv::Scalar(0, 0, 255));
                image(cv::Rect(50, 90, 80, 40)).setTo(cv::Scalar(255, 0, 0));
                return image;
            }();
            for (int m : learnedFrames)
                if (m == n) return twoColours;
            return kGreyFrame;
        };
    };
    const TrackerParams comparator = with([](TrackerParams& p) { p.lostCheckMethod = 1; });
    struct Case {
        const char* name;
        Scenario run;
        int checks, lostAt;
    };
    const Case cases[] = {
        {"24 pixels with minHeadSize 25", {TrackerParams(), {}, {}, 24}, 1, 1},
        {"25 pixels", {TrackerParams(), {}, {}, 25}, 1, 0},
        {"offline, 10 occluded frames", {with([](TrackerParams& p) { p.offlineWork = true; }), occluded(10, 0), {}, 80}, 1, 0},
        {"offline, 11 occluded frames", {with([](TrackerParams& p) { p.offlineWork = true; }), occluded(11, 0), {}, 80}, 1, 1},
        // Now is 100 s: occluded since 98.1 s stays, since 97.9 s is lost.
        {"occluded 1.9 s", {TrackerParams(), occluded(1, 98.1), {}, 80}, 1, 0},
        {"occluded 2.1 s", {TrackerParams(), occluded(1, 97.9), {}, 80}, 1, 1},
        // Histogram, frame mode: the first check passes, the 11th failure in a row loses.
        {"histogram, offline", {with([](TrackerParams& p) { p.offlineWork = true; }), {}, {}, 80}, 20, 12},
        // Histogram, time mode: failing for more than 1 s (25 frames of 40 ms) since the pass.
        {"histogram, time", {TrackerParams(), {}, {}, 80}, 40, 27},
        // Face comparator: learned on the first check, the third failure in a row loses.
        {"comparator", {comparator, {}, comparatorFrames({0}), 80}, 10, 4},
        {"comparator, a pass between", {comparator, {}, comparatorFrames({0, 3}), 80}, 10, 7},
        {"no appearance test", {with([](TrackerParams& p) { p.lostCheckMethod = 2; }), {}, {}, 80}, 40, 0},
        {"keepHeads", {with([](TrackerParams& p) { p.keepHeads = true; }), {}, {}, 10}, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lostAt(c.run, c.checks), c.lostAt);
    }
}

TEST(LostFaceCheck, UnknownMethodFailsAtTheFirstVisibleHeadAndErasesNothing) {
    std::vector<FaceHead> heads{FaceHead(1, fc::rectToTransform({0, 0, 10, 10})),
                                FaceHead(2, fc::rectToTransform({50, 50, 80, 80}))};
    cv::RNG rng;
    EXPECT_THROW(checkLostFaces(heads, with([](TrackerParams& p) { p.lostCheckMethod = 3; }), kGreyFrame, 0, 1000, rng),
                 std::runtime_error);
    EXPECT_EQ(heads.size(), 2u);
    heads.pop_back();
    checkLostFaces(heads, with([](TrackerParams& p) { p.lostCheckMethod = 3; }), kGreyFrame, 0, 1000, rng);
    EXPECT_TRUE(heads.empty());
}
