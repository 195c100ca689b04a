// Box operations against independent references: refinement by the inverse of its encoding,
// suppression against OpenCV's, anchors and the feature crop on maps it reproduces exactly.
#include "cnn/tflite/interpreter/tensor.h"
#include "detector/mask_rcnn/anchors.h"
#include "detector/mask_rcnn/box_operations.h"
#include "detector/mask_rcnn/roi_align.h"

#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>

#include <cmath>
#include <random>

using namespace qel::processing;

namespace {

TEST(MaskRcnnBoxes, RefinementDecodesItsEncodingAndClips) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // Reaches from -10 to 10 while the targets end below 1.6, so clipping can't alter the boxes
    // and the loop tests decoding alone.
    const Box everything(-10, -10, 20, 20);
    for (int i = 0; i < 200; ++i) {
        // The floor of 0.05 keeps the sizes away from zero, since they are used as divisors and
        // inside a logarithm below.
        const Box anchor(unit(random), unit(random), 0.05f + unit(random) / 2, 0.05f + unit(random) / 2);
        const Box target(unit(random), unit(random), 0.05f + unit(random) / 2, 0.05f + unit(random) / 2);
        // The regression a network would output for `target` relative to `anchor`.
        const double acy = anchor.y + 0.5 * anchor.height, acx = anchor.x + 0.5 * anchor.width;
        const double tcy = target.y + 0.5 * target.height, tcx = target.x + 0.5 * target.width;
        // The order is y, x, height, width. Centre offsets are in anchor sizes divided by 0.1 and
        // size ratios are logarithms divided by 0.2, so decoding must multiply by the same
        // deviations to get the target back.
        const float deltas[4] = {static_cast<float>((tcy - acy) / anchor.height / 0.1),
                                 static_cast<float>((tcx - acx) / anchor.width / 0.1),
                                 static_cast<float>(std::log(target.height / anchor.height) / 0.2),
                                 static_cast<float>(std::log(target.width / anchor.width) / 0.2)};
        const Box decoded = applyBoxDeltas(anchor, deltas, kBoxDeviations, everything);
        ASSERT_NEAR(decoded.x, target.x, 1e-5);
        ASSERT_NEAR(decoded.y, target.y, 1e-5);
        ASSERT_NEAR(decoded.width, target.width, 1e-5);
        ASSERT_NEAR(decoded.height, target.height, 1e-5);
    }

    struct Clip {
        Box box;
        float deltas[4];
        Box expected;
    };
    const float nan = std::nanf("");
    // An x delta of 1 moves the 0.2 wide box by 1 * 0.1 * 0.2 = 0.02. A width delta of 1 scales
    // the width by exp(0.2) about the unchanged centre 0.6. The box from 0.9 to 1.1 is cut to
    // width 0.1. A box beyond the window, one that only touches its edge at 1.0 and one with a NaN
    // delta all become the zero box at the origin.
    const Clip cases[] = {
        {{0.5f, 0.5f, 0.2f, 0.2f}, {0, 0, 0, 0}, {0.5f, 0.5f, 0.2f, 0.2f}},
        {{0.5f, 0.5f, 0.2f, 0.2f}, {0, 1, 0, 0}, {0.52f, 0.5f, 0.2f, 0.2f}},
        {{0.5f, 0.5f, 0.2f, 0.2f}, {0, 0, 0, 1}, {0.6f - 0.1f * std::exp(0.2f), 0.5f, 0.2f * std::exp(0.2f), 0.2f}},
        {{0.9f, 0.2f, 0.2f, 0.2f}, {0, 0, 0, 0}, {0.9f, 0.2f, 0.1f, 0.2f}},
        {{1.5f, 0.2f, 0.2f, 0.2f}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {{1.0f, 0.2f, 0.2f, 0.2f}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {{0.2f, 0.2f, 0.2f, 0.2f}, {nan, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const Clip& c : cases) {
        const Box out = applyBoxDeltas(c.box, c.deltas, kBoxDeviations, Box(0, 0, 1, 1));
        EXPECT_NEAR(out.x, c.expected.x, 1e-6) << c.box;
        EXPECT_NEAR(out.y, c.expected.y, 1e-6) << c.box;
        EXPECT_NEAR(out.width, c.expected.width, 1e-6) << c.box;
        EXPECT_NEAR(out.height, c.expected.height, 1e-6) << c.box;
    }

    // The far edge loses one pixel before the division by size - 1, so (1025 - 1) / 1024 gives
    // exactly 1.
    std::vector<Box> pixels{{0, 0, 1025, 1025}};
    normalizeBoxes(pixels, 1025, 1025);
    EXPECT_EQ(pixels[0], Box(0, 0, 1, 1));
}

TEST(MaskRcnnBoxes, SuppressionEqualsOpenCvsOnRandomSets) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int set = 0; set < 20; ++set) {
        const int count = 50 + set * 10;
        std::vector<Box> boxes;
        std::vector<cv::Rect2d> rects;
        std::vector<float> scores;
        for (int i = 0; i < count; ++i) {
            boxes.emplace_back(unit(random), unit(random), 0.02f + unit(random) / 4, 0.02f + unit(random) / 4);
            rects.emplace_back(boxes.back().x, boxes.back().y, boxes.back().width, boxes.back().height);
            // Equal scores could be ordered differently by the two implementations, so ties are
            // ruled out. The values run from 0.0005 to just below 1, which puts some on each side
            // of the 0.3 threshold.
            scores.push_back(static_cast<float>(i) / count * 0.999f + 0.0005f);  // distinct
        }
        // Without the shuffle the scores would rise with the index, and a mix-up of input order
        // and score order could follow a fixed pattern.
        std::shuffle(scores.begin(), scores.end(), random);
        const float iou = 0.2f + 0.05f * static_cast<float>(set % 10), threshold = 0.3f;
        std::vector<int> reference;
        cv::dnn::NMSBoxes(rects, scores, threshold, iou, reference);
        const std::uint64_t limit = set % 3 == 0 ? 5 : 1000;
        // Suppression picks boxes by falling score, and later picks never undo earlier ones, so
        // the first five of the full reference are what a run limited to five must return.
        if (reference.size() > limit) reference.resize(limit);
        const std::vector<std::uint64_t> ours = nonMaxSuppression(boxes, scores, limit, iou, threshold);
        ASSERT_EQ(std::vector<int>(ours.begin(), ours.end()), reference) << "set " << set;
    }
}

TEST(MaskRcnnBoxes, SuppressionRulesAtTheirEdges) {
    struct Case {
        const char* what;
        std::vector<Box> boxes;
        std::vector<float> scores;
        std::uint64_t max_output;
        float iou, score_threshold;
        std::vector<std::uint64_t> kept;
    };
    // Kept indices refer to the input and come in order of falling score. Boxes shifted by 0.5
    // share 0.5 of a union of 1.5, an IoU of 1/3. Of two identical boxes the higher score wins,
    // here index 1. With an IoU threshold of 0, a shift of 0.99 leaves an overlap of 0.01 and
    // suppresses, while an overlap of about 5e-7 counts as none.
    const Case cases[] = {
        {"IoU 1/3 under 0.5", {{0, 0, 1, 1}, {0.5f, 0, 1, 1}}, {0.9f, 0.8f}, 10, 0.5f, 0, {0, 1}},
        {"identical boxes", {{0, 0, 1, 1}, {0, 0, 1, 1}}, {0.8f, 0.9f}, 10, 0.99f, 0, {1}},
        {"overlap below 1e-6 never suppresses", {{0, 0, 1, 1}, {0.9999995f, 0, 1, 1}}, {0.9f, 0.8f}, 10, 0, 0, {0, 1}},
        {"overlap above 1e-6 with threshold 0", {{0, 0, 1, 1}, {0.99f, 0, 1, 1}}, {0.9f, 0.8f}, 10, 0, 0, {0}},
        {"score threshold is strict", {{0, 0, 1, 1}, {2, 2, 1, 1}}, {0.5f, 0.6f}, 10, 0.5f, 0.5f, {1}},
        {"NaN score never qualifies", {{0, 0, 1, 1}, {2, 2, 1, 1}}, {std::nanf(""), 0.6f}, 10, 0.5f, 0, {1}},
        {"maxOutput 0", {{0, 0, 1, 1}}, {0.5f}, 0, 0.5f, 0, {}},
        {"maxOutput 2 of three", {{0, 0, 1, 1}, {2, 0, 1, 1}, {4, 0, 1, 1}}, {0.2f, 0.9f, 0.5f}, 2, 0.5f, 0, {1, 2}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nonMaxSuppression(c.boxes, c.scores, c.max_output, c.iou, c.score_threshold), c.kept) << c.what;

    std::vector<float> list{0.1f, std::nanf(""), 0.9f, 0.5f, 0.7f, std::nanf(""), 0.3f};
    keepTopScores(list, 3, [](float s) { return s; });
    // Only which scores survive is checked, not their order; neither NaN may take one of the three
    // places.
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector<float>{0.5f, 0.7f, 0.9f}));
}

TEST(MaskRcnnBoxes, AnchorsFollowLevelsRatiosAndStride) {
    // One 4 x 4 level of a 64 x 64 image, stride 2: cells (0, 0), (0, 2), (2, 0), (2, 2) at 16 pixels each.
    std::vector<Box> anchors = generateAnchors({32}, {4, 1}, 2, {{4, 4}}, 64, 64);
    ASSERT_EQ(anchors.size(), 8u);
    EXPECT_EQ(anchorCount(2, 2, {{4, 4}}), 8u);
    // Ratio is width over height at constant area: scale 32 with ratio 4 gives 32 * 2 by 32 / 2,
    // or 64 x 16. Anchors are centred on the cell's offset, so cell (0, 0) puts that box at (-32,
    // -8). The ratio varies fastest, then the column, then the row.
    std::vector<Box> expected{{-32, -8, 64, 16}, {-16, -16, 32, 32}, {32 - 32, -8, 64, 16}, {32 - 16, -16, 32, 32},
                              {-32, 24, 64, 16}, {-16, 16, 32, 32}, {0, 24, 64, 16}, {16, 16, 32, 32}};
    normalizeBoxes(expected, 64, 64);
    for (std::size_t i = 0; i < anchors.size(); ++i) EXPECT_EQ(anchors[i], expected[i]) << i;

    // Levels 256, 128, 64 and 32 high in a 1024 image: 4, 8, 16 and 32 pixels per cell.
    const std::vector<LevelSize> levels{{256, 256}, {128, 128}, {64, 64}, {32, 32}};
    anchors = generateAnchors({8, 16, 32, 64}, {1}, 1, levels, 1024, 1024);
    ASSERT_EQ(anchors.size(), anchorCount(1, 1, levels));
    std::size_t first = 0;
    for (const int pixels : {4, 8, 16, 32}) {
        // With one ratio and stride 1, neighbouring anchors are neighbouring cells of a row.
        // Multiplying by 1023 undoes the normalisation, so the difference is the cell size in
        // pixels.
        const Box second = anchors[first + 1];  // cell (0, 1)
        EXPECT_NEAR(second.x * 1023 - anchors[first].x * 1023, static_cast<float>(pixels), 1e-3) << pixels;
        // Levels follow one another in the list, so this skips all cells of the current one, such
        // as 256 * 256 = 65536 for 4-pixel cells.
        first += static_cast<std::size_t>(1024 / pixels) * static_cast<std::size_t>(1024 / pixels);
    }

    // 2^30 pixels per cell: the offset of cell 3 (3 * 2^30) does not fit an int.
    anchors = generateAnchors({2}, {1}, 1, {{4, 1}}, 1 << 30, 1 << 30);
    ASSERT_EQ(anchors.size(), 4u);
    for (int x = 0; x < 4; ++x) {
        // The product is formed in double so that the expected value doesn't overflow either.
        Box expected(static_cast<float>(x * 1073741824.0) - 1, -1, 2, 2);
        normalizeBox(expected, 1 << 30, 1 << 30);
        EXPECT_EQ(anchors[static_cast<std::size_t>(x)], expected) << x;
    }
}

// Builds a tensor that holds its own buffer. Type and dimensions are set first because the byte
// count is worked out from them; scale and zero point matter only for quantised types.
qel::tflite::Tensor poolTensor(qel::tflite::TensorType type, std::vector<int> dims, float scale = 0, int zero = 0) {
    qel::tflite::Tensor t;
    t.type = type;
    t.dims = std::move(dims);
    t.params = {scale, zero};
    t.bytes = t.elementCount() * qel::tflite::elementSize(type);
    t.storage = qel::tflite::AlignedBytes(t.bytes);
    t.data = t.storage.data();
    return t;
}

TEST(MaskRcnnBoxes, CropAndResizeSamplesALinearMapExactly) {
    const int height = 9, width = 13, channels = 3;
    // Bilinear interpolation reproduces a linear function exactly, so the expected value is known
    // at any fractional position. Over this map the values run from -0.5 to 4, which at scale 0.05
    // and zero point 30 become 20 to 110 and fit a byte without saturating.
    auto linear = [](double y, double x, int c) { return 0.25 * y - 0.125 * x + 0.5 * c + 1.0; };
    std::vector<float> values;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) values.push_back(static_cast<float>(linear(y, x, c)));
    const FeatureMap map{values.data(), height, width, channels};

    struct Case {
        Box box;
        std::vector<int> dims;
    };
    // Pool height and width are the two dimensions before the channels, with one or two leading
    // ones. The last box leaves the map on the left and at the bottom: its columns sample x at
    // -0.5, -0.3, -0.1, 0.1, 0.3 and 0.5, so the first three fall outside.
    const Case cases[] = {
        {{0.1f, 0.2f, 0.5f, 0.6f}, {1, 7, 5, channels}},
        {{0.0f, 0.0f, 1.0f, 1.0f}, {1, 1, 3, 3, channels}},
        {{0.3f, 0.4f, 0.2f, 0.1f}, {1, 1, 1, channels}},
        {{-0.5f, 0.6f, 1.0f, 0.8f}, {1, 4, 6, channels}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.box);
        for (const auto type : {qel::tflite::TensorType::kFloat32, qel::tflite::TensorType::kUInt8}) {
            const float scale = 0.05f;
            const int zero = 30;
            qel::tflite::Tensor target = poolTensor(type, c.dims, scale, zero);
            const cv::Size pool = poolSize(target);
            cropAndResize(map, c.box, pool, target);
            for (int i = 0; i < pool.height; ++i)
                for (int j = 0; j < pool.width; ++j) {
                    // Samples include both edges of the box, hence the division by pool size - 1.
                    // A pool of one would divide by zero and takes the centre instead: the third
                    // box gives y = 0.45 * 8 = 3.6 and x = 0.4 * 12 = 4.8.
                    const double y = pool.height > 1 ? (c.box.y + i * c.box.height / (pool.height - 1)) * (height - 1)
                                                     : (c.box.y + c.box.height / 2) * (height - 1);
                    const double x = pool.width > 1 ? (c.box.x + j * c.box.width / (pool.width - 1)) * (width - 1)
                                                    : (c.box.x + c.box.width / 2) * (width - 1);
                    const bool inside = y >= 0 && y <= height - 1 && x >= 0 && x <= width - 1;
                    for (int ch = 0; ch < channels; ++ch) {
                        const std::size_t at = (static_cast<std::size_t>(i) * pool.width + j) * channels + ch;
                        // Outside the map the real value is 0, which in the quantised tensor is
                        // the zero point 30 and not byte 0.
                        const double expected = inside ? linear(y, x, ch) : 0.0;
                        // Rounding to the nearest quantised step may cost half a step, 0.025, so
                        // the byte tensor gets that tolerance.
                        if (type == qel::tflite::TensorType::kFloat32)
                            ASSERT_NEAR(target.dataAs<float>()[at], expected, 1e-5) << i << ", " << j;
                        else
                            ASSERT_NEAR(scale * (target.dataAs<std::uint8_t>()[at] - zero), expected, scale / 2 + 1e-6)
                                << i << ", " << j;
                    }
                }
        }
    }

    // An integer target is refused, and so is a shape of two dimensions, which can't hold height,
    // width and channels.
    qel::tflite::Tensor ints = poolTensor(qel::tflite::TensorType::kInt32, {1, 2, 2, channels});
    EXPECT_THROW(cropAndResize(map, Box(0, 0, 1, 1), cv::Size(2, 2), ints), std::runtime_error);
    EXPECT_THROW(poolSize(poolTensor(qel::tflite::TensorType::kFloat32, {4, channels})), std::runtime_error);
}

TEST(MaskRcnnBoxes, CropLevelFollowsProposalSize) {
    struct Case {
        Box box;
        int level;
    };
    // With four levels the result stays within 0 to 3: full and half size both give the top level,
    // and smaller boxes step down to 0. Sides of 1e-30 have an area that underflows to zero in
    // float, so they must end at level 0 like the empty box.
    const Case cases[] = {
        {{0, 0, 1, 1}, 3}, {{0, 0, 0.5f, 0.5f}, 3}, {{0, 0, 0.3f, 0.3f}, 2}, {{0, 0, 0.2f, 0.2f}, 1},
        {{0, 0, 0.1f, 0.1f}, 0}, {{0, 0, 1e-30f, 1e-30f}, 0}, {{0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(roiAlignLevel(c.box, 4), c.level) << c.box;
}

}  // namespace
