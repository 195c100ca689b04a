// The tracked-sample liveness estimator on the turning-face video: through the C functions on
// the samples as captured (blinks make the face live), and on the turning part rebuilt with the
// script's angles (a turning picture is found flat).
#include <gtest/gtest.h>

#include "api_base/frame.h"
#include "captured_video.h"
#include "liveness/liveness_estimator.h"
#include "support/project_conf.h"
#include "vultex/vultex.h"

namespace {

using liveness_test::CapturedVideo;
using vultex_test::TurningFaceVideo;

// Turns the exception of a C call into its code, 0 when there was none. It also destroys the
// exception, so the code is read first and the handle must not be used afterwards.
std::uint32_t codeOf(void* exception) {
    if (!exception) return 0;
    const auto code = static_cast<std::uint32_t>(VULTEX_FN(apiException_code)(exception));
    VULTEX_FN(apiObject_destructor)(exception);
    return code;
}

TEST(TrackedLivenessVideo, BlinksOfTheCapturedFaceMakeItLive) {
    const CapturedVideo& video = CapturedVideo::shared();
    ASSERT_TRUE(video.loaded());
    int first_sample = -1;
    // Finds the first frame with a captured face, looking only at frames before the first blink.
    // If there is none the value stays -1 and the next assertion stops the test.
    for (int k = 0; k < TurningFaceVideo::kBlinkStarts[0] && first_sample < 0; ++k)
        if (video.captured(k)) first_sample = k;
    ASSERT_GE(first_sample, 0);
    ASSERT_LT(first_sample, 25);

    void* exception = nullptr;
    // Any configuration folder will do: nothing is read under the service's root here.
    void* service = VULTEX_FN(VultexService_constructor2)(test_support::kProjectConfFolder, nullptr,
                                                          nullptr, &exception);
    void* estimator = VULTEX_FN(VultexService_createLivenessEstimator)(service, &exception);
    ASSERT_NE(estimator, nullptr);
    // One past the first blink's last frame, hence the "- 1" where that last frame is meant.
    const int blink_end = TurningFaceVideo::kBlinkStarts[0] + TurningFaceVideo::kBlinkFrames;
    int live_from = -1, added = 0;
    // Stops where the second blink starts, so a live verdict here can come from the first blink
    // alone.
    for (int k = 0; k < TurningFaceVideo::kBlinkStarts[1]; ++k) {
        const auto& sample = video.captured(k);
        if (!sample) continue;
        // The shared video is read-only and the handle is made from a non-const pointer, so each
        // round passes its own copy.
        murn::vultex::RawSample copy = *sample;
        VULTEX_FN(LivenessEstimator_addSample)(estimator, murn::vultex::toHandle(&copy), &exception);
        ASSERT_EQ(codeOf(exception), 0u) << "frame " << k;
        ++added;
        const std::int32_t verdict = VULTEX_FN(LivenessEstimator_estimateLiveness)(estimator, &exception);
        ASSERT_EQ(codeOf(exception), 0u);
        // Before the blink the verdict must be 0, and from the blink's last frame on it must be 1.
        // Inside the blink either is allowed, as the exact frame of the change is not fixed.
        if (k < TurningFaceVideo::kBlinkStarts[0]) {
            EXPECT_EQ(verdict, 0) << "frame " << k;
        }
        if (k >= blink_end - 1) {
            EXPECT_EQ(verdict, 1) << "frame " << k;
        }
        if (verdict == 1 && live_from < 0) live_from = k;
        // Once live, the verdict may not fall back, not even on the remaining frames of the blink.
        if (live_from >= 0) {
            EXPECT_EQ(verdict, 1) << "frame " << k;
        }
    }
    // Equality means there was no gap: after the first captured frame, each frame up to the second
    // blink gave a sample.
    EXPECT_EQ(added, TurningFaceVideo::kBlinkStarts[1] - first_sample);  // shut eyes included
    std::printf("captured from frame %d; live from frame %d (first blink %d..%d)\n", first_sample, live_from,
                TurningFaceVideo::kBlinkStarts[0], blink_end - 1);
    // A later sample of another track.
    const auto& later = *video.captured(TurningFaceVideo::kBlinkStarts[1] + 20);
    bool low = false;
    murn::vultex::RawSample other = murn::vultex::RawSample::create(later.image(), later.keypoints(), later.rrect(),
                                                                    later.id() + 1, 0, low, {}, 0, 0, 0, 1, 1);
    VULTEX_FN(LivenessEstimator_addSample)(estimator, murn::vultex::toHandle(&other), &exception);
    EXPECT_EQ(codeOf(exception), 0x97eeaf63u);
    // The refused sample must leave the estimator as it was: the verdict is still live.
    EXPECT_EQ(VULTEX_FN(LivenessEstimator_estimateLiveness)(estimator, &exception), 1);
    VULTEX_FN(apiObject_destructor)(estimator);
    VULTEX_FN(apiObject_destructor)(service);
}

TEST(TrackedLivenessVideo, ATurningPictureIsFlat) {
    const CapturedVideo& video = CapturedVideo::shared();
    ASSERT_TRUE(video.loaded());
    murn::vultex::LivenessEstimator estimator;
    int decided_at = -1, rebuilt = 0;
    // Starts after the third blink has ended, so that the samples hold only the turning of the
    // head.
    for (int k = TurningFaceVideo::kBlinkStarts[2] + TurningFaceVideo::kBlinkFrames; k < TurningFaceVideo::kFrames; ++k) {
        const auto sample = video.rebuilt(k);
        if (!sample) continue;
        ++rebuilt;
        estimator.addSample(*sample);
        // With no eye event counted, blinks cannot have made the verdict, and what follows tests
        // the head motion alone.
        ASSERT_EQ(estimator.eyeMotion().eventsCount(), 0) << "frame " << k;
        const auto verdict = estimator.estimateLiveness();
        // Remembers the first frame with any decision. From that frame on each verdict must be
        // FAKE, so a first decision of REAL fails as well.
        if (decided_at < 0 && verdict != murn::vultex::LivenessEstimator::NOT_ENOUGH_DATA) decided_at = k;
        if (decided_at >= 0) {
            EXPECT_EQ(verdict, murn::vultex::LivenessEstimator::FAKE) << "frame " << k;
        }
    }
    // Guards against a pass on too little material, since frames that could not be rebuilt are
    // skipped silently.
    EXPECT_GT(rebuilt, 120);
    ASSERT_GE(decided_at, 0);
    // Decided on the first frame whose pose widens the held yaw below -10 degrees.
    EXPECT_LT(TurningFaceVideo::truth(decided_at).yaw, -10);
    // With the yaw falling, the check above fails if the decision comes too early, and this one
    // fails if it comes even one frame late.
    EXPECT_GE(TurningFaceVideo::truth(decided_at - 1).yaw, -10);
    // The errors are printed for information as ratios to the 3D error; no bound is checked.
    const auto v = estimator.headMotion().lastVerdict();
    std::printf("FAKE at frame %d: error_3d %.4f, surface/3d %.2f, plane/3d %.2f\n", decided_at, v.error_3d,
                v.error_surface / v.error_3d, v.error_plane / v.error_3d);
}

}  // namespace
