// Active liveness on the turning-face video, one block call per frame with the script's
// "happy" score: the eye-openness precondition, a passed sequence, a wrong turn, no blink.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "captured_video.h"
#include "data/context/v2/context.h"
#include "estimators/attributes_estimator.h"
#include "estimators/estimator_factories.h"
#include "liveness/active_liveness_estimator.h"

namespace {

using liveness_test::CapturedVideo;
using murn::vultex::ActiveLivenessEstimator;
using qel::data::context::v2::Context;
using vultex_test::TurningFaceVideo;
using Result = ActiveLivenessEstimator::ActiveLivenessResult;

// The installed configuration with a custom order and a frame limit.
ActiveLivenessEstimator estimator(const std::vector<int>& order, int max_frames_wait) {
    const CapturedVideo& video = CapturedVideo::shared();
    // The installed file supplies the thresholds, and the keys set below replace only what the
    // test has to control. The custom order takes the place of a random draw, so the checks can be
    // lined up with known events in the video.
    Context c = ActiveLivenessEstimator::contextFromIni(video.tree().confPath("active_liveness.xml"), 0, nullptr, nullptr);
    c["sdk_path"] = video.tree().path().string();
    c["base_angle"] = 0;
    c["custom_order"] = true;
    c["liveness_order"] = order;
    c["max_frames_wait"] = max_frames_wait;
    return ActiveLivenessEstimator(c);
}

// Frame k must have a captured sample, because the rebuilt one is dereferenced without a check;
// callers skip the other frames first.
Result stepFrame(ActiveLivenessEstimator& block, int k) {
    Context context = Context::createObject();
    context["raw_sample"] = *CapturedVideo::shared().rebuilt(k);
    context["happy"] = TurningFaceVideo::truth(k).happy;
    block.process(context);
    return context.at("active_liveness_result").get<Result>();
}

// Returns the frame count when nothing was captured. A loop starting there does not run, and the
// caller's -1 markers then fail its closing expectations.
int firstSample() {
    for (int k = 0; k < TurningFaceVideo::kFrames; ++k)
        if (CapturedVideo::shared().captured(k)) return k;
    return TurningFaceVideo::kFrames;
}

// Checks the input that the blink tests depend on: if the scores did not move by more than the
// threshold, a blink failure there would say nothing about the counter.
TEST(ActiveLivenessVideo, EachClosingMovesTheEyeScoresByMoreThanTheThreshold) {
    const CapturedVideo& video = CapturedVideo::shared();
    ASSERT_TRUE(video.loaded());
    const auto eyes = murn::vultex::createFaceAttributesEstimator(
        video.tree().confPath("eyes_openness_v2_estimator.xml").c_str(), 0, nullptr, nullptr);
    // The cast is unchecked and holds only while this configuration file makes the factory build a
    // FaceAttributesEstimator. The reference is valid as long as eyes owns the object.
    auto& attributes = static_cast<murn::vultex::FaceAttributesEstimator&>(*eyes);
    const auto mean = [&](int k) {
        const auto& sample = video.captured(k);
        // A fatal ASSERT cannot be used in a lambda that returns a value, so a missing sample is
        // recorded here and -1 is returned.
        EXPECT_TRUE(sample) << "frame " << k;
        if (!sample) return -1.f;
        std::int32_t lv = 0, rv = 0;
        float l = 0, r = 0;
        void* exception = nullptr;
        attributes.estimateEyesOpenness(&*sample, &lv, &rv, &l, &r, &exception);
        EXPECT_EQ(exception, nullptr);
        std::printf("frame %d: eye scores %.2f %.2f\n", k, l, r);
        return (l + r) / 2;
    };
    for (int b : TurningFaceVideo::kBlinkStarts) {
        // The frames just before and just after the blink serve as the open scores on either side.
        const float open = mean(b - 1), reopened = mean(b + TurningFaceVideo::kBlinkFrames);
        std::vector<float> shut;  // the means of the frames with the eyes shut
        for (int k = b; k < b + TurningFaceVideo::kBlinkFrames; ++k)
            if (TurningFaceVideo::truth(k).closure >= 5 / 6.0) shut.push_back(mean(k));
        // Stops before min_element, which must not be dereferenced on an empty list, and makes
        // sure that the closure limit picked the three shut frames.
        ASSERT_EQ(shut.size(), 3u);
        const float lowest = *std::min_element(shut.begin(), shut.end());
        for (const float closed : shut) {
            EXPECT_GT(open - closed, 0.3f) << "blink at " << b;
            EXPECT_GT(reopened - closed, 0.3f) << "blink at " << b;
            // A larger rise among the shut frames would look like an opening, and the next fall
            // could then be counted as an extra blink.
            EXPECT_LE(closed - lowest, 0.3f) << "blink at " << b << ": a reopening seen while shut";
        }
    }
}

// Walks the video once, with the four -1 markers serving as the phase: each is set on the frame
// that ends its phase, and the first one still unset decides what the next result must look like.
TEST(ActiveLivenessVideo, BlinkTurnLeftAndSmilePassInOrder) {
    ASSERT_TRUE(CapturedVideo::shared().loaded());
    ActiveLivenessEstimator block = estimator({2, 6, 1}, 100);
    const int third_closing = TurningFaceVideo::kBlinkStarts[2];
    int blink_passed = -1, turn_passed = -1, aligned_again = -1, done = -1;
    float last_progress = 0, yaw_at_pass = 0;
    for (int k = firstSample(); k < TurningFaceVideo::kFrames; ++k) {
        if (!CapturedVideo::shared().captured(k)) continue;
        const Result r = stepFrame(block, k);
        const double yaw = TurningFaceVideo::truth(k).yaw;
        if (blink_passed < 0) {
            if (r.verdict == 1) {
                EXPECT_EQ(r.check, 2);
                blink_passed = k;
                // Progress starts again with each check, so the rising comparison has to start
                // from 0 too.
                last_progress = 0;
                continue;
            }
            ASSERT_EQ(r.verdict, 4) << "frame " << k;
            ASSERT_EQ(r.check, 2);
            EXPECT_GE(r.progress, last_progress);
            last_progress = r.progress;
        } else if (turn_passed < 0) {
            if (r.verdict == 1) {
                EXPECT_EQ(r.check, 6);
                turn_passed = k;
                yaw_at_pass = static_cast<float>(yaw);
                last_progress = 0;
                continue;
            }
            ASSERT_EQ(r.verdict, 4) << "frame " << k;
            ASSERT_EQ(r.check, 6);
            EXPECT_GE(r.progress, last_progress) << "frame " << k;  // rising with the yaw
            last_progress = r.progress;
        } else if (aligned_again < 0) {
            if (r.verdict == 3) {
                // While waiting, the block already reports the next check, smile, although it has
                // not started.
                EXPECT_EQ(r.check, 1);
                EXPECT_GT(std::abs(yaw), 10) << "frame " << k;
                continue;
            }
            // The first frame that is no longer waiting must also be evaluated at once, hence
            // verdict 4 on this same frame.
            aligned_again = k;
            EXPECT_LE(std::abs(yaw), 10);
            EXPECT_EQ(r.verdict, 4);
        } else if (done < 0) {
            if (r.verdict == 0) {
                EXPECT_EQ(r.check, 1);
                EXPECT_EQ(r.progress, 1.f);
                done = k;
                continue;
            }
            ASSERT_EQ(r.verdict, 4) << "frame " << k;
        } else {
            EXPECT_EQ(r.verdict, 0);
            EXPECT_EQ(r.check, 0);
            EXPECT_EQ(r.progress, 1.f);
        }
    }
    std::printf("blink passed at %d, turn at %d (yaw %.1f), aligned at %d, sequence at %d\n", blink_passed,
                turn_passed, yaw_at_pass, aligned_again, done);
    // A phase that was not reached leaves its marker at -1, which fails these lower bounds even
    // though the loop itself raised no error.
    EXPECT_GE(blink_passed, third_closing);
    EXPECT_LT(blink_passed, third_closing + 6);  // on the third blink's closing
    EXPECT_NEAR(yaw_at_pass, 40, 3);
    EXPECT_GE(done, TurningFaceVideo::kSmileFrames[0]);
    EXPECT_LT(done, TurningFaceVideo::kSmileFrames[1]);
}

// Runs the turn-left check over the part of the video where the face goes right: progress must
// stay at 0 until the failure, and the failure must last.
TEST(ActiveLivenessVideo, ARightTurnFailsTurnLeft) {
    ASSERT_TRUE(CapturedVideo::shared().loaded());
    ActiveLivenessEstimator block = estimator({6}, 100);
    int failed = -1;
    // The face has to look ahead at this start, since the first result is expected to be running
    // and not waiting.
    for (int k = 175; k < TurningFaceVideo::kFrames; ++k) {
        if (!CapturedVideo::shared().captured(k)) continue;
        const Result r = stepFrame(block, k);
        if (failed >= 0) {
            EXPECT_EQ(r.verdict, 2);
            EXPECT_EQ(r.check, 0);
            continue;
        }
        if (r.verdict == 2) {
            EXPECT_EQ(r.check, 6);
            failed = k;
            continue;
        }
        ASSERT_EQ(r.verdict, 4) << "frame " << k;
        EXPECT_EQ(r.progress, 0.f);
    }
    ASSERT_GE(failed, 0);
    EXPECT_LT(TurningFaceVideo::truth(failed).yaw, -40);  // more than twice the reject angle the wrong way
    // The frame before must still be near the 40-degree limit, with half a degree to spare, so a
    // failure that came late would be noticed.
    EXPECT_GE(TurningFaceVideo::truth(failed - 1).yaw, -40.5);
}

// Counts calls instead of video frames, because frames without a sample never reach the block.
// With a limit of 60, calls 1 to 59 run, call 60 fails, and three more must repeat the failure.
TEST(ActiveLivenessVideo, NoBlinkFailsAtTheFrameLimit) {
    ASSERT_TRUE(CapturedVideo::shared().loaded());
    const int limit = 60;
    ActiveLivenessEstimator block = estimator({2}, limit);
    int calls = 0;
    for (int k = 100; k < TurningFaceVideo::kFrames && calls < limit + 3; ++k) {
        if (!CapturedVideo::shared().captured(k)) continue;
        ++calls;
        const Result r = stepFrame(block, k);
        if (calls < limit) {
            ASSERT_EQ(r.verdict, 4) << "call " << calls;
            EXPECT_EQ(r.progress, 0.f);
        } else {
            EXPECT_EQ(r.verdict, 2) << "call " << calls;
            EXPECT_EQ(r.check, 0);
        }
    }
    // Guards against the video running out early, in which case the calls past the limit would not
    // have been tested.
    EXPECT_EQ(calls, limit + 3);
}

}  // namespace
