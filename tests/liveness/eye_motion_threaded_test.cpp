// The eye-motion detector gives the same scores and events on every OpenCV thread count.
#include <gtest/gtest.h>

#include "liveness/eye_motion_detector.h"
#include "liveness_test_support.h"

namespace {

using qel::EyeMotionDetector;
using namespace liveness_test;

TEST(EyeMotionDetectorThreaded, TheSameScoresOnEveryThreadCount) {
    const cv::Mat base = texture(4);
    // Both eyes lie inside the 80 x 14 band that the odd frames blur, and the landmarks stay fixed
    // while the picture drifts beneath them.
    const auto keypoints = fdaAroundEyes({137, 115}, {184, 116});
    std::vector<cv::Mat> frames;
    for (int k = 0; k < 6; ++k) {
        cv::Mat f;
        // Frame k moves by (0.7k, 0.3k) px, so frame 5 sits at (3.5, 1.5) and interpolation is
        // exercised.
        const cv::Matx23d shift(1, 0, 0.7 * k, 0, 1, 0.3 * k);
        cv::warpAffine(base, f, shift, base.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        if (k % 2) cv::GaussianBlur(f(cv::Rect(120, 108, 80, 14)), f(cv::Rect(120, 108, 80, 14)), {0, 0}, 1.5);
        frames.push_back(f);
    }
    const auto run = [&](int threads) {
        // The thread count is a process-wide setting, so it is put back after the run.
        const int before = cv::getNumThreads();
        cv::setNumThreads(threads);
        EyeMotionDetector detector;
        std::vector<float> trace;
        for (const auto& f : frames) {
            detector.process(image(f), keypoints);
            trace.push_back(static_cast<float>(detector.eventsCount()));
            trace.insert(trace.end(), detector.scores().begin(), detector.scores().end());
        }
        cv::setNumThreads(before);
        return trace;
    };
    const auto one = run(1);
    // With no scores the trace would hold just one event count per frame, and the equality below
    // would prove little.
    EXPECT_GT(one.size(), frames.size());
    EXPECT_EQ(one, run(4));
}

}  // namespace
