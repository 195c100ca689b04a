/*
 * Checks how overlapping detection rectangles are merged into clusters, with hand-worked tables
 * first and OpenCV's own grouping as the reference last. The function under test works in place:
 * the rectangle list shrinks to one mean rectangle per kept cluster, and the optional weights,
 * scores and shapes lists shrink with it. Those lists run parallel to the rectangles, so their
 * lengths must match on entry, and one test pins that a mismatch raises an error before the data
 * is touched. The last test feeds unfiltered cascade hits from real photos to both
 * implementations.
 */
#include "fitter/lbf/group_rectangles.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "image/image_test_data.h"
#include "support/engine_error.h"

using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

using Rects = std::vector<cv::Rect>;
using Shapes = std::vector<std::vector<cv::Point2f>>;

// The count must not be negative, because the cast would turn it into a huge size.
Rects repeated(const cv::Rect& r, int times) { return Rects(static_cast<std::size_t>(times), r); }

Rects joined(Rects a, const Rects& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LbfGroupRectangles, ThresholdsContainmentAndRounding) {
    const cv::Rect small(10, 10, 20, 20);  // not similar to `large` at eps 0.2, but inside it
    const cv::Rect large(0, 0, 50, 50);
    // The threshold is inclusive: three equal rectangles survive threshold 3. A cluster inside
    // another is dropped only where the outer one has more members, so 2 in 3 and 3 in 4 go, while
    // 2 in 2 and 3 in 3 stay. In the last case the x means 10.5 and 101.5 become 10 and 102, and
    // the width mean 20.5 becomes 20.
    const struct {
        const char* name;
        int threshold;
        Rects input;
        Rects expected;
        std::vector<std::int32_t> weights;
    } cases[] = {
        {"threshold 0 keeps lone rectangles", 0, {{0, 0, 10, 10}, {100, 100, 10, 10}}, {{0, 0, 10, 10}, {100, 100, 10, 10}}, {1, 1}},
        {"a cluster as large as the threshold is kept", 3, repeated(small, 3), {small}, {3}},
        {"two alone survive threshold 2", 2, repeated(small, 2), {small}, {2}},
        {"two inside two survive", 2, joined(repeated(small, 2), repeated(large, 2)), {small, large}, {2, 2}},
        {"two inside three are dropped", 2, joined(repeated(small, 2), repeated(large, 3)), {large}, {3}},
        {"three inside three survive", 2, joined(repeated(small, 3), repeated(large, 3)), {small, large}, {3, 3}},
        {"three inside four are dropped", 2, joined(repeated(small, 3), repeated(large, 4)), {large}, {4}},
        {"means round half to even", 1,
         {{10, 0, 20, 20}, {11, 0, 20, 20}, {101, 0, 21, 20}, {102, 0, 20, 20}},
         {{10, 0, 20, 20}, {102, 0, 20, 20}}, {2, 2}},
    };
    for (const auto& c : cases) {
        Rects rects = c.input;
        // No cluster can have -1 members, so a weight the call failed to write would show in the
        // comparison.
        std::vector<std::int32_t> weights(rects.size(), -1);
        qel::lbf::groupRectangles(rects, c.threshold, &weights, nullptr, nullptr, 0.2);
        EXPECT_EQ(rects, c.expected) << c.name;
        EXPECT_EQ(weights, c.weights) << c.name;
    }
}

TEST(LbfGroupRectangles, ScoresAndShapesAreAveragedPerCluster) {
    // The first and third rectangles form one cluster although another stands between them, and
    // the result keeps the order in which clusters first appear. Their scores 1 and 2 average to
    // 1.5, and their first points (0, 0) and (2, 4) to (1, 2); the lone rectangle keeps its
    // values.
    Rects rects{{0, 0, 20, 20}, {200, 0, 20, 20}, {1, 1, 20, 20}};
    std::vector<float> scores{1, 7, 2};
    Shapes shapes{{{0, 0}, {1, 1}}, {{9, 9}, {9, 9}}, {{2, 4}, {3, 5}}};
    qel::lbf::groupRectangles(rects, 1, nullptr, &scores, &shapes, 0.2);
    EXPECT_EQ(rects, (Rects{{0, 0, 20, 20}, {200, 0, 20, 20}}));
    EXPECT_EQ(scores, (std::vector<float>{1.5f, 7}));
    EXPECT_EQ(shapes, (Shapes{{{1, 2}, {2, 3}}, {{9, 9}, {9, 9}}}));
}

TEST(LbfGroupRectangles, MismatchedListsAreRefusedBeforeAnythingChanges) {
    // These two would merge at threshold 1, so a call that grouped before checking would leave a
    // shorter list for the comparison at the end.
    const Rects input{{0, 0, 20, 20}, {1, 1, 20, 20}};
    Rects rects = input;
    std::vector<float> one_score{1};
    std::vector<std::int32_t> one_weight{1};
    Shapes one_shape{{{0, 0}}};
    Shapes uneven{{{0, 0}}, {{0, 0}, {1, 1}}};
    EXPECT_EQ(errorOf([&] { qel::lbf::groupRectangles(rects, 1, nullptr, &one_score, nullptr, 0.2); }),
              (EngineError{0, "Assertion '!scores || rectList.size() == scores->size()' failed, error code: 0x00000000."}));
    EXPECT_EQ(errorOf([&] { qel::lbf::groupRectangles(rects, 1, &one_weight, nullptr, nullptr, 0.2); }),
              (EngineError{0, "Assertion '!weights || rectList.size() == weights->size()' failed, error code: 0x00000000."}));
    EXPECT_EQ(errorOf([&] { qel::lbf::groupRectangles(rects, 1, nullptr, nullptr, &one_shape, 0.2); }),
              (EngineError{0, "Assertion '!shapes || rectList.size() == shapes->size()' failed, error code: 0x00000000."}));
    EXPECT_EQ(errorOf([&] { qel::lbf::groupRectangles(rects, 1, nullptr, nullptr, &uneven, 0.2); }).code, 0xdb1d1b5cu);
    EXPECT_EQ(rects, input);
    EXPECT_EQ(uneven, (Shapes{{{0, 0}}, {{0, 0}, {1, 1}}}));
}

// Raw hits of OpenCV's frontal-face cascade, without neighbour filtering.
Rects rawCascadeHits(const std::string& photo) {
    cv::CascadeClassifier cascade("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml");
    EXPECT_FALSE(cascade.empty());
    cv::Mat gray = cv::imread(image_test::sharedPath("data/photos/" + photo), cv::IMREAD_GRAYSCALE);
    EXPECT_FALSE(gray.empty()) << photo;
    Rects hits;
    // Zero neighbours makes OpenCV return its raw candidates. If the cascade or photo didn't load,
    // the empty list ends the calling test at its size check.
    if (!cascade.empty() && !gray.empty()) cascade.detectMultiScale(gray, hits, 1.1, 0, 0, cv::Size(30, 30));
    return hits;
}

TEST(LbfGroupRectangles, AgreesWithOpenCvAboveTheThreshold) {
    for (const char* photo : {"portrait.jpg", "group_photo.jpg"}) {
        const Rects hits = rawCascadeHits(photo);
        ASSERT_GT(hits.size(), 10u) << photo;
        for (int threshold : {1, 2, 3}) {
            Rects ours = hits;
            std::vector<std::int32_t> our_weights(ours.size());
            qel::lbf::groupRectangles(ours, threshold, &our_weights, nullptr, nullptr, 0.2);
            Rects theirs = hits;
            std::vector<int> their_weights;
            cv::groupRectangles(theirs, their_weights, threshold, 0.2);
            // Without this, two empty results would count as agreement.
            ASSERT_FALSE(theirs.empty()) << photo;

            Rects heavier;
            std::vector<int> heavier_weights;
            for (std::size_t i = 0; i < ours.size(); ++i) {
                ASSERT_GE(our_weights[i], threshold);
                // OpenCV keeps only clusters with more members than the threshold, while this
                // grouping also keeps those that equal it. At threshold 2 a pair is therefore
                // skipped here, and the rest must match in value and order.
                if (our_weights[i] == threshold) continue;
                heavier.push_back(ours[i]);
                heavier_weights.push_back(our_weights[i]);
            }
            EXPECT_EQ(heavier, theirs) << photo << " threshold " << threshold;
            EXPECT_EQ(heavier_weights, their_weights) << photo << " threshold " << threshold;
        }
    }
}

}  // namespace
