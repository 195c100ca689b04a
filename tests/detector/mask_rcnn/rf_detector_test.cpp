// The RF adapter: its choice and shrink of the detector's boxes, its setters, both detect
// operations and the sharing of detectors through the engine cache.
#include "detector/mask_rcnn/mrcnn_detector.h"
#include "detector/mask_rcnn/rf_detector.h"
#include "stage_models.h"

#include <gtest/gtest.h>

#include <opencv2/core/mat.hpp>

#include <cmath>
#include <functional>

using namespace mask_rcnn_test;
using qel::detector::MRCNNBox;

namespace {

using Cache = qel::detector::EngineHandle<qel::detector::MRCNNDetector, qel::detector::EngineKey,
                                          &qel::detector::loadMRCNNDetector>;

// Each box goes through the filter alone, with minimum size 40, maximum size 200 and threshold
// 0.5, so the outcome depends on that box only.
TEST(RFDetectorRecords, KeepClassOneWithinLimitsAndShrink) {
    const float nan = std::nanf("");
    struct Case {
        const char* what;
        MRCNNBox box;
        bool kept;
        cv::Rect rect;
    };
    // The minimum applies to the width and the maximum to the height, so a box 300 wide and 200
    // high stays. A tenth of the size is added to the corner and the size shrinks to three
    // quarters: 10 + 0.1 * 100 = 20 and 0.75 * 100 = 75. Results truncate towards zero, so -7 +
    // 4.5 = -2.5 becomes -2. A NaN score is kept, as any comparison with NaN is false and so does
    // not find it below the threshold.
    const Case cases[] = {
        {"the shrink example", {10, 20, 100, 80, 0.9f, 1}, true, {20, 28, 75, 60}},
        {"class 2", {10, 20, 100, 80, 0.9f, 2}, false, {}},
        {"class 0", {10, 20, 100, 80, 0.9f, 0}, false, {}},
        {"score at the threshold", {0, 0, 40, 40, 0.5f, 1}, true, {4, 4, 30, 30}},
        {"score below the threshold", {0, 0, 40, 40, 0.4999f, 1}, false, {}},
        {"NaN score", {0, 0, 40, 40, nan, 1}, true, {4, 4, 30, 30}},
        {"39 wide", {0, 0, 39, 60, 0.9f, 1}, false, {}},
        {"300 wide, 200 high", {0, 0, 300, 200, 0.9f, 1}, true, {30, 20, 225, 150}},
        {"201 high", {0, 0, 100, 201, 0.9f, 1}, false, {}},
        {"offsets truncate", {-7, 3, 13, 41, 0.9f, 1}, false, {}},
        {"negative corner", {-7, 3, 45, 41, 0.9f, 1}, true, {-2, 7, 33, 30}},
    };
    for (const Case& c : cases) {
        const std::vector<qel::DetectedRect> records = qel::detector::rfFaceRecords({c.box}, 40, 200, 0.5f);
        ASSERT_EQ(records.size(), c.kept ? 1u : 0u) << c.what;
        if (!c.kept) continue;
        EXPECT_EQ(records[0].rect, c.rect) << c.what;
        // The record does not pass on the detector's score: the score is 1 and the id is -1,
        // whatever the box held.
        EXPECT_EQ(records[0].score, 1.0f);
        EXPECT_EQ(records[0].id, -1);
        EXPECT_FALSE(records[0].eyes_flag || records[0].points_flag || records[0].angle_flag);
    }
}

class RFDetectorTest : public ::testing::Test {
protected:
    // Members are initialised in the order of declaration, and the initialiser of `path` uses the
    // keys, so they must come first.
    TestKeys keys;
    std::string path = writeModel(keys, squareFinderModel());
};

TEST_F(RFDetectorTest, GivesTheShrunkDetectorBoxThroughBothInterfaces) {
    qel::cnn::RuntimeSettings settings;
    const auto picture = squarePicture({320, 200}, {150, 70, 80, 80});
    // A plain detector gives the raw box that serves as the reference for the adapter's result.
    const std::vector<MRCNNBox> boxes = qel::detector::MRCNNDetector(path, kKeyName, settings).run(picture);
    ASSERT_EQ(boxes.size(), 1u);
    const MRCNNBox box = boxes[0];

    // The limits are taken from the box itself, so it sits exactly on all three, and being kept
    // shows that they are inclusive.
    qel::RFDetector rf(path, kKeyName, settings, box.width, box.height, box.score);
    std::vector<qel::DetectedRect> records(3);  // stale records are dropped
    ASSERT_TRUE(rf.detect(picture, records, true));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rect, qel::detector::rfFaceRecords(boxes, 0, box.height, 0.0f)[0].rect);
    // std::fma rounds once. A separate multiplication and addition could round twice and, after
    // truncation, land on a neighbouring integer.
    EXPECT_EQ(records[0].rect, cv::Rect(static_cast<int>(std::fma(0.1f, box.width, box.x)),
                                        static_cast<int>(std::fma(0.1f, box.height, box.y)),
                                        static_cast<int>(0.75f * box.width), static_cast<int>(0.75f * box.height)));
    // The base angle must not alter the result: the picture is not turned, and the same rectangle
    // comes back for all four values.
    for (const int base_angle : {0, 1, 2, 3}) {
        qel::detector::DetectionParams params;
        params.base_angle = base_angle;
        // Calling through the base class reference tests the interface the engine uses, whose
        // detect returns faces instead of filling a list.
        qel::detector::FaceDetector& engine_side = rf;
        const std::vector<qel::detector::DetectedFace> faces = engine_side.detect(picture, params, cv::Mat());
        ASSERT_EQ(faces.size(), 1u);
        EXPECT_EQ(faces[0].rect, records[0].rect);
        EXPECT_FALSE(faces[0].score_flag || faces[0].eyes_flag || faces[0].rotated_rect_flag || faces[0].up_flag);
    }
    EXPECT_FALSE(rf.empty());
    // The null picture throws, and the records of the earlier call must be gone afterwards, so the
    // list is emptied before the failure.
    EXPECT_THROW(rf.detect(nullptr, records, false), qel::utils::rassert::Error);
    EXPECT_TRUE(records.empty());

    // Setters: the box stays exactly at each limit and goes one step beyond it. Values the
    // compiler cannot see convert at run time, where an unchecked conversion would wrap.
    auto opaque = [](double v) {
        volatile double hidden = v;
        return double(hidden);
    };
    struct Setter {
        const char* what;
        std::function<void(qel::RFDetector&)> set;
        bool kept;
    };
    // The size limits are converted to int. Width + 0.9 truncates to the width and keeps the box,
    // while width + 1.0 drops it. 1e300 has to become the largest int and drop the box, since a
    // wrapped value could be small enough to keep it. std::nextafter gives the smallest float
    // above the score, the tightest threshold that excludes it.
    const Setter setters[] = {
        {"min size truncated", [&](auto& d) { d.setMinSize(box.width + 0.9); }, true},
        {"min size above", [&](auto& d) { d.setMinSize(box.width + 1.0); }, false},
        {"min size NaN is 0", [&](auto& d) { d.setMinSize(opaque(std::nan(""))); }, true},
        {"min size beyond int saturates", [&](auto& d) { d.setMinSize(opaque(1e300)); }, false},
        {"max size below", [&](auto& d) { d.setMaxSize(box.height - 1); }, false},
        {"threshold above", [&](auto& d) { d.setThreshold(std::nextafter(box.score, 2.0f)); }, false},
        {"threshold at the score", [&](auto& d) { d.setThreshold(box.score); }, true},
    };
    for (const Setter& s : setters) {
        // A fresh adapter per case starts with the box on all limits, so no setter's effect
        // carries over to the next.
        qel::RFDetector adapter(path, kKeyName, settings, box.width, box.height, box.score);
        s.set(adapter);
        // These three calls follow the tested setter and must leave the result as it is, even with
        // unusual values.
        adapter.setMinNeighbors(100);
        adapter.setScaleFactor(9.0);
        adapter.resetHistory();
        EXPECT_EQ(adapter.detect(picture, records, false) && records.size() == 1, s.kept) << s.what;
    }
}

TEST_F(RFDetectorTest, EqualSettingsShareOneDetector) {
    // The count covers the whole process, so the later numbers hold only if no detector is alive
    // at this point.
    ASSERT_EQ(Cache::loadedCount(), 0u);
    qel::cnn::RuntimeSettings shared;
    shared.no_advanced_multithreading = true;
    {
        qel::RFDetector a(path, kKeyName, shared, 0, 1000, 0.5f);
        // The settings are a separate but equal copy, so sharing depends on values and not on the
        // object. Size limits and threshold differ between the two adapters, which shows that they
        // belong to the adapter and not to the cache key.
        qel::RFDetector b(path, kKeyName, qel::cnn::RuntimeSettings(shared), 10, 100, 0.9f);
        EXPECT_EQ(Cache::loadedCount(), 1u);
    }
    // The shared detector goes away with its last user; the cache itself does not keep it alive.
    EXPECT_EQ(Cache::loadedCount(), 0u);
    {
        qel::cnn::RuntimeSettings own_a, own_b;  // advanced multithreading: an instance each
        qel::RFDetector c(path, kKeyName, own_a, 0, 1000, 0.5f);
        qel::RFDetector d(path, kKeyName, own_b, 0, 1000, 0.5f);
        EXPECT_EQ(Cache::loadedCount(), 2u);
    }
    EXPECT_EQ(Cache::loadedCount(), 0u);
    EXPECT_THROW(qel::RFDetector(keys.folder() + "/missing.enc", kKeyName, shared, 0, 1000, 0.5f), qel::utils::rassert::Error);
    // A load that fails must not leave an entry behind.
    EXPECT_EQ(Cache::loadedCount(), 0u);
}

}  // namespace
