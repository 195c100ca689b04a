/*
 * Pins down the box suppression functions with tables of hand-computed cases, plus one comparison
 * of greedyNms with OpenCV on random boxes. The cases fix the edges where such code tends to
 * drift: IoU equal to the threshold, shared edges, inverted or empty boxes, equal scores and the
 * order of the result. Results are compared exactly where the boxes pass through unchanged, and
 * with a float tolerance where they are averaged or divided. The output conventions differ:
 * nmsBoxes appends to its output, greedyNms replaces it, while insertWithSuppression and
 * dropPartsOfFaces edit the list they are given.
 */
#include "detector/box_suppression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <opencv2/dnn.hpp>

#include "support/engine_error.h"

namespace qel::detector {

// Compares floats exactly, so a box passes only if it came through suppression without being
// recomputed. It stands outside the unnamed namespace because GoogleTest and std::vector find it
// by argument-dependent lookup, which does not search there.
bool operator==(const ScoredBox& a, const ScoredBox& b) {
    return a.box.x1 == b.box.x1 && a.box.y1 == b.box.y1 && a.box.x2 == b.box.x2 && a.box.y2 == b.box.y2 &&
           a.score == b.score;
}

// GoogleTest calls this to show corners and score in a failure message instead of raw bytes.
void PrintTo(const ScoredBox& b, std::ostream* out) {
    *out << "{" << b.box.x1 << ", " << b.box.y1 << ", " << b.box.x2 << ", " << b.box.y2 << " : " << b.score << "}";
}

namespace {

TEST(BoxSuppression, OverlapPredicates) {
    // Two 10 x 10 boxes shifted by 5 share 50 of 100 + 100 - 50 = 150. Touching edges count as
    // intersecting although the IoU is 0, so the two predicates are not interchangeable. An
    // inverted box intersects nothing, even where its corners lie on the other box.
    const struct {
        CornerBox a, b;
        bool intersect;
        float iou;
    } cases[] = {
        {{0, 0, 10, 10}, {0, 0, 10, 10}, true, 1.f},
        {{0, 0, 10, 10}, {5, 0, 15, 10}, true, 50.f / 150.f},
        {{0, 0, 10, 10}, {10, 0, 20, 10}, true, 0.f},    // shared edge
        {{0, 0, 10, 10}, {10.5f, 0, 20, 10}, false, 0.f},
        {{0, 0, 10, 10}, {2, 12, 8, 20}, false, 0.f},
        {{10, 0, 0, 10}, {0, 0, 10, 10}, false, 0.f},    // inverted in x
        {{0, 0, 10, 10}, {0, 10, 10, 0}, false, 0.f},    // inverted in y
        {{0, 0, 10, 10}, {2, 2, 4, 4}, true, 4.f / 100.f},
    };
    // Intersection is checked with the arguments both ways round, so an inverted box must be
    // rejected on either side.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.b.x1 << "," << c.b.y1 << "," << c.b.x2 << "," << c.b.y2);
        EXPECT_EQ(boxesIntersect(c.a, c.b), c.intersect);
        EXPECT_EQ(boxesIntersect(c.b, c.a), c.intersect);
        EXPECT_FLOAT_EQ(boxIoU(c.a, c.b), c.iou);
    }
}

TEST(BoxSuppression, PlainSuppressionKeepsTheBestOfEachGroup) {
    // A box joins a group only when it intersects the head and their IoU is strictly above the
    // threshold. Both conditions matter at threshold -1: the box at x 3 has IoU 0, which is above
    // -1, yet stays because it does not touch the head. In the case of the member that never heads
    // a group, b shares 60 / 140 = 0.43 with a and c, but c shares only 20 / 180 = 0.11 with a, so
    // c survives at 0.3.
    const struct {
        const char* name;
        std::vector<ScoredBox> boxes;
        float threshold;
        std::vector<ScoredBox> expected;
    } cases[] = {
        {"shared edge kept at threshold 0", {{{0, 0, 10, 10}, .9f}, {{10, 0, 20, 10}, .8f}}, 0.f,
         {{{0, 0, 10, 10}, .9f}, {{10, 0, 20, 10}, .8f}}},
        {"identical boxes merge below 1", {{{0, 0, 10, 10}, .5f}, {{0, 0, 10, 10}, .7f}}, .99f, {{{0, 0, 10, 10}, .7f}}},
        {"IoU equal to the threshold keeps both", {{{0, 0, 10, 10}, .9f}, {{5, 0, 15, 10}, .8f}}, 50.f / 150.f,
         {{{0, 0, 10, 10}, .9f}, {{5, 0, 15, 10}, .8f}}},
        {"sorted by score", {{{0, 0, 1, 1}, .1f}, {{5, 5, 6, 6}, .3f}, {{9, 9, 10, 10}, .2f}}, .5f,
         {{{5, 5, 6, 6}, .3f}, {{9, 9, 10, 10}, .2f}, {{0, 0, 1, 1}, .1f}}},
        {"ties keep input order", {{{0, 0, 10, 10}, .5f}, {{1, 0, 11, 10}, .5f}, {{30, 0, 40, 10}, .5f}}, .3f,
         {{{0, 0, 10, 10}, .5f}, {{30, 0, 40, 10}, .5f}}},
        // b joins a's group; c overlaps b but not a, so it heads its own group.
        {"a member never heads a group", {{{0, 0, 10, 10}, .9f}, {{4, 0, 14, 10}, .8f}, {{8, 0, 18, 10}, .7f}}, .3f,
         {{{0, 0, 10, 10}, .9f}, {{8, 0, 18, 10}, .7f}}},
        {"empty input", {}, .5f, {}},
        {"a negative threshold groups touching boxes only",
         {{{0, 0, 1, 1}, .9f}, {{1, 0, 2, 1}, .8f}, {{3, 0, 4, 1}, .7f}}, -1.f, {{{0, 0, 1, 1}, .9f}, {{3, 0, 4, 1}, .7f}}},
        {"an inverted box is a group of its own", {{{0, 0, 1, 1}, .9f}, {{1, 1, 0, 0}, .8f}}, -1.f,
         {{{0, 0, 1, 1}, .9f}, {{1, 1, 0, 0}, .8f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ScoredBox> boxes = c.boxes, output;
        // Type 1 is the plain mode: the head of each group is output unchanged.
        nmsBoxes(boxes, output, 1, c.threshold);
        EXPECT_EQ(output, c.expected);
    }
}

TEST(BoxSuppression, EqualScoresKeepInputOrderInLongLists) {
    std::vector<ScoredBox> boxes, output;
    // The boxes are 5 wide at steps of 10, so none overlap and all 40 come out; only the order is
    // tested. Indices divisible by 3 score 0.25, the others 0.5. The length matters, because an
    // unstable sort may happen to keep equal elements in order in a short list.
    for (int i = 0; i < 40; ++i) boxes.push_back({{float(10 * i), 0, float(10 * i + 5), 5}, i % 3 ? .5f : .25f});
    std::vector<ScoredBox> expected;
    // Builds the stable order by hand: all 0.5 boxes in input order, then all 0.25 boxes.
    for (float score : {.5f, .25f})
        for (const ScoredBox& box : boxes)
            if (box.score == score) expected.push_back(box);
    nmsBoxes(boxes, output, 1, .5f);
    EXPECT_EQ(output, expected);
}

TEST(BoxSuppression, WeightedSuppressionAveragesByExpScore) {
    // Type 2 averages a group. A group of one has to come back bit for bit, without rounding from
    // multiplying and dividing by its weight.
    std::vector<ScoredBox> one = {{{1.25f, 2.5f, 7.75f, 9.125f}, .6f}}, output;
    nmsBoxes(one, output, 2, .5f);
    EXPECT_EQ(output, one);

    // The IoU is 64 / 136 = 0.47, above 0.3, so the two merge. Equal scores mean equal weights: x1
    // is (0 + 2) / 2 = 1 and y2 is (10 + 12) / 2 = 11.
    std::vector<ScoredBox> equal = {{{0, 0, 10, 10}, .5f}, {{2, 2, 12, 12}, .5f}};
    // Needed because nmsBoxes appends; the box of the previous step would otherwise still be at
    // index 0.
    output.clear();
    nmsBoxes(equal, output, 2, .3f);
    ASSERT_EQ(output.size(), 1u);
    EXPECT_FLOAT_EQ(output[0].box.x1, 1.f);
    EXPECT_FLOAT_EQ(output[0].box.y2, 11.f);
    EXPECT_FLOAT_EQ(output[0].score, .5f);

    std::vector<ScoredBox> unequal = {{{0, 0, 10, 10}, 1.f}, {{2, 0, 12, 10}, 0.f}};
    output.clear();
    nmsBoxes(unequal, output, 2, .3f);
    // The weights are exp(1) and exp(0) = 1, so the first box has the share w = 0.731. That gives
    // x1 = 2 * 0.269 = 0.538 and x2 = 10.538. The score is averaged the same way: 1 * w + 0 * (1 -
    // w) = w.
    const float w = std::exp(1.f) / (std::exp(1.f) + 1.f);
    ASSERT_EQ(output.size(), 1u);
    EXPECT_FLOAT_EQ(output[0].box.x1, 2 * (1 - w));
    EXPECT_FLOAT_EQ(output[0].box.x2, 10 * w + 12 * (1 - w));
    EXPECT_FLOAT_EQ(output[0].score, w);
}

TEST(BoxSuppression, AppendsToTheOutput) {
    std::vector<ScoredBox> boxes = {{{0, 0, 1, 1}, .5f}};
    // The box already there has the lower score and still stays first: existing output is not
    // sorted together with the new boxes.
    std::vector<ScoredBox> output = {{{7, 7, 8, 8}, .1f}};
    nmsBoxes(boxes, output, 1, .5f);
    EXPECT_EQ(output, (std::vector<ScoredBox>{{{7, 7, 8, 8}, .1f}, {{0, 0, 1, 1}, .5f}}));
}

TEST(BoxSuppression, OnlineInsertion) {
    const ScoredBox a{{0, 0, 10, 10}, .8f}, b{{20, 0, 30, 10}, .6f}, c{{3, 0, 13, 10}, .7f};
    // The kept list stays in order of insertion, not of score: when a replaces c, it goes to the
    // end, behind b. For the beaten candidate, the IoU with a is 60 / 140 = 0.43 and with the 0.5
    // box 80 / 120 = 0.67, both above 0.3, so it loses to the first and removes the second.
    const struct {
        const char* name;
        std::vector<ScoredBox> kept;
        ScoredBox candidate;
        float threshold;
        std::vector<ScoredBox> expected;
    } cases[] = {
        {"disjoint: appended", {a}, b, .3f, {a, b}},
        {"stronger: replaces", {c, b}, a, .3f, {b, a}},
        {"equal score: the first stays", {a}, {{1, 0, 11, 10}, .8f}, .3f, {a}},
        // The candidate loses to a but still removes the weaker c it overlaps.
        {"beaten candidate removes weaker", {a, b, {{6, 0, 16, 10}, .5f}}, {{4, 0, 14, 10}, .7f}, .3f, {a, b}},
        {"IoU at the threshold: both stay", {a}, {{5, 0, 15, 10}, .9f}, 50.f / 150.f, {a, {{5, 0, 15, 10}, .9f}}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        std::vector<ScoredBox> kept = t.kept;
        insertWithSuppression(kept, t.candidate, t.threshold);
        EXPECT_EQ(kept, t.expected);
    }
}

TEST(BoxSuppression, CoveredShare) {
    // The share is the intersection divided by the area of the first box, so swapping the
    // arguments changes the result: a 2 x 2 box inside a 10 x 10 one is covered fully, the other
    // way round only by 4 / 100. A box without area gives 0 instead of a division by zero.
    const struct {
        CornerBox inner, outer;
        float share;
    } cases[] = {
        {{2, 2, 4, 4}, {0, 0, 10, 10}, 1.f},
        {{0, 0, 10, 10}, {2, 2, 4, 4}, 4.f / 100.f},
        {{5, 0, 15, 10}, {0, 0, 10, 10}, 0.5f},
        {{10, 0, 20, 10}, {0, 0, 10, 10}, 0.f},  // shared edge
        {{4, 4, 4, 8}, {0, 0, 10, 10}, 0.f},     // no area
        {{6, 0, 4, 10}, {0, 0, 10, 10}, 0.f},    // inverted
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(coveredShare(c.inner, c.outer), c.share) << c.inner.x1;
}

// The parts of a face go, whatever the order; separate faces, faces overlapping by half or
// less and two faces inside one larger box stay.
TEST(BoxSuppression, DropsThePartsOfFaces) {
    // The shares that decide: weak_half lies 50 / 55 = 0.91 inside the face and must go,
    // half_outside 20 / 60 = 0.33 and must stay. A higher score does not protect a part, as
    // strong_half shows.
    const ScoredBox face{{10, 10, 90, 110}, 0.95f};
    const ScoredBox weak_half{{40, 40, 95, 80}, 0.84f};      // 50 of 55 wide inside
    const ScoredBox weak_eye{{20, 30, 50, 60}, 0.83f};       // wholly inside
    const ScoredBox strong_half{{40, 40, 95, 80}, 0.97f};    // scores above the whole face
    const ScoredBox half_outside{{-30, 20, 30, 60}, 0.80f};  // a third inside
    const ScoredBox other_face{{120, 10, 200, 110}, 0.90f};
    const ScoredBox two_faces{{0, 0, 210, 120}, 0.75f};  // holds face and other_face
    // In the case of the two faces inside a weaker box, both are wholly covered by it and both
    // score higher; all three stay. Two identical boxes cover each other fully and stay as well.
    // Survivors keep their input order.
    const struct {
        const char* what;
        std::vector<ScoredBox> boxes, kept;
    } cases[] = {
        {"weaker parts", {weak_half, face, weak_eye}, {face}},
        {"a stronger part alone", {strong_half, face}, {face}},
        {"a stronger part beside a weaker one", {face, weak_eye, strong_half}, {face}},
        {"half outside", {face, half_outside}, {face, half_outside}},
        {"two faces", {face, other_face, weak_eye}, {face, other_face}},
        {"two faces inside a weaker box", {two_faces, face, other_face}, {two_faces, face, other_face}},
        {"the same box twice", {face, face}, {face, face}},
    };
    for (const auto& c : cases) {
        std::vector<ScoredBox> boxes = c.boxes;
        dropPartsOfFaces(boxes, kPartOfFaceShare);
        EXPECT_EQ(boxes, c.kept) << c.what;
    }
}

// Whole-pixel boxes, so that both sides compute the same areas exactly.
TEST(BoxSuppression, GreedyAgreesWithOpenCvOnRandomBoxes) {
    // The fixed seed makes the boxes repeat from run to run. Sides may be 0, so boxes without area
    // are included, and 51 score levels over 10000 boxes force many ties.
    std::mt19937 random(17);
    std::uniform_int_distribution<int> corner(0, 900), side(0, 120), level(0, 50);
    std::vector<std::vector<float>> boxes;
    std::vector<cv::Rect2d> rects;
    std::vector<float> scores;
    for (int i = 0; i < 10000; ++i) {
        const int x = corner(random), y = corner(random), w = side(random), h = side(random);
        boxes.push_back({float(x), float(y), float(x + w), float(y + h)});
        // OpenCV takes a corner with width and height, where greedyNms takes two corners.
        rects.emplace_back(x, y, w, h);
        scores.push_back(float(level(random)) / 50.0f);  // many equal scores
    }
    const struct {
        float score_threshold, overlap_threshold, eta;
        int top_k;
    } cases[] = {{0.1f, 0.3f, 1, 0}, {0.2f, 0.7f, 1, 400}, {0.5f, 0.9f, 0.9f, 0}};
    // A top_k of 0 means no limit. An eta below 1 lowers the overlap threshold while boxes are
    // being kept, so the last case covers that path too.
    for (const auto& c : cases) {
        std::vector<int> ours, theirs;
        greedyNms(boxes, scores, ours, c.top_k, c.score_threshold, c.overlap_threshold, c.eta);
        cv::dnn::NMSBoxes(rects, scores, c.score_threshold, c.overlap_threshold, theirs, c.eta, c.top_k);
        // Keeps the comparison from passing on two empty or nearly empty lists.
        EXPECT_GT(ours.size(), 10u);
        EXPECT_EQ(ours, theirs) << c.score_threshold << " " << c.overlap_threshold << " " << c.top_k << " " << c.eta;
    }
}

TEST(BoxSuppression, GreedyEdgeCases) {
    using Boxes = std::vector<std::vector<float>>;
    // The first two cases overlap by 100 / 200 = 0.5 and 110 / 200 = 0.55 around the threshold
    // 0.5. Two boxes without area count as fully overlapping however far apart they are, so the
    // second goes; against a box with area such a box stays. Under kWhole a 0.9 x 0.9 box has area
    // 0 and falls under the same rule. The 1.5 x 1.5 pair has IoU 0.33 or 0.5 depending on the
    // area rule, either side of 0.4.
    const struct {
        const char* name;
        Boxes boxes;
        std::vector<float> scores;
        float threshold;
        AreaRule areas;
        std::vector<int> kept;
    } cases[] = {
        {"overlap equal to the threshold keeps both", {{0, 0, 20, 10}, {0, 0, 10, 10}}, {0.9f, 0.8f}, 0.5f,
         AreaRule::kExact, {0, 1}},
        {"overlap above the threshold drops", {{0, 0, 20, 10}, {0, 0, 11, 10}}, {0.9f, 0.8f}, 0.5f, AreaRule::kExact, {0}},
        {"equal scores keep their order", {{0, 0, 1, 1}, {5, 5, 6, 6}, {9, 9, 10, 10}}, {0.5f, 0.7f, 0.5f}, 0.5f,
         AreaRule::kExact, {1, 0, 2}},
        {"scores not above the score threshold 0 drop", {{0, 0, 1, 1}, {5, 5, 6, 6}}, {0.0f, -1.0f}, 0.5f,
         AreaRule::kExact, {}},
        {"zero-area box against a zero-area kept box", {{1, 1, 1, 1}, {3, 3, 3, 5}}, {0.9f, 0.8f}, 0.5f,
         AreaRule::kExact, {0}},
        {"zero-area box against a box with area", {{0, 0, 4, 4}, {2, 2, 2, 2}}, {0.9f, 0.8f}, 0.5f, AreaRule::kExact,
         {0, 1}},
        // 1.5 x 1.5 boxes sharing 1 x 1.5: exact IoU 0.5, whole-pixel IoU 1 / (2 + 2 - 1).
        {"whole-pixel areas", {{0, 0, 1.5f, 1.5f}, {0.5f, 0, 2, 1.5f}}, {0.9f, 0.8f}, 0.4f, AreaRule::kWhole, {0, 1}},
        {"exact areas", {{0, 0, 1.5f, 1.5f}, {0.5f, 0, 2, 1.5f}}, {0.9f, 0.8f}, 0.4f, AreaRule::kExact, {0}},
        {"boxes under a square pixel have no whole area", {{0, 0, 0.9f, 0.9f}, {5, 5, 5.9f, 5.9f}}, {0.9f, 0.8f}, 0.5f,
         AreaRule::kWhole, {0}},
    };
    for (const auto& c : cases) {
        // The 42 must vanish: greedyNms clears the list before filling it.
        std::vector<int> kept = {42};
        greedyNms(c.boxes, c.scores, kept, 0, 0, c.threshold, 1, c.areas);
        EXPECT_EQ(kept, c.kept) << c.name;
    }
    std::vector<int> kept;
    // One box and no scores: lists of different length must raise an error.
    EXPECT_EQ(vultex_test::errorOf([&] { greedyNms({{0, 0, 1, 1}}, {}, kept, 0, 0, 0.5f, 1); }),
              (vultex_test::EngineError{0, "Assertion failed, error code: 0x000000."}));
}

TEST(BoxSuppression, UnknownTypeFailsAtTheFirstGroup) {
    // With no boxes there is no group, so even the unknown type 3 passes without an error; one box
    // is enough to make type 0 fail.
    std::vector<ScoredBox> none, output;
    nmsBoxes(none, output, 3, .5f);
    std::vector<ScoredBox> boxes = {{{0, 0, 1, 1}, .5f}};
    EXPECT_EQ(vultex_test::errorOf([&] { nmsBoxes(boxes, output, 0, .5f); }),
              (vultex_test::EngineError{0x51e2d84d, "Assertion failed (Wrong nms_type), error code: 0x51e2d84d."}));
}

}  // namespace
}  // namespace qel::detector
