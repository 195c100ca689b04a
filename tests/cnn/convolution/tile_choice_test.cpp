/*
 * Pins which layer shapes chooseTileSize gives a tile size of 4 or 6 and which it answers with 0,
 * meaning direct convolution. The tests build their shapes with square, and the last one edits
 * single properties of an accepted base shape.
 */
#include "cnn/convolution/tile_choice.h"

#include <gtest/gtest.h>

using qel::cnn::meat_simd128::chooseTileSize;
using qel::cnn::meat_simd128::ConvolutionShape;

namespace {

// A stride-1 square layer: kernel k, padding pad, input side n.
ConvolutionShape square(std::size_t k, std::size_t pad, std::size_t n, std::size_t channels = 16) {
    // n + 2 * pad must reach at least k - 1, because the subtraction is unsigned and would wrap.
    // Kernel 3 without padding on side 7 gives 7 - 3 + 1 = 5.
    const std::size_t out = n + 2 * pad - k + 1;
    return {channels, n, n, out, out, pad, pad, k, k, 1, 1};
}

}  // namespace

TEST(TileChoice, ThreeByThreeFollowsTheOutputSideTable) {
    // Rows sit on both sides of each switch, such as 16, 17, 18 and 19. Kernel 3 with padding 1
    // keeps the side unchanged, so row.out can be passed as the input side.
    const struct { std::size_t out; int tile; } table[] = {
        {5, 0},  {6, 4},  {16, 4}, {17, 6}, {18, 6}, {19, 4},  {28, 4},  {29, 6},  {30, 6},
        {31, 4}, {40, 4}, {41, 6}, {42, 6}, {43, 4}, {99, 4}, {100, 0}, {101, 4}, {224, 4}};
    for (const auto& row : table) EXPECT_EQ(chooseTileSize(square(3, 1, row.out), true), row.tile) << row.out;
    EXPECT_EQ(chooseTileSize(square(3, 0, 7), true), 0);  // output 5
}

TEST(TileChoice, FiveByFiveNeedsOutputsAboveSix) {
    EXPECT_EQ(chooseTileSize(square(5, 2, 10), true), 4);
    EXPECT_EQ(chooseTileSize(square(5, 2, 7), true), 4);
    EXPECT_EQ(chooseTileSize(square(5, 2, 6), true), 0);
}

TEST(TileChoice, EveryOtherShapeAndTheSwitchOffGoDirect) {
    const ConvolutionShape base = square(3, 1, 16);
    EXPECT_EQ(chooseTileSize(base, true), 4);
    EXPECT_EQ(chooseTileSize(base, false), 0);
    auto changed = [&](auto edit) {
        ConvolutionShape s = base;
        edit(s);
        return chooseTileSize(s, true);
    };
    EXPECT_EQ(changed([](ConvolutionShape& s) { s.d_row = 2; }), 0);
    EXPECT_EQ(changed([](ConvolutionShape& s) { s.d_col = 2; }), 0);
    // Output 14 is 16 - 3 + 1, so the columns stay consistent and differ from the rows only in
    // padding and the side it yields.
    EXPECT_EQ(changed([](ConvolutionShape& s) { s.cols_padding = 0; s.output_cols = 14; }), 0);
    EXPECT_EQ(changed([](ConvolutionShape& s) { s.input_channels = 1; }), 0);
    EXPECT_EQ(changed([](ConvolutionShape& s) { s.input_channels = 3; }), 4);  // the engine rejects it later
    EXPECT_EQ(changed([](ConvolutionShape& s) { s.kernel_cols = 5; }), 0);
    EXPECT_EQ(changed([](ConvolutionShape& s) { s.input_cols = 17; }), 0);
    EXPECT_EQ(changed([](ConvolutionShape& s) { s.output_cols = 17; }), 0);
    EXPECT_EQ(chooseTileSize(square(1, 0, 16), true), 0);
    EXPECT_EQ(chooseTileSize(square(7, 3, 16), true), 0);
    EXPECT_EQ(chooseTileSize(square(3, 1, 5), true), 0);  // input rows below 6
}
