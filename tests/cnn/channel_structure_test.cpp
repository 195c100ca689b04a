/*
 * Builds layers that add, select or reorder channels from small hand-written records, runs them
 * forward and compares the floats exactly. Tensors keep the channels of a pixel side by side, with
 * pixels in row-major order, and the expected indices rest on that. The last test only constructs
 * layers, from records whose numbers do not fit together, and compares the full text of the error.
 */
#include "cnn/labels.h"
#include "cnn/layers/channel_structure.h"
#include "cnn_test_helpers.h"

#include <gtest/gtest.h>

using namespace cnn_test;
using qel::cnn::Size;
using qel::cnn::Tensor;
namespace labels = qel::cnn::labels;
namespace layers = qel::cnn::meat_simd128;

namespace {

float at(const Tensor& t, std::uint64_t c, std::uint64_t r, std::uint64_t k) {
    // For size {20, 2, 3}, channel 8 of row 1, column 2 is at (1 * 3 + 2) * 20 + 8 = 108.
    return t.data()[(r * t.size().cols + k) * t.size().channels + c];
}

}  // namespace

TEST(CnnChannelStructure, DepthSumAddsGroupsInOrderAndCopiesTail) {
    // The fields mean 2 groups of 8 channels to add and 4 to copy: 2 * 8 + 4 = 20 channels in, 8 +
    // 4 = 12 out.
    auto sum = build<layers::DepthSum>(record(labels::depth_sum_v2, {20, 2, 3}, {12, 2, 3}, {2, 8, 4}), 2);
    const Tensor input = randomTensor({20, 2, 3}, 5);
    Tensor output;
    sum->forward(input, output);
    for (std::uint64_t r = 0; r < 2; ++r)
        for (std::uint64_t k = 0; k < 3; ++k) {
            for (std::uint64_t j = 0; j < 8; ++j) EXPECT_EQ(at(output, j, r, k), at(input, j, r, k) + at(input, 8 + j, r, k));
            for (std::uint64_t j = 0; j < 4; ++j) EXPECT_EQ(at(output, 8 + j, r, k), at(input, 16 + j, r, k));
        }

    auto v1 = build<layers::DepthSum>(record(labels::depth_sum, {12, 1, 1}, {4, 1, 1}, {3}), 1);
    const Tensor small = randomTensor({12, 1, 1}, 6);
    v1->forward(small, output);
    // Three groups of four with no tail. The brackets fix the order of the additions, because
    // float sums can differ in the last bits when regrouped and the comparison is exact.
    for (int j = 0; j < 4; ++j) EXPECT_EQ(output.data()[j], (small.data()[j] + small.data()[4 + j]) + small.data()[8 + j]);
}

TEST(CnnChannelStructure, NarrowKeepsPixelOrderAndSwapsRowsCols) {
    auto narrow = build<layers::Narrow>(record(labels::narrow, {12, 2, 3}, {8, 3, 2}, {4, 8}));
    const Tensor input = randomTensor({12, 2, 3}, 8);
    Tensor output;
    narrow->forward(input, output);
    ASSERT_EQ(output.size(), (Size{8, 3, 2}));
    // Offset 4 and length 8 keep channels 4 to 11 of 12. Pixels keep their linear place although
    // rows and columns swap, so pixel 1 of the output starts at 8 and reads from 1 * 12 + 4 = 16.
    for (std::uint64_t p = 0; p < 6; ++p)
        for (std::uint64_t c = 0; c < 8; ++c) EXPECT_EQ(output.data()[p * 8 + c], input.data()[p * 12 + 4 + c]);
}

TEST(CnnChannelStructure, ViewKeepsPlanarOrder) {
    auto view = build<layers::View>(record(labels::view, {2, 2, 2}, {8, 1, 1}));
    const Tensor input = tensorOf({2, 2, 2}, {0, 10, 1, 11, 2, 12, 3, 13});  // channel 0: 0..3, channel 1: 10..13
    Tensor output;
    view->forward(input, output);
    // With a single output pixel the eight channels are the input read channel by channel, not in
    // its interleaved storage order.
    EXPECT_EQ(valuesOf(output), (std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13}));

    auto back = build<layers::View>(record(labels::view, {8, 1, 1}, {2, 2, 2}));
    Tensor round_trip;
    back->forward(output, round_trip);
    EXPECT_EQ(valuesOf(round_trip), valuesOf(input));
}

TEST(CnnChannelStructure, LoadFailures) {
    struct Case {
        std::function<void()> action;
        std::string message;
    };
    // Each action fails in the constructor. In the overflow case 0x40000000 * 4 is 2^32, which
    // wraps to 0 in 32 bits; adding the tail of 4 would then match the 4 stored channels by
    // accident.
    const std::vector<Case> cases = {
        {[] { build<layers::DepthSum>(record(labels::depth_sum, {4, 1, 1}, {4, 1, 1}, {1}), 1); },
         "Assertion '_k >= 2' failed, error code: 0x00000000."},
        {[] { build<layers::DepthSum>(record(labels::depth_sum_v2, {8, 1, 1}, {4, 1, 1}, {2, 0, 0}), 2); },
         "Assertion '_sum_l > 0' failed, error code: 0x00000000."},
        {[] { build<layers::DepthSum>(record(labels::depth_sum_v2, {8, 1, 1}, {4, 1, 1}, {2, 4, -4}), 2); },
         "Assertion '_copy_l >= 0' failed, error code: 0x00000000."},
        {[] { build<layers::DepthSum>(record(labels::depth_sum, {12, 1, 1}, {4, 1, 1}, {2}), 1); },
         "Assertion 'input_size().channels == size_t(_sum_l * _k + _copy_l)' failed, error code: 0x00000000."},
        // _sum_l * _k overflows 32 bits: must not wrap around to the stored channel count.
        {[] { build<layers::DepthSum>(record(labels::depth_sum_v2, {4, 1, 1}, {4, 1, 1}, {0x40000000, 4, 4}), 2); },
         "Assertion 'input_size().channels == size_t(_sum_l * _k + _copy_l)' failed, error code: 0x00000000."},
        {[] { build<layers::Narrow>(record(labels::narrow, {8, 2, 2}, {4, 2, 2}, {2, 4})); },
         "Assertion '_offset % 4 == 0' failed, error code: 0xb1733925."},
        {[] { build<layers::Narrow>(record(labels::narrow, {8, 2, 3}, {4, 2, 3}, {0, 4})); },
         "Assertion 'input_size().rows == output_size().cols && input_size().cols == output_size().rows' failed, error code: 0x83be4309."},
        {[] { build<layers::Narrow>(record(labels::narrow, {8, 2, 2}, {4, 2, 2}, {8, 4})); },
         "Assertion 'input_size().channels >= _length + _offset' failed, error code: 0x65d6f242."},
        {[] { build<layers::View>(record(labels::view, {2, 2, 2}, {4, 1, 1})); },
         "Assertion 'input_size().total() == output_size().total()' failed, error code: 0x00000000."},
    };
    // errorOf gives "" when nothing is thrown, so a check that no longer fires shows up as a
    // mismatch too.
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.action), c.message);
    // A negative offset would read before each pixel: refused.
    EXPECT_NE(errorOf([] { build<layers::Narrow>(record(labels::narrow, {4, 2, 2}, {4, 2, 2}, {-4, 4})); }), "");
    // The accepted limit: offset 4 plus length 4 uses exactly the 8 channels, and rows and columns
    // are swapped as required.
    EXPECT_EQ(errorOf([] { build<layers::Narrow>(record(labels::narrow, {8, 2, 3}, {4, 3, 2}, {4, 4})); }), "");
}
