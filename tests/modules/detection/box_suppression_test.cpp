/*
 * Compares the index-returning suppression with OpenCV's on random boxes, then runs it and the
 * grouping of scored boxes through tables of small cases worked by hand. The two functions treat
 * their output differently: nmsBoxes replaces what the vector held, while nms appends to it, and
 * the tests seed the vectors to show this. Boxes are corner pairs throughout, except for the
 * rectangles handed to OpenCV. In both functions a ratio must exceed the threshold to count as an
 * overlap; equality is not enough.
 */
#include "modules/detection/box_suppression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <opencv2/dnn.hpp>

#include "support/engine_error.h"

namespace {

using qel::modules::ScoredBox;
using vultex_test::EngineError;
using vultex_test::errorOf;

// Whole-pixel boxes, so that both sides compute the same areas exactly.
TEST(NmsBoxes, AgreesWithOpenCvOnRandomBoxes) {
    // The fixed seed repeats the same boxes from run to run. Sides may be 0, so boxes without area
    // are part of the comparison.
    std::mt19937 random(17);
    std::uniform_int_distribution<int> corner(0, 900), side(0, 120), level(0, 50);
    std::vector<std::vector<float>> boxes;
    std::vector<cv::Rect2d> rects;
    std::vector<float> scores;
    for (int i = 0; i < 10000; ++i) {
        const int x = corner(random), y = corner(random), w = side(random), h = side(random);
        boxes.push_back({float(x), float(y), float(x + w), float(y + h)});
        rects.emplace_back(x, y, w, h);
        // Only 51 levels for 10000 boxes, so about 200 share each score. The results agree only if
        // ties are ordered as OpenCV orders them, by input position.
        scores.push_back(float(level(random)) / 50.0f);  // many equal scores
    }
    struct Case {
        float score_threshold, overlap_threshold, eta;
        int top_k;
    };
    // The cases cover no limit (top_k 0), a limit of the 400 best, and a shrinking threshold. With
    // eta 0.9 OpenCV multiplies the threshold after each kept box while it is above 0.5: 0.9,
    // 0.81, 0.729 and so on down to about 0.478.
    for (const Case& c : {Case{0.1f, 0.3f, 1, 0}, Case{0.2f, 0.7f, 1, 400}, Case{0.5f, 0.9f, 0.9f, 0}}) {
        std::vector<int> ours, theirs;
        // The two calls order their arguments differently: top_k comes before the thresholds here
        // and last in OpenCV's.
        qel::modules::BaseDetection::nmsBoxes(boxes, scores, ours, c.top_k, c.score_threshold, c.overlap_threshold, c.eta);
        cv::dnn::NMSBoxes(rects, scores, c.score_threshold, c.overlap_threshold, theirs, c.eta, c.top_k);
        // Guards against agreement on empty or nearly empty results.
        EXPECT_GT(ours.size(), 10u);
        EXPECT_EQ(ours, theirs) << c.score_threshold << " " << c.overlap_threshold << " " << c.top_k << " " << c.eta;
    }
}

TEST(NmsBoxes, EdgeCases) {
    using Boxes = std::vector<std::vector<float>>;
    struct Case {
        const char* name;
        Boxes boxes;
        std::vector<float> scores;
        float threshold;
        std::vector<int> kept;
    };
    // In the first row the boxes share 100 of a union of 200, a ratio of exactly 0.5, so both
    // stay; in the second they share 110 of 200, 0.55, and the weaker one goes. `kept` lists input
    // indices from the highest score down.
    const std::vector<Case> cases = {
        {"overlap equal to the threshold keeps both", {{0, 0, 20, 10}, {0, 0, 10, 10}}, {0.9f, 0.8f}, 0.5f, {0, 1}},
        {"overlap above the threshold drops", {{0, 0, 20, 10}, {0, 0, 11, 10}}, {0.9f, 0.8f}, 0.5f, {0}},
        {"equal scores keep their order", {{0, 0, 1, 1}, {5, 5, 6, 6}, {9, 9, 10, 10}}, {0.5f, 0.7f, 0.5f}, 0.5f, {1, 0, 2}},
        {"scores not above the score threshold 0 drop", {{0, 0, 1, 1}, {5, 5, 6, 6}}, {0.0f, -1.0f}, 0.5f, {}},
        {"zero-area box against a zero-area kept box", {{1, 1, 1, 1}, {3, 3, 3, 5}}, {0.9f, 0.8f}, 0.5f, {0}},
        {"zero-area box against a box with area", {{0, 0, 4, 4}, {2, 2, 2, 2}}, {0.9f, 0.8f}, 0.5f, {0, 1}},
    };
    for (const Case& c : cases) {
        // The 42 must be gone afterwards, even in the case that keeps nothing.
        std::vector<int> kept = {42};
        qel::modules::BaseDetection::nmsBoxes(c.boxes, c.scores, kept, 0, 0, c.threshold, 1);
        EXPECT_EQ(kept, c.kept) << c.name;
    }
    std::vector<int> kept;
    // One box with no score: lists of different lengths are refused.
    EXPECT_EQ(errorOf([&] { qel::modules::BaseDetection::nmsBoxes({{0, 0, 1, 1}}, {}, kept, 0, 0, 0.5f, 1); }),
              (EngineError{0, "Assertion failed, error code: 0x000000."}));
}

TEST(WeightedNms, Groups) {
    struct Case {
        const char* name;
        std::vector<ScoredBox> boxes;
        int type;
        float threshold;
        std::vector<ScoredBox> result;
    };
    // Type 2 weights the members of a group by the exponentials of their scores, normalised to sum
    // to 1. For 0.9 and 0.5 that is about 0.599 and 0.401, so the merged y2 is 10 * 0.401 + 12 *
    // 0.599, about 11.2.
    const float w9 = std::exp(0.9f) / (std::exp(0.9f) + std::exp(0.5f)), w5 = 1 - w9;
    // Type 1 keeps the best box of a group, type 2 averages the group. In the "first box only"
    // row, the second box overlaps the first by 60/140 and joins it. The third overlaps the second
    // just as much but the first by only 20/180, under 0.2, so it stays. With threshold -1 a ratio
    // of 0 is enough, yet the boxes must still touch: the one starting at x = 3 stays apart.
    const std::vector<Case> cases = {
        {"empty input", {}, 2, 0.5f, {}},
        {"ratio equal to the threshold stays apart", {{0, 0, 2, 1, 0.5f}, {0, 0, 1, 1, 0.9f}}, 1, 0.5f,
         {{0, 0, 1, 1, 0.9f}, {0, 0, 2, 1, 0.5f}}},
        {"a group of one is unchanged", {{1, 2, 3, 4, 0.3f}}, 2, 0.5f, {{1, 2, 3, 4, 0.3f}}},
        {"weighted average of 0.9 and 0.5", {{0, 0, 10, 10, 0.5f}, {0, 0, 10, 12, 0.9f}}, 2, 0.5f,
         {{0, 0, 10, 10 * w5 + 12 * w9, 0.9f * w9 + 0.5f * w5}}},
        {"membership against the first box only",
         {{0, 0, 10, 10, 0.9f}, {4, 0, 14, 10, 0.8f}, {8, 0, 18, 10, 0.7f}}, 1, 0.2f,
         {{0, 0, 10, 10, 0.9f}, {8, 0, 18, 10, 0.7f}}},
        {"a negative threshold groups touching boxes", {{0, 0, 1, 1, 0.9f}, {1, 0, 2, 1, 0.8f}, {3, 0, 4, 1, 0.7f}}, 1,
         -1.0f, {{0, 0, 1, 1, 0.9f}, {3, 0, 4, 1, 0.7f}}},
        {"an empty box is a group of its own", {{0, 0, 1, 1, 0.9f}, {1, 1, 0, 0, 0.8f}}, 1, -1.0f,
         {{0, 0, 1, 1, 0.9f}, {1, 1, 0, 0, 0.8f}}},
        {"equal scores keep their order", {{0, 0, 1, 1, 0.5f}, {5, 5, 6, 6, 0.5f}, {7, 7, 8, 8, 0.5f}}, 1, 0.5f,
         {{0, 0, 1, 1, 0.5f}, {5, 5, 6, 6, 0.5f}, {7, 7, 8, 8, 0.5f}}},
    };
    for (const Case& c : cases) {
        // The box of nines stands for results of an earlier call; new groups must follow it, hence
        // the size plus one and the index i + 1 below.
        std::vector<ScoredBox> boxes = c.boxes, result = {{9, 9, 9, 9, 9}};
        qel::modules::nms(boxes, result, c.type, c.threshold);
        ASSERT_EQ(result.size(), c.result.size() + 1) << c.name;
        for (std::size_t i = 0; i < c.result.size(); ++i) {
            const ScoredBox &got = result[i + 1], &want = c.result[i];
            EXPECT_NEAR(got.x1, want.x1, 1e-5) << c.name;
            EXPECT_NEAR(got.y1, want.y1, 1e-5) << c.name;
            EXPECT_NEAR(got.x2, want.x2, 1e-5) << c.name;
            EXPECT_NEAR(got.y2, want.y2, 1e-5) << c.name;
            EXPECT_NEAR(got.score, want.score, 1e-5) << c.name;
        }
    }
    EXPECT_NEAR(0.9f * w9 + 0.5f * w5, 0.739f, 1e-3);
    std::vector<ScoredBox> boxes = {{0, 0, 1, 1, 0.5f}}, result;
    // An unknown type is refused before anything is appended.
    EXPECT_EQ(errorOf([&] { qel::modules::nms(boxes, result, 3, 0.5f); }),
              (EngineError{0x51e2d84d, "Assertion failed (Wrong nmsType), error code: 0x51e2d84d."}));
    EXPECT_TRUE(result.empty());
    std::vector<ScoredBox> none;
    // With no boxes the type is not examined, so even the unknown type 3 passes.
    EXPECT_NO_THROW(qel::modules::nms(none, result, 3, 0.5f));
}

}  // namespace
