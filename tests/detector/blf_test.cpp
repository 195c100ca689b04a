/*
 * Tests the BLF face detector at two levels. Synthetic model files with chosen anchors,
 * regressions and logits make each box and score computable by hand, which covers decoding,
 * suppression, thresholds, record layout and the sharing of engines. Real model files are then run
 * on photos, against framed faces and against the same network in OpenCV's dnn. Each fixture
 * installs its key table in `SetUp`, because model files are read under a named key.
 */
#include "detector/blf/blf_adapter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "detector/blf_reference.h"
#include "detector/blf_test_model.h"
#include "detector/photo_faces.h"
#include "detector/real_models.h"
#include "detector/retinaface_test_model.h"
#include "detector/test_model_keys.h"
#include "support/engine_error.h"
#include "support/fetched_data.h"

namespace qel {
namespace {

using namespace detector_test;
using vultex_test::EngineError;
using vultex_test::errorOf;

// Centre and size of the anchor. With size 1, a regression divided by the input side is directly
// an offset from the image's centre.
constexpr std::array<float, 4> kAnchor = {0.5f, 0.5f, 1.f, 1.f};
// Key points k0 to k5 (normalised): eyes, nose, mouth, the two sides of the head.
constexpr std::array<float, 12> kPoints = {.375f, .375f, .625f, .375f, .5f, .5f, .5f, .625f, .25f, .4375f, .75f, .4375f};

// Moves only the x values, which sit at the even indices. A NaN `dx` therefore spoils each x and
// leaves each y finite.
std::array<float, 12> shifted(float dx) {
    std::array<float, 12> p = kPoints;
    for (std::size_t i = 0; i < p.size(); i += 2) p[i] += dx;
    return p;
}

// Anchors with the same box (centre 0.5, 0.5, size 0.4) and the given logits and points.
BlfFile sameBoxes(const std::vector<float>& logits, const std::vector<std::array<float, 12>>& points) {
    BlfFile file;
    // Anchors, regression rows and scores grow in step, one of each per logit, so `points` needs
    // at least as many entries as `logits`.
    for (std::size_t i = 0; i < logits.size(); ++i) {
        file.anchors.push_back(kAnchor);
        const auto row = blfRow(kAnchor, 0.5f, 0.5f, 0.4f, 0.4f, points[i]);
        file.regressions.insert(file.regressions.end(), row.begin(), row.end());
        file.scores.push_back(logits[i]);
    }
    return file;
}

std::shared_ptr<imaget::ImageT> greyImage(int cols, int rows) { return imageOf(cv::Mat(rows, cols, CV_8UC3, cv::Scalar::all(90))); }

std::vector<DetectedRect> detectBlf(BlfAdapter& adapter, const std::shared_ptr<imaget::ImageT>& image) {
    // Starts with two stale records, so a `detect` that appended to the vector instead of
    // replacing its content would fail the size checks.
    std::vector<DetectedRect> records(2);
    EXPECT_TRUE(adapter.detect(image, records, false));
    return records;
}

class BlfSyntheticTest : public testing::Test {
protected:
    void SetUp() override { useTestKeyTable(); }

    // The default `score_threshold` of 0 lets through whatever passes the coarse threshold, since
    // a sigmoid score is not negative. Tests of the final threshold raise it later with
    // `setThreshold`.
    BlfAdapter adapter(const BlfFile& file, float coarse = 0.5f, float nms = 0.3f, float score_threshold = 0.f) {
        files.push_back(std::make_unique<TempFile>(blfFileBytes(file, "blf-front"), "blf"));
        return BlfAdapter(files.back()->path, "blf-front", settings, coarse, nms, score_threshold);
    }

    cnn::RuntimeSettings settings;
    // Holds the model files until the test ends, so that their paths outlive the call that wrote
    // them.
    std::vector<std::unique_ptr<TempFile>> files;
};

// Key points on a 512 x 512 image: k0 (192, 192), k1 (320, 192), k2 (256, 256), k3 (256, 320),
// k4 (128, 224), k5 (384, 224): d45 256, d25 131.9, dm 128, so x = min(384, 192 - 64) = 128,
// y = 192 - 96 = 96, width 256, height 2.15 * 128 = 275.2. Points shifted by 1/64: x + 8.
TEST_F(BlfSyntheticTest, DecodeSuppressionAndFaceBoxRows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The regressions were computed for an anchor centred at 0.5. Moving only the anchor to 2.5
    // shifts the decoded box by 2, so it spans 2.3 to 2.7 across.
    BlfFile outside = sameBoxes({2.f}, {kPoints});
    outside.anchors[0][0] = 2.5f;  // the box lies right of 1: clamped to zero width
    // Expected scores are sigmoids of the logits: 1 gives 0.731059 and 2 gives 0.880797. A logit
    // of 0 gives exactly 0.5, which does not exceed the coarse threshold. An `nms` of -1 turns
    // suppression off; otherwise the anchors' equal boxes overlap fully and one face remains.
    const struct {
        const char* name;
        BlfFile file;
        float coarse, nms;
        cv::Size image;
        std::vector<std::pair<cv::Rect, float>> expected;
    } rows[] = {
        {"one face", sameBoxes({2.f}, {kPoints}), .5f, .3f, {512, 512}, {{{128, 96, 256, 275}, 0.880797f}}},
        {"image scale per axis", sameBoxes({2.f}, {kPoints}), .5f, .3f, {1024, 512}, {{{256, 96, 512, 275}, 0.880797f}}},
        {"no suppression: anchor order", sameBoxes({1.f, 2.f}, {kPoints, shifted(1 / 64.f)}), .5f, -1.f, {512, 512},
         {{{128, 96, 256, 275}, 0.731059f}, {{136, 96, 256, 275}, 0.880797f}}},
        {"the stronger replaces", sameBoxes({1.f, 2.f}, {kPoints, shifted(1 / 64.f)}), .5f, .3f, {512, 512},
         {{{136, 96, 256, 275}, 0.880797f}}},
        {"equal scores: the first stays", sameBoxes({2.f, 2.f}, {kPoints, shifted(1 / 64.f)}), .5f, .3f, {512, 512},
         {{{128, 96, 256, 275}, 0.880797f}}},
        {"coarse threshold is strict", sameBoxes({0.f}, {kPoints}), .5f, .3f, {512, 512}, {}},
        {"logit clipped at 100", sameBoxes({1000.f}, {kPoints}), .5f, .3f, {512, 512}, {{{128, 96, 256, 275}, 1.f}}},
        {"box outside the input skipped", outside, .5f, .3f, {512, 512}, {}},
        {"non-finite outputs dropped", sameBoxes({nan, 2.f}, {kPoints, shifted(nan)}), .5f, -1.f, {512, 512}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto detector = adapter(row.file, row.coarse, row.nms);
        const auto records = detectBlf(detector, greyImage(row.image.width, row.image.height));
        ASSERT_EQ(records.size(), row.expected.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            // Rectangles must match exactly, as fractions are cut off: the height of 275.2 becomes
            // 275.
            EXPECT_EQ(records[i].rect, row.expected[i].first);
            EXPECT_NEAR(records[i].score, row.expected[i].second, 1e-6);
        }
    }
}

TEST_F(BlfSyntheticTest, RecordsBridgeAndThresholds) {
    auto detector = adapter(sameBoxes({2.f}, {kPoints}));
    auto records = detectBlf(detector, greyImage(512, 512));
    ASSERT_EQ(records.size(), 1u);
    const DetectedRect& r = records[0];
    EXPECT_EQ(r.id, -1);
    EXPECT_FALSE(r.eyes_flag || r.points_flag || r.angle_flag);
    // Slots 4 and 5 hold the sides of the head in swapped order, k5 before k4, and the last two
    // slots stay zero. The points are filled although `points_flag` is false.
    const cv::Point2f expected[8] = {{192, 192}, {320, 192}, {256, 256}, {256, 320}, {384, 224}, {128, 224}, {0, 0}, {0, 0}};
    for (std::size_t slot = 0; slot < 8; ++slot) EXPECT_EQ(r.points[slot], expected[slot]) << slot;

    detector.setThreshold(r.score);  // a score equal to the threshold passes
    EXPECT_EQ(detectBlf(detector, greyImage(512, 512)).size(), 1u);
    // The next float above the score is the smallest threshold that must reject it; together with
    // the check before, this pins the comparison as inclusive.
    detector.setThreshold(std::nextafter(r.score, 2.f));
    EXPECT_TRUE(detectBlf(detector, greyImage(512, 512)).empty());
    // Back to 0, or the detections below would come out empty and indexing the first record would
    // be invalid.
    detector.setThreshold(0);

    // Gray frames are read as three equal channels.
    EXPECT_EQ(detectBlf(detector, imageOf(cv::Mat(512, 512, CV_8UC1, cv::Scalar(90))))[0].rect, r.rect);

    // Engine side, turned by a quarter: the turned frame is 512 wide and 1024 high, where the
    // face is (128, 192, 256, 550), mapped back by (y, W - x - w, h, w).
    detector::DetectionParams params;
    params.base_angle = 1;
    // The cast selects the `detect` of the `FaceDetector` interface, which applies `params` and
    // returns faces, instead of the one that fills records.
    const auto faces = static_cast<detector::FaceDetector&>(detector).detect(greyImage(1024, 512), params, cv::Mat());
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].rect, cv::Rect(192, 512 - 128 - 256, 550, 256));
    // Unlike the rectangle, the eyes are expected in the turned frame's coordinates: k0 is 0.375 *
    // 512 = 192 across and 0.375 * 1024 = 384 down.
    EXPECT_EQ(faces[0].left_eye, cv::Point2f(192, 384));
    EXPECT_EQ(faces[0].right_eye, cv::Point2f(320, 384));
    EXPECT_FALSE(faces[0].eyes_flag || faces[0].score_flag);
}

TEST_F(BlfSyntheticTest, EqualKeysShareOneEngine) {
    const TempFile file(blfFileBytes(sameBoxes({2.f}, {kPoints}), "blf-front"), "blf");
    cnn::RuntimeSettings shared;
    shared.no_advanced_multithreading = true;
    {
        // Same path, key name and settings, so these two share an engine. `own` differs only in
        // `num_threads` and must load a second one.
        BlfAdapter first(file.path, "blf-front", shared, .5f, .3f, 0);
        BlfAdapter second(file.path, "blf-front", shared, .5f, .3f, 0);
        cnn::RuntimeSettings other = shared;
        other.num_threads = 2;
        BlfAdapter own(file.path, "blf-front", other, .5f, .3f, 0);
        // The count is static and not tied to one adapter, so this test relies on no other adapter
        // being alive.
        EXPECT_EQ(detector::BlfEngineHandle::loadedCount(), 2u);
    }
    // Leaving the block destroys the three adapters, and the engines must go with their last user.
    EXPECT_EQ(detector::BlfEngineHandle::loadedCount(), 0u);
}

TEST_F(BlfSyntheticTest, BlockOrderFollowsScoresFirst) {
    BlfFile file = sameBoxes({2.f}, {kPoints});
    // The flag in the file and the order in which its network puts out the blocks are set together
    // so that they agree; the face must then equal that of the regressions-first file.
    file.scores_first = file.network_scores_first = true;
    auto detector = adapter(file);
    EXPECT_EQ(detectBlf(detector, greyImage(512, 512))[0].rect, cv::Rect(128, 96, 256, 275));

    // A network giving the regressions first does not fit a forced scores_first.
    const TempFile regressions_first(blfFileBytes(sameBoxes({2.f}, {kPoints}), "blf-front"), "blf");
    cnn::RuntimeSettings forced;
    forced.aux_switch_1 = true;
    // The mismatch is reported by the constructor, before an image is given.
    EXPECT_EQ(errorOf([&] { BlfAdapter(regressions_first.path, "blf-front", forced, .5f, .3f, 0); }),
              (EngineError{0x47c2a9b5, "Assertion failed, error code: 0x47c2a9b5."}));
}

// Real files and photos.

class BlfTest : public testing::Test {
protected:
    void SetUp() override { useInstalledKeyTable(); }

    // `side` picks both the file and the key it is read under, so the two names must keep
    // matching. The coarse and final thresholds are both 0.5.
    BlfAdapter adapter(const std::string& side) {
        return BlfAdapter(modelPath("blf_" + side + ".bin"), "blf-" + side, settings, 0.5f, 0.3f, 0.5f);
    }

    cnn::RuntimeSettings settings;
};

std::vector<cv::Rect> rects(BlfAdapter& adapter, const cv::Mat& image) {
    std::vector<cv::Rect> out;
    adapter.detect(imageOf(image), out, false);
    return out;
}

TEST_F(BlfTest, FindsTheFaceOfEachSingleFacePhoto) {
    for (const std::string side : {"front", "back"}) {
        auto detector = adapter(side);
        for (const PhotoFaces& p : photoFaces()) {
            // Photos with no face or several are passed over, so that exactly one match and no
            // extra box can be demanded.
            if (p.faces.size() != 1) continue;
            SCOPED_TRACE(side + " " + p.name);
            const auto found = rects(detector, photo(p.name));
            const Matches m = matchFaces(p.faces, found);
            EXPECT_EQ(m.found, 1);
            EXPECT_EQ(m.false_boxes, 0);
        }
    }
}

// Each framed face of the group photo inside a black square of four times its size.
TEST_F(BlfTest, FindsEachGroupFaceInACutOfFourTimesItsSize) {
    const cv::Mat group = photo("group_photo.jpg");
    for (const std::string side : {"front", "back"}) {
        auto detector = adapter(side);
        // Relies on the first entry of `photoFaces()` being the one for the group photo loaded
        // above.
        for (const cv::Rect& face : photoFaces().front().faces) {
            SCOPED_TRACE(side + " " + std::to_string(face.x) + "," + std::to_string(face.y));
            const int s = 4 * std::max(face.width, face.height);
            // Centred on the face: a 50 x 60 face gives s = 240, and the square begins 120 pixels
            // left of and above the middle of the face.
            const cv::Rect square(face.x + face.width / 2 - s / 2, face.y + face.height / 2 - s / 2, s, s);
            cv::Mat cut(s, s, CV_8UC3, cv::Scalar::all(0));
            // The square can reach past the photo's edge. Only the common part is copied, at its
            // offset within the square, and the rest stays black. With the square's corner at
            // (-20, 30), the copy starts at column 20 of the cut.
            const cv::Rect inside = square & cv::Rect(0, 0, group.cols, group.rows);
            group(inside).copyTo(cut(inside - square.tl()));
            // The framed face is moved into the cut's coordinates, the ones the detector answers
            // in.
            const Matches m = matchFaces({face - square.tl()}, rects(detector, cut));
            EXPECT_EQ(m.found, 1);
            EXPECT_EQ(m.false_boxes, 0);
        }
    }
}

// The network of each file against its ONNX copy in OpenCV's dnn on the portrait: outputs
// within 2e-3 relative, and every detection 0.01 above the coarse threshold found by a plain
// decode of the copy's outputs within 1 pixel and 2e-3.
TEST_F(BlfTest, NetworkMatchesItsCopyInOpenCvDnn) {
    const cv::Mat portrait = photo("portrait.jpg");
    for (const std::string side : {"front", "back"}) {
        SCOPED_TRACE(side);
        const char* const variable = side == "front" ? "VULTEX_BLF_FRONT_ONNX" : "VULTEX_BLF_BACK_ONNX";
        VULTEX_FETCHED_DATA(copy, variable);
        const BlfModel model = readBlfModel(modelPath("blf_" + side + ".bin"), "blf-" + side);
        float fx, fy;
        // `fx` and `fy` are set here and used again by the plain decode, which needs them to bring
        // boxes back to portrait pixels.
        const cv::Mat input = prepareBlfInput(portrait, model.width, model.height, fx, fy);
        cnn::Tensor in, out;
        in.resize(model.network->input_size());
        std::copy_n(input.ptr<float>(), in.size().total(), in.data());
        model.network->forward(in, out);
        const std::size_t n = model.anchors.size();
        // The output is two leading values, then 16 regressions per anchor, then one score per
        // anchor. The slices below depend on this layout and on the regressions coming first,
        // hence both assertions.
        ASSERT_EQ(out.size().total(), 2 + 17 * n);
        ASSERT_FALSE(model.scores_first);
        const std::vector<float> regressions(out.data() + 2, out.data() + 2 + 16 * n);
        const std::vector<float> scores(out.data() + 2 + 16 * n, out.data() + 2 + 17 * n);

        cv::dnn::Net net = cv::dnn::readNetFromONNX(copy);
        std::vector<float> their_regressions, their_scores;
        runDnnCopy(net, input, n, their_regressions, their_scores);
        ASSERT_EQ(their_regressions.size(), regressions.size());
        ASSERT_EQ(their_scores.size(), scores.size());
        // Largest difference relative to `b`, with a divisor of at least 1 so that values near
        // zero do not inflate it: 0.01 off at 10 counts as 0.001, but at 0.1 as 0.01. It indexes
        // both vectors by the length of `a`, so the sizes are asserted equal first.
        const auto worst = [](const std::vector<float>& a, const std::vector<float>& b) {
            float w = 0;
            for (std::size_t i = 0; i < a.size(); ++i) w = std::max(w, std::abs(a[i] - b[i]) / std::max(1.f, std::abs(b[i])));
            return w;
        };
        EXPECT_LE(worst(regressions, their_regressions), 2e-3f);
        EXPECT_LE(worst(scores, their_scores), 2e-3f);

        const float coarse = 0.5f;
        // Suppression is off because the plain decode has none; with it on, the two sets of boxes
        // would not be comparable.
        BlfAdapter detector(modelPath("blf_" + side + ".bin"), "blf-" + side, settings, coarse, -1, coarse);
        std::vector<DetectedRect> records;
        detector.detect(imageOf(portrait), records, false);
        const auto theirs = plainBlfDecode(model, their_regressions, their_scores, fx, fy, coarse);
        int compared = 0;
        for (const DetectedRect& r : records) {
            // A score just above the threshold may fall just below it in the copy and be missing
            // there: 0.5002 here could be 0.4999 in the other network.
            if (r.score <= coarse + 0.01f) continue;
            ++compared;
            bool matched = false;
            // Searches the whole list instead of pairing by index, since borderline detections may
            // be present on one side only.
            for (const PlainDetection& d : theirs)
                matched = matched || (std::abs(d.rect.x - r.rect.x) <= 1 && std::abs(d.rect.y - r.rect.y) <= 1 &&
                                      std::abs(d.rect.width - r.rect.width) <= 1 &&
                                      std::abs(d.rect.height - r.rect.height) <= 1 && std::abs(d.score - r.score) <= 2e-3f);
            EXPECT_TRUE(matched) << r.rect << " " << r.score;
        }
        // Without this, a detector that found nothing would pass.
        EXPECT_GT(compared, 0);
    }
}

}  // namespace
}  // namespace qel
