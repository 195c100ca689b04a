#include "detector/uld/uld_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "detector/photo_faces.h"
#include "detector/real_models.h"
#include "detector/retinaface_test_model.h"
#include "detector/test_model_keys.h"
#include "detector/uld_test_model.h"
#include "image/raw_image_format.h"
#include "support/engine_error.h"

namespace qel {
namespace {

using namespace detector_test;
using vultex_test::EngineError;
using vultex_test::errorOf;

// Priors of a 320 x 240 network at level 2 (10 x 8 cells, sizes 64 and 96), first size:
// prior 4200 + 2 (10 row + column), width 0.2. On a 1000 x 500 frame the letterbox scales by
// 0.32 and pads 40 rows above: x = xn * 1000, y = (yn - 1/6) * 750.
constexpr int kPriorA = 4288;  // column 4, row 4: centre (0.45, 0.5625), size (0.2, 0.2667): x 350
constexpr int kPriorB = 4256;  // column 8, row 2: centre (0.85, 0.3125): x 750
constexpr int kPriorC = 4324;  // column 2, row 6: centre (0.25, 0.8125): x 150

std::shared_ptr<imaget::ImageT> frame() { return imageOf(cv::Mat(500, 1000, CV_8UC3, cv::Scalar::all(60))); }

std::vector<DetectedRect> detectUld(UldAdapter& adapter, const std::shared_ptr<imaget::ImageT>& image = frame()) {
    std::vector<DetectedRect> records(2);
    EXPECT_TRUE(adapter.detect(image, records, false));
    return records;
}

std::set<int> lefts(const std::vector<DetectedRect>& records) {
    std::set<int> xs;
    for (const DetectedRect& r : records) xs.insert(r.rect.x);
    return xs;
}

class UldSyntheticTest : public testing::Test {
protected:
    void SetUp() override { useTestKeyTable(); }

    std::string file(const UldFile& uld, const std::string& key_name = "uld-part1") {
        files.push_back(std::make_unique<TempFile>(uldFileBytes(uld, key_name), "uld"));
        return files.back()->path;
    }

    // One file for all three engines.
    UldAdapter adapter(const std::string& path, float min_size = 200, float coarse = .5f, float score = .5f,
                       float mask = .5f, int old_nms = 0) {
        return UldAdapter(path, path, path, "uld-part1", "uld-part1", "uld-part1", settings, old_nms, coarse, .3f, mask,
                          score, min_size);
    }

    cnn::RuntimeSettings settings;
    std::vector<std::unique_ptr<TempFile>> files;
};

TEST_F(UldSyntheticTest, DecodeAndLetterboxMapping) {
    // Prior A moved right by one centre variance of its width: 0.47 +- 0.1 by 0.429 to 0.696.
    auto detector = adapter(file({320, 240, 4420, {{kPriorA, .9f, 1.f, 0, 0, 0}}, {}}));
    const auto records = detectUld(detector);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NEAR(records[0].rect.x, 370, 1);
    EXPECT_NEAR(records[0].rect.y, 196, 1);  // (0.429167 - 1/6) * 750 = 196.9
    EXPECT_NEAR(records[0].rect.width, 200, 1);
    EXPECT_NEAR(records[0].rect.height, 200, 1);
    EXPECT_FLOAT_EQ(records[0].score, .9f);
    EXPECT_FALSE(records[0].eyes_flag || records[0].points_flag || records[0].angle_flag);

    // The size regressions scale by exp(0.2 d): d = 5 * ln 2 doubles the width (0.4).
    auto wider = adapter(file({320, 240, 4420, {{kPriorA, 1.5f, 0, 0, 5 * std::log(2.f), 0}}, {}}));
    const auto doubled = detectUld(wider);
    ASSERT_EQ(doubled.size(), 1u);
    EXPECT_NEAR(doubled[0].rect.x, 250, 1);
    EXPECT_NEAR(doubled[0].rect.width, 400, 1);
    EXPECT_FLOAT_EQ(doubled[0].score, 1.f);  // scores clamped to [0, 1]
}

TEST_F(UldSyntheticTest, Letterbox) {
    const struct {
        cv::Size image;
        float left, top, width, height;
    } rows[] = {
        {{1000, 500}, 0, 40, 320, 160},
        {{300, 1000}, 124, 0, 72, 240},
        {{320, 240}, 0, 0, 320, 240},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.image);
        const detector::Letterbox box = detector::letterbox(cv::Mat(r.image, CV_8UC3, cv::Scalar::all(1)), 320, 240);
        EXPECT_EQ(box.image.size(), cv::Size(320, 240));
        EXPECT_EQ(box.left, r.left);
        EXPECT_EQ(box.top, r.top);
        EXPECT_EQ(box.width, r.width);
        EXPECT_EQ(box.height, r.height);
    }
    // A side that would scale to 0 pixels: nothing to detect on.
    EXPECT_TRUE(detector::letterbox(cv::Mat(1, 2000, CV_8UC3), 320, 240).image.empty());
}

TEST_F(UldSyntheticTest, ThresholdsAndNetworkGates) {
    const std::string path = file({320, 240, 4420, {{kPriorA, .9f, 0, 0, 0, 0}}, {{kPriorB, .8f, 0, 0, 0, 0}}});
    const struct {
        const char* name;
        float coarse, score, mask;
        std::set<int> expected;
    } rows[] = {
        {"both networks", .5f, .5f, .5f, {350, 750}},
        {"mask threshold 1: second network off", .5f, .5f, 1.f, {350}},
        {"score threshold 1: first network off, all filtered", .5f, 1.f, .5f, {}},
        {"a score equal to the threshold passes", .5f, .8f, .5f, {350, 750}},
        {"a score equal to the coarse threshold is dropped", .8f, .5f, .5f, {350}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto detector = adapter(path, 200, r.coarse, r.score, r.mask);
        EXPECT_EQ(lefts(detectUld(detector)), r.expected);
    }
}

TEST_F(UldSyntheticTest, OverlapsMergeByTheSuppressionType) {
    // The two networks of one engine merge by weight; the adapter merges the engines' boxes by
    // its own type. The second engine's box lies 4 pixels right of the first's.
    const std::string first = file({320, 240, 4420, {{kPriorA, .9f, 0, 0, 0, 0}}, {}});
    const std::string second = file({320, 240, 4420, {{kPriorA, .8f, .2f, 0, 0, 0}}, {}}, "uld-part2");
    for (int old_nms : {0, 1}) {
        SCOPED_TRACE(old_nms);
        UldAdapter detector(first, second, second, "uld-part1", "uld-part2", "uld-part2", settings, old_nms, .5f, .3f, .5f,
                            .5f, 100);
        const auto records = detectUld(detector);
        ASSERT_EQ(records.size(), 1u);
        // Weighted: e^0.9 / (e^0.9 + e^0.8) = 0.525 on the stronger.
        EXPECT_NEAR(records[0].rect.x, old_nms ? 350 * .525 + 354 * .475 : 350, 1);
        EXPECT_NEAR(records[0].score, old_nms ? .9 * .525 + .8 * .475 : .9, 1e-3);
    }
    const std::string both = file({320, 240, 4420, {{kPriorA, .9f, 0, 0, 0, 0}}, {{kPriorA, .8f, .2f, 0, 0, 0}}});
    auto one_engine = adapter(both);
    const auto records = detectUld(one_engine);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NEAR(records[0].score, .9 * .525 + .8 * .475, 1e-3);
}

TEST_F(UldSyntheticTest, PartsOfAFaceAreDropped) {
    // Prior 4289: the 96 size of prior A's cell, 300 pixels wide around x 450. Prior A's box
    // halved (100 pixels) lies inside it, overlapping it by less than the suppression's 0.3;
    // dx 6 moves it 120 pixels right, a fifth of it out over the face's edge, dx 9 180 pixels,
    // four fifths out.
    const float half = 5 * std::log(.5f);
    constexpr int kPriorA96 = 4289;
    const struct {
        const char* name;
        float inner_score, inner_dx;
        std::set<int> expected;
    } rows[] = {
        {"inside, weaker: dropped", .8f, 0, {299}},
        {"inside, stronger, alone: dropped", .95f, 0, {299}},
        {"mostly inside: dropped", .8f, 6, {299}},
        {"mostly outside: kept", .8f, 9, {299, 580}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto detector =
            adapter(file({320, 240, 4420, {{kPriorA96, .9f, 0, 0, 0, 0}, {kPriorA, r.inner_score, r.inner_dx, 0, half, half}}, {}}));
        EXPECT_EQ(lefts(detectUld(detector)), r.expected);
    }
}

TEST_F(UldSyntheticTest, SmallestFaceSizeChoosesTheEngines) {
    const std::string first = file({320, 240, 4420, {{kPriorA, .9f, 0, 0, 0, 0}}, {}}, "uld-part1");
    const std::string second = file({320, 240, 4420, {{kPriorB, .9f, 0, 0, 0, 0}}, {}}, "uld-part2");
    const std::string third = file({320, 240, 4420, {{kPriorC, .9f, 0, 0, 0, 0}}, {}}, "uld-part3");
    const struct {
        float min_size;
        std::set<int> expected;
    } rows[] = {
        {121, {350}}, {120, {350, 750}}, {61, {350, 750}}, {60, {350, 750, 150}},
        {1, {350}},           // a fraction: the whole 1000-pixel width
        {.1f, {350, 750}},    // 100 pixels
        {.06f, {350, 750, 150}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.min_size);
        UldAdapter detector(first, second, third, "uld-part1", "uld-part2", "uld-part3", settings, 0, .5f, .3f, .5f, .5f,
                            r.min_size);
        EXPECT_EQ(lefts(detectUld(detector)), r.expected);
    }
    // Every engine loads at construction: a missing third file fails it and leaves none.
    EXPECT_EQ(errorOf([&] {
                  UldAdapter(first, second, "/nonexistent/uld", "uld-part1", "uld-part2", "uld-part3", settings, 0, .5f,
                             .3f, .5f, .5f, 200);
              }).code,
              0xbca0be1du);
    EXPECT_EQ(detector::UldEngineHandle::loadedCount(), 0u);
}

// Real files and photos.

class UldTest : public testing::Test {
protected:
    void SetUp() override { useInstalledKeyTable(); }

    UldAdapter adapter(float min_size, int threads = 1) {
        cnn::RuntimeSettings threaded = settings;
        threaded.num_threads = threads;
        return UldAdapter(modelPath("uld_part1.bin"), modelPath("uld_part2.bin"), modelPath("uld_part3.bin"), "uld-part1",
                          "uld-part2", "uld-part3", threaded, 0, kCoarse, kNms, kMask, kScore, min_size);
    }

    static constexpr float kCoarse = 0.7f, kNms = 0.3f, kMask = 0.7f, kScore = 0.7f;
    cnn::RuntimeSettings settings;
};

TEST_F(UldTest, PriorsInLevelRowColumnSizeOrder) {
    const struct {
        const char* file;
        const char* key;
        std::size_t count;
    } parts[] = {{"uld_part1.bin", "uld-part1", 4420}, {"uld_part2.bin", "uld-part2", 17640}, {"uld_part3.bin", "uld-part3", 70500}};
    for (const auto& part : parts) {
        detector::UldEngineHandle handle(detector::EngineKey{modelPath(part.file), part.key, settings});
        EXPECT_EQ(handle.engine()->priors().size(), part.count) << part.file;
    }
    detector::UldEngineHandle first(detector::EngineKey{modelPath("uld_part1.bin"), "uld-part1", settings});
    const auto& priors = first.engine()->priors();
    const struct {
        std::size_t index;
        float cx, cy, w, h;
    } rows[] = {
        {0, 0.5f / 40, 0.5f / 30, 10.f / 320, 10.f / 240},
        {1, 0.5f / 40, 0.5f / 30, 16.f / 320, 16.f / 240},
        {3, 1.5f / 40, 0.5f / 30, 10.f / 320, 10.f / 240},        // next column
        {3600, 0.5f / 20, 0.5f / 15, 32.f / 320, 32.f / 240},     // level 1
        {4288, 0.45f, 0.5625f, 64.f / 320, 64.f / 240},           // level 2, row 4, column 4
        {4419, 0.9f, 0.875f, 256.f / 320, 1.f},                   // last: height clamped
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.index);
        EXPECT_FLOAT_EQ(priors[r.index].cx, r.cx);
        EXPECT_FLOAT_EQ(priors[r.index].cy, r.cy);
        EXPECT_FLOAT_EQ(priors[r.index].width, r.w);
        EXPECT_FLOAT_EQ(priors[r.index].height, r.h);
    }
}

// Flat values of the boxes (corners and score), compared bit for bit.
std::vector<float> boxValues(const std::vector<detector::ScoredBox>& boxes) {
    std::vector<float> values;
    for (const auto& b : boxes) values.insert(values.end(), {b.box.x1, b.box.y1, b.box.x2, b.box.y2, b.score});
    return values;
}

// Several threads scale and write the networks' input in blocks of rows: the boxes are those of
// one thread, whether the rows are scaled where they are written or the image is scaled whole
// (a factor of 1/2 for the 320 engine, 1 for the 640 engine on 640 x 480).
using UldThreaded = UldTest;

TEST_F(UldThreaded, EnginesGiveTheBoxesOfOneThread) {
    const cv::Mat group = photo("group_photo.jpg");
    cv::Mat vga, odd;
    cv::resize(group, vga, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
    cv::resize(group, odd, cv::Size(517, 333), 0, 0, cv::INTER_AREA);
    cnn::RuntimeSettings threaded = settings;
    threaded.num_threads = 4;
    for (const auto& part : {std::pair{"uld_part1.bin", "uld-part1"}, std::pair{"uld_part2.bin", "uld-part2"}}) {
        detector::UldEngineHandle one(detector::EngineKey{modelPath(part.first), part.second, settings});
        detector::UldEngineHandle four(detector::EngineKey{modelPath(part.first), part.second, threaded});
        for (const cv::Mat& image : {group, vga, odd}) {
            SCOPED_TRACE(::testing::Message() << part.first << ", " << image.size());
            const auto expected = one.engine()->detect(imageOf(image), kCoarse, kNms, kScore, 1.f);
            EXPECT_FALSE(expected.empty());
            EXPECT_EQ(boxValues(four.engine()->detect(imageOf(image), kCoarse, kNms, kScore, 1.f)), boxValues(expected));
        }
    }
}

// On three threads or more the largest engine runs beside the others: the records are those of
// one thread, for every set of engines that runs. Suites of their own, one a set of engines: the
// ThreadSanitizer build runs each threaded suite as one test, and with these cases UldThreaded
// took 20-30 s on two cores (both sets in one suite up to 32 s on two busy cores).
class UldAdapterThreaded : public UldTest {
protected:
    void expectTheRecordsOfOneThread(float min_size) {
        const cv::Mat group = photo("group_photo.jpg");
        std::vector<DetectedRect> expected;
        adapter(min_size).detect(imageOf(group), expected, false);
        EXPECT_FALSE(expected.empty());
        auto detector = adapter(min_size, 4);
        for (int run = 0; run < 2; ++run) {
            std::vector<DetectedRect> found;
            detector.detect(imageOf(group), found, false);
            ASSERT_EQ(found.size(), expected.size());
            for (std::size_t i = 0; i < found.size(); ++i) {
                EXPECT_EQ(found[i].rect, expected[i].rect) << i;
                EXPECT_EQ(found[i].score, expected[i].score) << i;
            }
        }
    }
};
using UldAdapterThreeEnginesThreaded = UldAdapterThreaded;

TEST_F(UldAdapterThreaded, AdapterGivesTheRecordsOfOneThreadWithTwoEngines) { expectTheRecordsOfOneThread(0.15f); }

TEST_F(UldAdapterThreeEnginesThreaded, AdapterGivesTheRecordsOfOneThread) { expectTheRecordsOfOneThread(0.05f); }

// Adapters on several threads share the engines of their files (as the trackers of several
// streams do): their detections run at once, each on a runner of the engine's own, and give the
// records of one thread. A suite of its own: beside the engines' case UldThreaded took 17 s of
// processor time under the thread sanitizer, past 45 s on two busy cores.
using UldSharedEnginesThreaded = UldTest;

TEST_F(UldSharedEnginesThreaded, AdaptersSharingTheEnginesDetectAtOnce) {
    const auto group = imageOf(photo("group_photo.jpg"));
    std::vector<DetectedRect> expected;
    adapter(0.15f).detect(group, expected, false);  // the first two engines
    ASSERT_FALSE(expected.empty());
    const detector::UldEngineHandle first(detector::EngineKey{modelPath("uld_part1.bin"), "uld-part1", settings});
    UldAdapter adapters[] = {adapter(0.15f), adapter(0.15f)};
    std::atomic<int> different{0};
    // Rounds of one detection per adapter, both released together, until two ran at once.
    for (int round = 0; round < 50 && first.engine()->runnersCount() < 2; ++round) {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (UldAdapter& a : adapters)
            threads.emplace_back([&] {
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                std::vector<DetectedRect> found;
                a.detect(group, found, false);
                if (found.size() != expected.size()) return void(++different);
                for (std::size_t i = 0; i < found.size(); ++i)
                    if (found[i].rect != expected[i].rect || found[i].score != expected[i].score) ++different;
            });
        for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(different.load(), 0);
    EXPECT_EQ(first.engine()->runnersCount(), 2u);
}

TEST_F(UldTest, FindsEveryFaceOnThePhotos) {
    auto detector = adapter(0.05f);  // all three engines on every photo
    int false_boxes = 0;
    for (const PhotoFaces& p : photoFaces()) {
        SCOPED_TRACE(p.name);
        std::vector<cv::Rect> found;
        detector.detect(imageOf(photo(p.name)), found, false);
        const Matches m = matchFaces(p.faces, found);
        EXPECT_EQ(m.found, int(p.faces.size()));
        false_boxes += m.false_boxes;
    }
    EXPECT_LE(false_boxes, 1);
}

TEST_F(UldTest, TurnedPortraitsGiveTheirFaceInTheirOwnCoordinates) {
    auto detector = adapter(160);
    const cv::Mat portrait = photo("portrait.jpg");
    std::vector<cv::Rect> upright;
    detector.detect(imageOf(portrait), upright, false);
    ASSERT_EQ(upright.size(), 1u);
    const struct {
        int code, rotate;  // the copy is turned against the code, which turns it back upright
    } rows[] = {{1, cv::ROTATE_90_COUNTERCLOCKWISE}, {2, cv::ROTATE_90_CLOCKWISE}, {3, cv::ROTATE_180}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.code);
        cv::Mat turned;
        cv::rotate(portrait, turned, r.rotate);
        detector::DetectionParams params;
        params.base_angle = r.code;
        const auto faces = static_cast<detector::FaceDetector&>(detector).detect(imageOf(turned), params, cv::Mat());
        ASSERT_EQ(faces.size(), 1u);
        // The upright face turned the way the copy was.
        cv::Mat mask(portrait.size(), CV_8UC1, cv::Scalar(0));
        mask(upright[0]).setTo(255);
        cv::rotate(mask, mask, r.rotate);
        const cv::Rect expected = cv::boundingRect(mask);
        EXPECT_NEAR(faces[0].rect.x, expected.x, 2);
        EXPECT_NEAR(faces[0].rect.y, expected.y, 2);
        EXPECT_NEAR(faces[0].rect.width, expected.width, 2);
        EXPECT_NEAR(faces[0].rect.height, expected.height, 2);
    }
    // An RGB buffer gives what the BGR buffer gives.
    cv::Mat rgb;
    cv::cvtColor(portrait, rgb, cv::COLOR_BGR2RGB);
    std::vector<cv::Rect> from_rgb;
    detector.detect(imaget::fromRawImage(rgb.data, rgb.cols, rgb.rows, irawimage::FORMAT_RGB, false, 0, 0, 0, 0, false, "test"),
                    from_rgb, false);
    EXPECT_EQ(from_rgb, upright);
}

}  // namespace
}  // namespace qel
