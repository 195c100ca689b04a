/*
 * Compares the pooling and linear layers with plain reference code and checks the failures they
 * report. A test describes a layer by its sizes and fields, turns these into a record, builds the
 * module from it and runs forward on random or constant input. The references follow the layers'
 * order of floating-point operations, because outputs are compared for exact equality and a
 * different order could change the last bits. The failure tests match assertion texts, which also
 * fixes the order in which some checks run.
 */
#include "cnn/labels.h"
#include "cnn/layers/linear.h"
#include "cnn/layers/pooling.h"
#include "cnn_test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace cnn_test;
using qel::cnn::Size;
using qel::cnn::Tensor;
namespace labels = qel::cnn::labels;
namespace layers = qel::cnn::meat_simd128;

namespace {

// The values are filled by position from brace lists: padding, kernel, then stride, with rows
// before columns in each pair. Reordering the fields would silently change the test cases.
struct Window {
    int pad_row, pad_col, kernel_rows, kernel_cols, d_row, d_col;
};

// Pooling written from the formula: inside positions only, rows outer.
std::vector<float> referencePooling(const Tensor& in, const Size& out, const Window& w, bool max) {
    const Size& s = in.size();
    std::vector<float> result(out.total());
    // The divisor is the full window, even where part of it lies in the padding.
    const float inverse = 1.f / float(w.kernel_rows * w.kernel_cols);
    for (std::uint64_t i = 0; i < out.rows; ++i)
        for (std::uint64_t j = 0; j < out.cols; ++j)
            for (std::uint64_t c = 0; c < s.channels; ++c) {
                // The maximum starts at -1e9, so a window with no position inside the input
                // returns exactly that value.
                float v = max ? -1e9f : 0.f;
                for (int a = 0; a < w.kernel_rows; ++a)
                    for (int b = 0; b < w.kernel_cols; ++b) {
                        // Positions are signed because padding makes them negative: with pad_row 1
                        // the first window starts at row -1. In unsigned arithmetic that would
                        // wrap to a huge number.
                        const long r = long(i) * w.d_row - w.pad_row + a;
                        const long k = long(j) * w.d_col - w.pad_col + b;
                        if (r < 0 || k < 0 || r >= long(s.rows) || k >= long(s.cols)) continue;
                        // Channels lie next to each other within a pixel, and pixels run row by
                        // row. With 9 columns and 12 channels, row 1, column 2, channel 3 is at (9
                        // + 2) * 12 + 3 = 135.
                        const float x = in.data()[(r * long(s.cols) + k) * long(s.channels) + long(c)];
                        v = max ? std::max(v, x) : v + x;
                    }
                result[(i * out.cols + j) * s.channels + c] = max ? v : v * inverse;
            }
    return result;
}

// Padding changes both the tag and the layout. The window {0, 0, 2, 2, 2, 2} is stored as four
// fields, while {1, 2, 3, 3, 2, 1} keeps all six with the padding in front. One nonzero padding
// value is enough for both to be written.
ModuleRecord poolingRecord(bool max, const Size& in, const Size& out, const Window& w) {
    const bool padded = w.pad_row || w.pad_col;
    const std::uint32_t tag = max ? (padded ? labels::spatial_max_pooling_padded : labels::spatial_max_pooling)
                                  : (padded ? labels::spatial_average_pooling_padded : labels::spatial_average_pooling);
    std::vector<std::int32_t> fields{w.kernel_rows, w.kernel_cols, w.d_row, w.d_col};
    if (padded) fields.insert(fields.begin(), {w.pad_row, w.pad_col});
    return record(tag, sizeOf(in), sizeOf(out), fields);
}

// The flag must follow the same condition as in poolingRecord, so that the module is built for the
// form the record was written in.
std::unique_ptr<qel::cnn::Module> pooling(bool max, const Size& in, const Size& out, const Window& w) {
    const bool padded = w.pad_row || w.pad_col;
    if (max) return build<layers::SpatialMaxPooling>(poolingRecord(max, in, out, w), padded);
    return build<layers::SpatialAveragePooling>(poolingRecord(max, in, out, w), padded);
}

}  // namespace

TEST(CnnPooling, MatchesReference) {
    struct Case {
        Size in;
        Window w;
    };
    // The cases include channel counts below four, unequal padding and strides, and windows lying
    // wholly in the padding, as with padding 3 around a 2 x 2 kernel. In the 16-channel case the
    // last of five input columns is never reached, since a width of 2 and a stride of 2 cover only
    // four.
    const std::vector<Case> cases = {
        {{4, 4, 4}, {0, 0, 2, 2, 2, 2}},   {{12, 7, 9}, {1, 2, 3, 3, 2, 1}},
        {{3, 5, 5}, {1, 1, 3, 3, 1, 1}},   {{16, 6, 5}, {0, 0, 3, 2, 1, 2}},
        {{1, 4, 4}, {3, 3, 2, 2, 1, 1}},   {{8, 3, 3}, {2, 2, 2, 2, 1, 1}},
    };
    for (const Case& c : cases)
        for (const bool max : {true, false}) {
            // The division rounds down, so a window that would not fit completely is dropped. For
            // 7 x 9 input with padding 1 and 2, a 3 x 3 kernel and strides 2 and 1, the output is
            // (7 + 2 - 3) / 2 + 1 = 4 rows and (9 + 4 - 3) / 1 + 1 = 11 columns.
            const Size out{c.in.channels, (c.in.rows + 2 * c.w.pad_row - c.w.kernel_rows) / c.w.d_row + 1,
                           (c.in.cols + 2 * c.w.pad_col - c.w.kernel_cols) / c.w.d_col + 1};
            const Tensor input = randomTensor(c.in, 9);
            Tensor output;
            pooling(max, c.in, out, c.w)->forward(input, output);
            EXPECT_EQ(valuesOf(output), referencePooling(input, out, c.w, max)) << c.in.channels << " max " << max;
        }
}

TEST(CnnPooling, PaddedAverageCountsWholeWindowAndMaxPaddingIsMinusBillion) {
    Tensor ones = tensorOf({4, 3, 3}, std::vector<float>(36, 1.f));
    Tensor output;
    pooling(false, {4, 3, 3}, {4, 3, 3}, {1, 1, 3, 3, 1, 1})->forward(ones, output);
    // The expected values multiply by this rounded ninth, as the reference does, because a direct
    // division such as 4 / 9 may round differently.
    const float ninth = 1.f / 9.f;
    // With four channels, index 0 is the corner pixel, 4 the middle of the top edge and 16 the
    // centre. Their 3 x 3 windows cover 4, 6 and 9 ones, and the rest of the window counts as
    // zero.
    EXPECT_EQ(output.data()[0], 4 * ninth);
    EXPECT_EQ(output.data()[4], 6 * ninth);
    EXPECT_EQ(output.data()[16], 9 * ninth);

    pooling(true, {4, 2, 2}, {4, 5, 5}, {2, 2, 2, 2, 1, 1})->forward(randomTensor({4, 2, 2}, 1), output);
    EXPECT_EQ(output.data()[0], -1e9f);  // window (0, 0) lies wholly in the padding
}

TEST(CnnPooling, Failures) {
    Tensor output;
    // Six channels are neither below four nor a multiple of four.
    EXPECT_EQ(errorOf([&] { pooling(true, {6, 4, 4}, {6, 2, 2}, {0, 0, 2, 2, 2, 2})->forward(randomTensor({6, 4, 4}, 1), output); }),
              "Assertion '(channels < 4) || (channels % 4 == 0)' failed, error code: 0x00000000.");
    // Channels are checked before the stored output size.
    EXPECT_EQ(errorOf([&] { pooling(true, {6, 4, 4}, {6, 3, 3}, {0, 0, 2, 2, 2, 2})->forward(randomTensor({6, 4, 4}, 1), output); }),
              "Assertion '(channels < 4) || (channels % 4 == 0)' failed, error code: 0x00000000.");
    // The check uses the rows without padding: 2 is less than 3, although padding would bring the
    // height to 4. It also comes before the stored output size, whose 2 columns differ from the
    // computed 4.
    EXPECT_EQ(errorOf([&] { pooling(true, {4, 2, 4}, {4, 2, 2}, {1, 1, 3, 3, 1, 1})->forward(randomTensor({4, 2, 4}, 1), output); }),
              "Assertion 'input_rows >= kernel_rows' failed, error code: 0x00000000.");
    // The window gives a 2 x 2 output but the record says 3 x 3, and this disagreement is
    // reported.
    EXPECT_EQ(errorOf([&] { pooling(false, {4, 4, 4}, {4, 3, 3}, {0, 0, 2, 2, 2, 2})->forward(randomTensor({4, 4, 4}, 1), output); }),
              "Assertion 'output.size() == _output_size' failed, error code: 0x00000000.");
    // There is no forward call here or in the checks below, so these failures must occur while the
    // module is built.
    EXPECT_EQ(errorOf([] { pooling(true, {4, 4, 4}, {8, 2, 2}, {0, 0, 2, 2, 2, 2}); }),
              "Assertion 'input_size().channels == output_size().channels' failed, error code: 0x00000000.");
    EXPECT_EQ(errorOf([] { pooling(true, {4, 4, 4}, {4, 2, 2}, {0, 0, 2, 0, 2, 2}); }),
              "Assertion '_kernel_cols > 0' failed, error code: 0x00000000.");
    EXPECT_EQ(errorOf([] { pooling(true, {4, 4, 4}, {4, 2, 2}, {0, 0, 2, 2, -2, 2}); }),
              "Assertion '_d_row > 0' failed, error code: 0x00000000.");
    // A padding of -1 is nonzero, so it is written to a padded record and reaches the loader.
    EXPECT_NE(errorOf([] { pooling(true, {4, 4, 4}, {4, 2, 2}, {-1, 0, 2, 2, 2, 2}); }), "");
}

namespace {

// y = bias + W x written from the formula: four fma lanes when input_n % 4 == 0.
std::vector<float> referenceLinear(const std::vector<float>& w, const std::vector<float>& bias, const float* x,
                                   std::size_t in_n, std::size_t out_n) {
    std::vector<float> y(out_n);
    for (std::size_t j = 0; j < out_n; ++j) {
        if (in_n % 4 == 0) {
            float lane[4] = {};
            // Input k goes to lane k % 4, and fma rounds once per step. A separate multiplication
            // and addition would round twice and could miss the exact match.
            for (std::size_t k = 0; k < in_n; ++k) lane[k % 4] = std::fma(w[j * in_n + k], x[k], lane[k % 4]);
            // The lanes are added in pairs and the bias comes last. Adding from left to right
            // could round differently.
            y[j] = bias[j] + ((lane[0] + lane[1]) + (lane[2] + lane[3]));
        } else {
            // For other input counts, such as 5, the sum starts from the bias and runs through the
            // inputs in order, without lanes.
            y[j] = bias[j];
            for (std::size_t k = 0; k < in_n; ++k) y[j] = std::fma(w[j * in_n + k], x[k], y[j]);
        }
    }
    return y;
}

}  // namespace

TEST(CnnLinear, PlainAndGroupedMatchReference) {
    struct Case {
        int in_n, out_n, groups;
    };
    // Input counts of 16, 4 and 12 take the four-lane path of the reference, while 5 and 6 take
    // the sequential one. Both paths occur with one group and with several.
    for (const Case c : {Case{16, 7, 1}, Case{5, 6, 1}, Case{4, 2, 2}, Case{12, 9, 3}, Case{6, 3, 2}}) {
        // There is one weight matrix and one bias vector, which the groups share, so their sizes
        // do not grow with the number of groups.
        const std::vector<float> w = randomValues(std::size_t(c.in_n * c.out_n), 21);
        const std::vector<float> bias = randomValues(std::size_t(c.out_n), 22);
        const bool grouped = c.groups > 1;
        // The module's channel counts are totals over the groups, while the two fields are counts
        // per group. For {4, 2, 2} the sizes have 8 and 4 channels and the fields are 4 and 2.
        auto linear = build<layers::Linear>(
            record(grouped ? labels::linear_grouped : labels::linear, {c.in_n * c.groups, 1, 1},
                   {c.out_n * c.groups, 1, 1}, {c.in_n, c.out_n}, {{{c.out_n, c.in_n}, w}, {{c.out_n}, bias}}),
            grouped);
        const Tensor input = randomTensor({std::uint64_t(c.in_n * c.groups), 1, 1}, 23);
        Tensor output;
        linear->forward(input, output);
        std::vector<float> expected;
        for (int g = 0; g < c.groups; ++g) {
            // Groups take consecutive parts of the input, and their results are joined in the same
            // order. For {4, 2, 2} the second group reads inputs 4 to 7 and gives outputs 2 and 3.
            const auto part = referenceLinear(w, bias, input.data() + g * c.in_n, std::size_t(c.in_n), std::size_t(c.out_n));
            expected.insert(expected.end(), part.begin(), part.end());
        }
        EXPECT_EQ(valuesOf(output), expected) << c.in_n << "x" << c.out_n << "x" << c.groups;
    }
}

TEST(CnnLinear, LoadFailures) {
    // Builds a layer from the given parts and returns the failure text. The data always matches
    // the stated weight sizes and the bias matches the output count, so a failure comes from a
    // disagreement between sizes and fields and not from a short record.
    const auto linear = [](std::uint32_t tag, std::vector<std::int32_t> in, std::vector<std::int32_t> out,
                           std::vector<std::int32_t> fields, std::vector<std::int32_t> w_sizes) {
        int w_count = 1;
        for (int s : w_sizes) w_count *= s;
        return errorOf([&] {
            build<layers::Linear>(record(tag, in, out, fields,
                                         {{w_sizes, randomValues(std::size_t(w_count), 1)}, {{fields[1]}, randomValues(std::size_t(fields[1]), 2)}}),
                                  tag == labels::linear_grouped);
        });
    };
    // The weight sizes are swapped, 4 x 2 for 2 x 4. The count is 8 either way, so only the order
    // gives it away.
    EXPECT_EQ(linear(labels::linear, {4, 1, 1}, {2, 1, 1}, {4, 2}, {4, 2}),
              "Assertion 'weights_sizes[0] == _output_n' failed, error code: 0x00000000.");
    EXPECT_EQ(linear(labels::linear, {4, 2, 1}, {2, 1, 1}, {4, 2}, {2, 4}),
              "Assertion 'input_size().rows == 1' failed, error code: 0x00000000.");
    EXPECT_EQ(linear(labels::linear, {4, 1, 1}, {2, 1, 1}, {8, 2}, {2, 8}),
              "Assertion 'input_size().channels == _input_n' failed, error code: 0x00000000.");
    // Eight channels cannot be split into groups of three, as 8 % 3 is 2.
    EXPECT_EQ(linear(labels::linear_grouped, {8, 1, 1}, {4, 1, 1}, {3, 2}, {2, 3}),
              "Assertion 'input_size().channels % _input_n == 0' failed, error code: 0x00000000.");
    // The output would need 6 / 2 = 3 groups but the input forms 8 / 4 = 2.
    EXPECT_EQ(linear(labels::linear_grouped, {8, 1, 1}, {6, 1, 1}, {4, 2}, {2, 4}),
              "Assertion 'output_size().channels / _output_n == input_size().channels / _input_n' failed, error code: 0x00000000.");
    // Only the input field is negative. The weight sizes stay positive, so the record itself can
    // still be generated.
    EXPECT_NE(linear(labels::linear_grouped, {8, 1, 1}, {4, 1, 1}, {-4, 2}, {2, 4}), "");
}
