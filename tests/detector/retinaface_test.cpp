#include "detector/retinaface/retinaface_adapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detector/retinaface_test_model.h"
#include "detector/test_model_keys.h"
#include "image/image_builders.h"
#include "image/image_t.h"
#include "image/raw_image_format.h"
#include "support/engine_error.h"

namespace qel {
namespace {

using detector_test::RetinafaceFile;
using detector_test::TempFile;
using vultex_test::EngineError;
using vultex_test::errorOf;

// A black 256 x 256 frame with a white square of side 64 at (64, 128): at scale 0.5 the
// square fills the stride-32 cell (1, 2), whose anchor centre is (47.5, 79.5).
std::shared_ptr<imaget::ImageT> squareFrame(bool gray = false) {
    cv::Mat frame(256, 256, gray ? CV_8UC1 : CV_8UC3, cv::Scalar::all(0));
    frame(cv::Rect(64, 128, 64, 64)).setTo(cv::Scalar::all(255));
    return imaget::fromMat(frame, false, false);
}

std::shared_ptr<imaget::ImageT> whiteFrame() {
    return imaget::fromMat(cv::Mat(256, 256, CV_8UC3, cv::Scalar::all(255)), false, false);
}

class RetinafaceTest : public testing::Test {
protected:
    void SetUp() override { detector_test::useTestKeyTable(); }

    RetinafaceAdapter adapter(float min_size = 64, float nms = 0.4f, float score_threshold = 0.5f, float memory_limit = 0,
                              float max_size = 1000) {
        return RetinafaceAdapter(model.path, "refa-a", settings, min_size, max_size, 0.5f, nms, score_threshold,
                                 memory_limit);
    }

    std::vector<DetectedRect> detect(RetinafaceAdapter& detector, const std::shared_ptr<imaget::ImageT>& image) {
        std::vector<DetectedRect> records(3);
        EXPECT_TRUE(detector.detect(image, records, false));
        return records;
    }

    cnn::RuntimeSettings settings;
    TempFile model{detector_test::retinafaceFileBytes(RetinafaceFile())};
};

TEST_F(RetinafaceTest, SquareBecomesAFaceWithPointsAndRoll) {
    auto detector = adapter();
    for (bool gray : {false, true}) {
        SCOPED_TRACE(gray ? "gray" : "colour");
        const auto records = detect(detector, squareFrame(gray));
        ASSERT_EQ(records.size(), 1u);
        const DetectedRect& r = records[0];
        EXPECT_EQ(r.id, -1);
        // Box (47.5 +- 16, 79.5 +- 16) / 0.5; width x2 - x1 + 1.
        EXPECT_EQ(r.rect, cv::Rect(63, 127, 65, 65));
        EXPECT_GT(r.score, 0.9999f);
        EXPECT_TRUE(r.eyes_flag && r.points_flag && r.angle_flag);
        EXPECT_FLOAT_EQ(r.angle, 0.f);
        const cv::Point2f expected[8] = {{82.2f, 146.2f}, {107.8f, 146.2f}, {95.f, 162.2f}, {0, 0},
                                         {0, 0},          {0, 0},           {104.6f, 175.f}, {85.4f, 175.f}};
        for (int slot = 0; slot < 8; ++slot) {
            EXPECT_NEAR(r.points[std::size_t(slot)].x, expected[slot].x, 1e-3) << slot;
            EXPECT_NEAR(r.points[std::size_t(slot)].y, expected[slot].y, 1e-3) << slot;
        }
    }
}

// Points turned by a roll r around the anchor's centre give the roll r, and a face box of
// 65 x 81 (height offset ln 1.25) reshaped by c = (180 - |r|) / 180.
TEST_F(RetinafaceTest, RollFromThePointsReshapesTheRectangle) {
    const struct {
        float roll;
        cv::Size size;
    } rows[] = {{0, {65, 81}}, {30, {67, 78}}, {-30, {67, 78}}, {90, {73, 73}}, {180, {81, 65}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.roll);
        RetinafaceFile file;
        file.height_offset = std::log(1.25f);
        const float a = row.roll * float(CV_PI) / 180, c = std::cos(a), s = std::sin(a);
        for (std::size_t p = 0; p < 10; p += 2) {
            const float x = detector_test::kPointOffsets[p], y = detector_test::kPointOffsets[p + 1];
            file.point_offsets[p] = x * c - y * s;
            file.point_offsets[p + 1] = x * s + y * c;
        }
        const TempFile rolled(detector_test::retinafaceFileBytes(file));
        RetinafaceAdapter detector(rolled.path, "refa-a", settings, 64, 1000, .5f, .4f, .5f, 0);
        const auto records = detect(detector, squareFrame());
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NEAR(std::abs(records[0].angle), std::abs(row.roll), 1e-3);
        if (std::abs(row.roll) < 180) {
            EXPECT_NEAR(records[0].angle, row.roll, 1e-3);
        }
        EXPECT_EQ(records[0].rect, cv::Rect(cv::Point(63, 119), row.size));
    }
}

TEST_F(RetinafaceTest, NetworkSeesRgbWhateverTheBufferOrder) {
    auto detector = adapter();
    cv::Mat red(256, 256, CV_8UC3, cv::Scalar::all(0)), blue = red.clone();
    red(cv::Rect(64, 128, 64, 64)).setTo(cv::Scalar(0, 0, 255));  // BGR order
    blue(cv::Rect(64, 128, 64, 64)).setTo(cv::Scalar(255, 0, 0));
    EXPECT_EQ(detect(detector, imaget::fromMat(red, false, false)).size(), 1u);
    EXPECT_TRUE(detect(detector, imaget::fromMat(blue, false, false)).empty());
    cv::Mat red_as_rgb;
    cv::cvtColor(red, red_as_rgb, cv::COLOR_BGR2RGB);
    const auto rgb_image = imaget::fromRawImage(red_as_rgb.data, 256, 256, irawimage::FORMAT_RGB, false, 0, 0, 0, 0, false, "test");
    const auto from_rgb = detect(detector, rgb_image);
    ASSERT_EQ(from_rgb.size(), 1u);
    EXPECT_EQ(from_rgb[0].rect, detect(detector, imaget::fromMat(red, false, false))[0].rect);
}

TEST_F(RetinafaceTest, RelativeSizesAndSetters) {
    auto detector = adapter(0.25f);  // a quarter of the 256-pixel width: 64 pixels
    ASSERT_EQ(detect(detector, squareFrame()).size(), 1u);
    EXPECT_EQ(detect(detector, squareFrame())[0].rect, cv::Rect(63, 127, 65, 65));
    detector.setMaxSize(0);  // no size fits: the first scale is below the smallest
    EXPECT_TRUE(detect(detector, squareFrame()).empty());
    detector.setMaxSize(1);  // the whole width
    detector.setMinSize(128);
    EXPECT_TRUE(detect(detector, squareFrame()).empty());  // first scale 0.25: the square fills no cell

    auto thresholds = adapter(64, 0.4f, 0.f);
    const float score = detect(thresholds, squareFrame())[0].score;
    thresholds.setThreshold(score);
    EXPECT_EQ(detect(thresholds, squareFrame()).size(), 1u);
    thresholds.setThreshold(std::nextafter(score, 2.f));
    EXPECT_TRUE(detect(thresholds, squareFrame()).empty());

    // The coarse threshold is strict.
    auto coarse = RetinafaceAdapter(model.path, "refa-a", settings, 64, 1000, score, 0.4f, 0, 0);
    EXPECT_TRUE(detect(coarse, squareFrame()).empty());
    auto below = RetinafaceAdapter(model.path, "refa-a", settings, 64, 1000, std::nextafter(score, 0.f), 0.4f, 0, 0);
    EXPECT_EQ(detect(below, squareFrame()).size(), 1u);
}

// On a white frame every stride-32 cell is a face of width 32 / t + 1 at scale t (scales
// 0.5, 0.25, 0.125); widths tell which scales ran. Estimates: 201.33, 200.33, 200.08.
TEST_F(RetinafaceTest, MemoryGuardShrinksOrSkipsScales) {
    const struct {
        float limit;
        std::set<int> widths;
    } cases[] = {
        {0, {65, 129, 257}},
        {201.f, {75, 129, 257}},    // 0.5 shrinks by 0.95 steps to 0.4286875, as 0.25 fits
        {200.25f, {150, 257}},      // 0.5 skipped (0.25 does not fit), 0.25 shrinks to 0.2143
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        auto detector = adapter(64, -1, 0.5f, c.limit);
        std::set<int> widths;
        for (const DetectedRect& r : detect(detector, whiteFrame())) widths.insert(r.rect.width);
        EXPECT_EQ(widths, c.widths);
    }
}

TEST_F(RetinafaceTest, SuppressionAcrossScales) {
    // Without suppression the white frame gives 16 + 4 + 1 faces; with it the faces of the
    // larger scales overlap the smaller ones' by more than 0.1 and lose to higher scores.
    auto all = adapter(64, -1, 0.5f);
    EXPECT_EQ(detect(all, whiteFrame()).size(), 21u);
    auto suppressed = adapter(64, 0.1f, 0.5f);
    EXPECT_LT(detect(suppressed, whiteFrame()).size(), 21u);
}

TEST_F(RetinafaceTest, EngineSideDetectMapsTurnedFacesBack) {
    // The frame given is the square frame turned the other way, so that turning it by the
    // code makes the square frame again; faces come back around the square of the given frame.
    auto detector = adapter();
    for (int code : {1, 2, 3}) {
        SCOPED_TRACE(code);
        cv::Mat given;
        cv::rotate(squareFrame()->getBGR(), given,
                   code == 1 ? cv::ROTATE_90_COUNTERCLOCKWISE : code == 2 ? cv::ROTATE_90_CLOCKWISE : cv::ROTATE_180);
        cv::Mat white;
        cv::extractChannel(given, white, 0);
        const cv::Rect square = cv::boundingRect(white);
        detector::DetectionParams params;
        params.base_angle = code;
        const auto faces = static_cast<detector::FaceDetector&>(detector).detect(imaget::fromMat(given, false, false),
                                                                                 params, cv::Mat());
        ASSERT_EQ(faces.size(), 1u);
        EXPECT_NEAR(faces[0].rect.x, square.x, 1);
        EXPECT_NEAR(faces[0].rect.y, square.y, 1);
        EXPECT_NEAR(faces[0].rect.width, square.width, 1);
        EXPECT_NEAR(faces[0].rect.height, square.height, 1);
        EXPECT_FALSE(faces[0].score_flag || faces[0].eyes_flag);
    }
}

TEST_F(RetinafaceTest, EveryAdapterHasAnEngineOfItsOwn) {
    {
        auto first = adapter();
        auto second = adapter();
        EXPECT_EQ(detector::RetinafaceEngineHandle::loadedCount(), 2u);
    }
    EXPECT_EQ(detector::RetinafaceEngineHandle::loadedCount(), 0u);
}

TEST_F(RetinafaceTest, BadDetectionArgumentsAreRefused) {
    auto detector = adapter();
    std::vector<DetectedRect> records;
    EXPECT_EQ(errorOf([&] { detector.detect(nullptr, records, false); }), (EngineError{0x94937d60, ""}));
    for (float min_size : {0.f, -1.f, std::numeric_limits<float>::quiet_NaN()}) {
        detector.setMinSize(min_size);
        EXPECT_EQ(errorOf([&] { detector.detect(squareFrame(), records, false); }),
                  (EngineError{0xfb029664, "Assertion failed, error code: 0xfb029664."}));
    }
}

// Sizes in pixels and as fractions of the width; a negative limit once made the pyramid endless
// (the alarm ends such a run).
TEST_F(RetinafaceTest, SideLimitBelowOnePixelFindsNoFace) {
    for (const float min_size : {64.f, 0.25f}) {
        auto unlimited = adapter(min_size);
        EXPECT_EQ(detect(unlimited, squareFrame()).size(), 1u) << min_size;
        for (const float max_size : {-1.f, -1e9f, 0.f, 0.003f, std::numeric_limits<float>::quiet_NaN()}) {
            SCOPED_TRACE(testing::Message() << "min_size " << min_size << ", max_size " << max_size);
            auto detector = adapter(min_size, 0.4f, 0.5f, 0, max_size);
            alarm(60);
            EXPECT_TRUE(detect(detector, squareFrame()).empty());
            alarm(0);
        }
    }
}

}  // namespace
}  // namespace qel
