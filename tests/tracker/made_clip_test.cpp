// The clip that the tracking figures are measured on (tests/support/made_clip.h): its length and
// rate, hard cuts only between shots, and the same frames from every run; the liveness clip's
// frames as windows of its photos.
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/fetched_data.h"
#include "support/made_clip.h"

namespace {

// Mean absolute difference of two frames shrunk to 32 x 18, in grey levels: small for a camera
// that moves a little, large at a cut.
double difference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat small_a, small_b, d;
    cv::resize(a, small_a, {32, 18}, 0, 0, cv::INTER_AREA);
    cv::resize(b, small_b, {32, 18}, 0, 0, cv::INTER_AREA);
    cv::absdiff(small_a, small_b, d);
    const cv::Scalar m = cv::mean(d);
    return (m[0] + m[1] + m[2]) / 3;
}

}  // namespace

TEST(MadeClip, PansAndZoomsWithinShotsCutsBetweenThemTheSameEveryRun) {
    VULTEX_FETCHED_DATA(demo, "VULTEX_GROUP_PHOTOS");
    const vultex_test::MadeClip clip(VULTEX_SHARED_DIR, demo);
    ASSERT_GE(clip.frames(), 300);
    ASSERT_EQ(vultex_test::MadeClip::kFps, 30);
    ASSERT_GE(clip.shots(), 8);
    const vultex_test::MadeClip again(VULTEX_SHARED_DIR, demo);
    for (int s = 0; s < clip.shots(); ++s) {
        const int first = clip.shotStart(s);
        const int last = s + 1 < clip.shots() ? clip.shotStart(s + 1) - 1 : clip.frames() - 1;
        ASSERT_LT(first + 10, last) << "shot " << s;
        const cv::Mat start = clip.frame(first), next = clip.frame(first + 1);
        ASSERT_EQ(start.size(), cv::Size(vultex_test::MadeClip::kWidth, vultex_test::MadeClip::kHeight));
        EXPECT_EQ(clip.shot(first), s);
        EXPECT_EQ(clip.shot(last), s);
        // The camera moves: the first and last frames of a shot differ, neighbours only a little.
        EXPECT_LT(difference(start, next), 8) << "frame " << first;
        EXPECT_GT(difference(start, clip.frame(last)), 2 * difference(start, next)) << "shot " << s;
        if (s > 0) {
            EXPECT_GT(difference(clip.frame(first - 1), start), 25) << "cut before frame " << first;
        }
        EXPECT_EQ(cv::norm(start, again.frame(first), cv::NORM_INF), 0) << "frame " << first;
    }
}

// Where a point of a shot's photo (as stored) lies on a frame: the photo warped by that mapping
// is the frame, up to the shrinking of large photos.
TEST(MadeClip, MapsItsPhotosOntoTheFrames) {
    VULTEX_FETCHED_DATA(demo, "VULTEX_GROUP_PHOTOS");
    const vultex_test::MadeClip clip(VULTEX_SHARED_DIR, demo);
    for (int s = 0; s < clip.shots(); ++s) {
        const std::string name = clip.photoName(s);
        const bool shared = name == "portrait.jpg" || name == "group_photo.jpg";
        const cv::Mat photo = cv::imread(shared ? std::string(VULTEX_SHARED_DIR) + "/data/photos/" + name
                                                : std::string(demo) + "/" + name);
        ASSERT_FALSE(photo.empty()) << name;
        const int k = clip.shotStart(s) + 5;
        cv::Mat mapped;
        const cv::Size size(vultex_test::MadeClip::kWidth, vultex_test::MadeClip::kHeight);
        cv::warpAffine(photo, mapped, clip.photoToFrame(k), size, cv::INTER_AREA, cv::BORDER_REPLICATE);
        EXPECT_LT(difference(mapped, clip.frame(k)), 3) << name;
    }
}

// The liveness clip copies its photos' own pixels (no scaling, no fill): every frame is the window
// of its photo that photoToFrame names, at whole pixels, the window tilting by at most two rows
// a frame and 80 rows over a shot.
TEST(MadeClip, LivenessClipShowsWindowsOfItsPhotosOwnPixels) {
    const vultex_test::MadeClip clip = vultex_test::MadeClip::liveness(VULTEX_SHARED_DIR);
    ASSERT_EQ(clip.shots(), 4);
    ASSERT_EQ(clip.frames(), 240);
    const char* names[] = {"liveness_image_T1.jpg", "liveness_image_F1.jpg", "liveness_image_F2.jpg",
                           "liveness_image_T1.jpg"};
    for (int s = 0; s < clip.shots(); ++s) {
        ASSERT_EQ(clip.photoName(s), names[s]);
        const cv::Mat photo = cv::imread(std::string(VULTEX_SHARED_DIR) + "/data/photos/" + names[s]);
        ASSERT_FALSE(photo.empty()) << names[s];
        const int first = clip.shotStart(s), last = first + 59;
        double previous_top = 0;
        for (int k = first; k <= last; ++k) {
            SCOPED_TRACE("frame " + std::to_string(k));
            ASSERT_EQ(clip.shot(k), s);
            const cv::Matx23d m = clip.photoToFrame(k);
            ASSERT_EQ(m(0, 0), 1.0);
            ASSERT_EQ(m(1, 1), 1.0);
            ASSERT_EQ(m(0, 1), 0.0);
            ASSERT_EQ(m(1, 0), 0.0);
            const double left = -m(0, 2), top = -m(1, 2);
            ASSERT_EQ(left, std::round(left));
            ASSERT_EQ(top, std::round(top));
            const cv::Rect window(static_cast<int>(left), static_cast<int>(top), vultex_test::MadeClip::kLivenessWidth,
                                  vultex_test::MadeClip::kLivenessHeight);
            ASSERT_EQ(window & cv::Rect({0, 0}, photo.size()), window);
            const cv::Mat frame = clip.frame(k);
            ASSERT_EQ(frame.size(), window.size());
            EXPECT_EQ(cv::norm(frame, photo(window), cv::NORM_INF), 0);
            if (k > first) {
                EXPECT_LE(std::abs(top - previous_top), 2);
            }
            if (k == last) {
                EXPECT_EQ(std::abs(top + clip.photoToFrame(first)(1, 2)), 80);
            }
            previous_top = top;
        }
    }
}
