// The classifier head's choice of class and its per-class suppression with the overall limit.
#include "detector/mask_rcnn/classifier_head.h"
#include "stage_models.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace qel::processing;

namespace {

// Foreground classes are those from 1 up, and the table fixes how ties fall. Equal foreground
// scores go to the lower id, so {0.2, 0.4, 0.4} gives class 1, while a foreground class that
// merely equals the background still wins, so {0.4, 0.4, 0.2} also gives class 1. All zeros fall
// back to background with score 0, and a NaN background does not block class 1.
TEST(MaskRcnnHead, BestClassPrefersTheFirstForegroundMaximum) {
    struct Case {
        std::vector<float> probabilities;
        std::int32_t classId;
        float score;
    };
    const Case cases[] = {
        {{0.5f, 0.3f, 0.2f}, 0, 0.5f},
        {{0.2f, 0.4f, 0.4f}, 1, 0.4f},
        {{0.1f, 0.2f, 0.7f}, 2, 0.7f},
        {{0.4f, 0.4f, 0.2f}, 1, 0.4f},
        {{0.0f, 0.0f, 0.0f}, 0, 0.0f},
        {{std::nanf(""), 0.3f}, 1, 0.3f},
    };
    for (const Case& c : cases) {
        const auto [classId, score] = bestClass(c.probabilities.data(), static_cast<int>(c.probabilities.size()));
        EXPECT_EQ(classId, c.classId) << testing::PrintToString(c.probabilities);
        // Exact float equality is right here because the expected score is one of the input
        // values, not a computed one.
        EXPECT_EQ(score, c.score) << testing::PrintToString(c.probabilities);
    }
}

TEST(MaskRcnnHead, SuppressesPerClassAndKeepsTheBestUpToTheLimit) {
    // Each head gets a bare pointer and size into these bytes, so the vector is declared first and
    // outlives them.
    const std::vector<char> model = mask_rcnn_test::headModel({});
    auto head = [&](int maxInstances) {
        // Four empty names cover the class ids 0 to 3 used below. The last argument, 0.5, is the
        // score minimum: the box scoring exactly 0.5 has to go.
        return ClassifierHeadTFLite({model.data(), model.size(), ""}, std::vector<std::string>(4), maxInstances, 1, 0.3f, 0.5f);
    };
    using Classified = ClassifierHeadTFLite::ClassifiedBox;
    // The two class 1 boxes share 0.19 x 0.2 of area, an overlap of about 0.9, so the weaker one
    // is suppressed. The class 2 box on the same spot survives because classes do not compete.
    const std::vector<Classified> boxes{
        {{0.0f, 0.0f, 0.2f, 0.2f}, 0.9f, 1}, {{0.01f, 0.0f, 0.2f, 0.2f}, 0.8f, 1},  // overlapping, class 1
        {{0.0f, 0.0f, 0.2f, 0.2f}, 0.7f, 2},                                         // same place, class 2
        {{0.5f, 0.5f, 0.2f, 0.2f}, 0.6f, 3},                                         // alone
        {{0.5f, 0.5f, 0.2f, 0.2f}, 0.95f, 0},                                        // background
        {{0.5f, 0.5f, 0.0f, 0.2f}, 0.99f, 1},                                        // no width
        {{0.8f, 0.8f, 0.1f, 0.1f}, 0.5f, 2},                                         // not above the minimum
    };
    // Sorting makes the check independent of the order in which the classes are emitted.
    auto scores = [](const std::vector<Classified>& kept) {
        std::vector<float> s;
        for (const Classified& b : kept) s.push_back(b.score);
        std::sort(s.begin(), s.end());
        return s;
    };
    // A limit of 0 means no limit. With a limit of 1 the answer is 0.9, which shows that the
    // background box (0.95) and the box without width (0.99) are gone before the limit is applied.
    EXPECT_EQ(scores(head(0).suppressPerClass(boxes)), (std::vector<float>{0.6f, 0.7f, 0.9f}));
    EXPECT_EQ(scores(head(2).suppressPerClass(boxes)), (std::vector<float>{0.7f, 0.9f}));
    EXPECT_EQ(scores(head(1).suppressPerClass(boxes)), (std::vector<float>{0.9f}));
}

}  // namespace
