/*
 * Checks how an image is turned by `base_angle` before detection and how a rectangle found in the
 * turned frame is brought back. Turned pixels are compared with OpenCV's own rotation. Rectangles
 * are compared first with values worked out by hand, then by a round trip through a marked block
 * of pixels.
 */
#include "detector/base_angle.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_builders.h"
#include "image/image_t.h"
#include "image/raw_image_format.h"
#include "support/engine_error.h"

namespace qel::detector {
namespace {

DetectionParams withAngle(int code) {
    DetectionParams params;
    params.base_angle = code;
    return params;
}

// Random noise rather than a flat colour, so that a wrong turn or a mirrored result changes pixels
// and is noticed.
cv::Mat gradient(int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    cv::randu(m, 0, 256);
    return m;
}

// Size and type are compared first because `cv::norm` throws on mats that differ in either; a
// largest difference of 0 means equal pixels.
bool equalMats(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(BaseAngle, TurnsLikeOpenCvRotateForEveryCode) {
    const struct {
        int code;
        int rotate;  // -1: unturned
    } cases[] = {{0, -1}, {1, cv::ROTATE_90_CLOCKWISE}, {2, cv::ROTATE_90_COUNTERCLOCKWISE}, {3, cv::ROTATE_180}, {7, -1}};
    for (int type : {CV_8UC3, CV_8UC1}) {
        const cv::Mat source = gradient(6, 10, type);
        const auto image = imaget::fromMat(source, false, false);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "code " << c.code << " channels " << source.channels());
            const auto turned = rotateImageByBaseAngle(image, withAngle(c.code));
            // Codes that leave the pixels unturned must still give a new image, with pixel memory
            // of its own.
            ASSERT_NE(turned, image);
            cv::Mat expected = source;
            if (c.rotate >= 0) cv::rotate(source, expected, c.rotate);
            EXPECT_EQ(turned->colored, type == CV_8UC3);
            EXPECT_TRUE(equalMats(turned->getOriginal(), expected));
            EXPECT_NE(turned->getOriginal().data, source.data);
        }
    }
}

TEST(BaseAngle, RgbBufferTurnsItsBgrForm) {
    const cv::Mat rgb = gradient(4, 6, CV_8UC3);
    const auto image = imaget::fromRawImage(rgb.data, rgb.cols, rgb.rows, irawimage::FORMAT_RGB, false, 0, 0, 0, 0,
                                            false, "test");
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    cv::Mat expected;
    cv::rotate(bgr, expected, cv::ROTATE_90_CLOCKWISE);
    EXPECT_TRUE(equalMats(rotateImageByBaseAngle(image, withAngle(1))->getBGR(), expected));
}

TEST(BaseAngle, RectanglesMapBackIntoTheUnturnedFrame) {
    // A 640 x 480 frame; the rectangle (10, 20, 30, 40) found in the turned frame.
    const cv::Mat frame(480, 640, CV_8UC1, cv::Scalar(0));
    const auto image = imaget::fromMat(frame, false, false);
    // A clockwise turn (code 1) sends the frame's y axis to a reversed x axis. So x comes back
    // from the turned y, 20, y is 480 - 10 - 30 = 440, and the sides swap to 40 x 30.
    const struct {
        int code;
        cv::Rect expected;
    } cases[] = {{0, {10, 20, 30, 40}},
                 {1, {20, 480 - 10 - 30, 40, 30}},
                 {2, {640 - 20 - 40, 10, 40, 30}},
                 {3, {640 - 10 - 30, 480 - 20 - 40, 30, 40}},
                 {7, {10, 20, 30, 40}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto turned = rotateImageByBaseAngle(image, withAngle(c.code));
        EXPECT_EQ(rotateRectBack(turned, {10, 20, 30, 40}, withAngle(c.code)), c.expected);
    }
}

TEST(BaseAngle, RectangleOfATurnedPixelBlockMapsOntoTheBlock) {
    cv::Mat frame(30, 50, CV_8UC1, cv::Scalar(0));
    const cv::Rect block(7, 4, 9, 5);
    // Only the block is non-zero, so `boundingRect` finds it in the turned frame. For code 1 that
    // is (21, 7, 5, 9), which maps back to (7, 30 - 21 - 5, 9, 5).
    frame(block).setTo(255);
    const auto image = imaget::fromMat(frame, false, false);
    for (int code : {1, 2, 3}) {
        SCOPED_TRACE(code);
        const auto turned = rotateImageByBaseAngle(image, withAngle(code));
        const cv::Rect found = cv::boundingRect(turned->getGray());
        EXPECT_EQ(rotateRectBack(turned, found, withAngle(code)), block);
    }
}

TEST(BaseAngle, NullImageIsRefused) {
    EXPECT_EQ(vultex_test::errorOf([] { rotateImageByBaseAngle(nullptr, DetectionParams()); }),
              (vultex_test::EngineError{0x3c1b7e52, "Assertion 'image' failed, error code: 0x3c1b7e52."}));
}

}  // namespace
}  // namespace qel::detector
