// The capturer's busy mark with two threads on one object.
#include <gtest/gtest.h>

#include <thread>

#include "capturer/manual_capturer.h"
#include "capturer/test_fitters.h"
#include "support/engine_error.h"

namespace {

using namespace capturer_test;
using murn::vultex::ManualCapturer;
using murn::vultex::RawImageArgs;
using murn::vultex::RawSample;
using vultex_test::errorOf;

// Runs one capture on a second thread and holds it inside the fitter, so the main thread meets the
// capturer while it is busy. The fitter gets two gates, one to report that a fit is under way and
// one to hold it there. A further capture is then refused with an error, while a type query waits
// its turn.
QelKeyPoints fdaSet() {
    std::vector<cv::Point2f> points;
    for (int i = 0; i < 21; ++i) points.emplace_back(250.f + 5 * i, 200.f + 3 * (i % 5));
    return QelKeyPoints::fromFdaPoints(points, {});
}

TEST(CapturerThreaded, SecondCaptureIsRefusedWhileOneRuns) {
    Gate entered, release;
    auto fitter = cv::makePtr<FixedFitter>(fdaSet());
    fitter->entered = &entered;
    fitter->gate = &release;
    ManualCapturer capturer(false, QelKeyPoints::PS_FDA, {fitter});
    const std::vector<std::uint8_t> pixels(640 * 480, 50);
    const RawImageArgs image{pixels.data(), 640, 480, 0, false, -1, -1, -1, -1};

    std::unique_ptr<RawSample> first;
    std::thread running([&] {
        try {
            first.reset(capturer.manualCapture(image, 270, 200, 330, 200));
        } catch (...) {
            // If the capture throws early, opening the gate here keeps the main thread from
            // waiting forever.
            entered.open();
        }
    });
    entered.waitOpen();
    EXPECT_EQ(errorOf([&] { capturer.manualCapture(image, 270, 200, 330, 200); }).code, 0xb0d7dc14u);
    std::int32_t type = -1;
    std::thread typing([&] { type = capturer.getType(); });  // waits for the capture
    // Both joins need this gate open first, since the held capture ends after it.
    release.open();
    running.join();
    typing.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(type, 0);
    // The mark is clear again.
    EXPECT_NO_THROW(std::unique_ptr<RawSample>(capturer.manualCapture(image, 270, 200, 330, 200)));
}

}  // namespace
