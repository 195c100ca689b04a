// Row-wise bilinear scaling against cv::resize, which it must equal bit for bit.
#include "image/linear_row_scaling.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/engine_error.h"

using imaget::LinearRowScaling;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Noise with a few full-range stripes, so that sums of extreme levels are met.
cv::Mat noise(cv::Size size, int channels) {
    cv::Mat image(size, CV_8UC(channels));
    // The seed depends only on the size and the channel count, so every row order in a test meets
    // the same image and a failure can be repeated.
    cv::RNG rng(size.area() * 31 + channels);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    // Every fifth row is flat: rows 0, 10 and 20 become 0, rows 5 and 15 become 255. Scalar::all
    // also fills the fourth channel of four-channel images.
    for (int y = 0; y < size.height; y += 5) image.row(y).setTo(cv::Scalar::all(y % 10 ? 255 : 0));
    return image;
}

// The scaled image made from rows taken by one cursor in the order given.
cv::Mat scaledByRows(const cv::Mat& source, double factor, const std::vector<int>& order) {
    const LinearRowScaling scaling(source.size(), source.channels(), factor);
    EXPECT_TRUE(scaling.rowwise());
    cv::Mat scaled(scaling.size(), source.type());
    LinearRowScaling::Cursor cursor(scaling);
    for (const int r : order) {
        // The row is copied out before the next one is requested, so the check does not depend on
        // how long the cursor keeps the returned pointer's contents.
        const std::uint8_t* row = cursor.row(source, r);
        std::copy(row, row + scaled.cols * scaled.channels(), scaled.ptr<std::uint8_t>(r));
    }
    return scaled;
}

std::vector<int> rowOrder(int rows, const char* order) {
    std::vector<int> all(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) all[std::size_t(r)] = r;
    if (std::string(order) == "backwards") std::reverse(all.begin(), all.end());
    // With 5 rows this gives 2, 3, 4, 0, 1: a start away from the top, then one jump back.
    if (std::string(order) == "from the middle") std::rotate(all.begin(), all.begin() + rows / 2, all.end());
    return all;
}

TEST(LinearRowScaling, EqualsCvResizeInAnyRowOrder) {
    struct Case {
        cv::Size source;
        int channels;
        double factor;
    };
    // The first three factors are divided as floats and then widened, which gives slightly
    // different doubles than a division in double. The rest cover shrinking, enlarging and images
    // one pixel wide or high.
    const Case cases[] = {
        {{600, 400}, 3, double(1280.f / 600.f)},  // the group photo into the detector's inputs
        {{600, 400}, 3, double(640.f / 600.f)},
        {{600, 400}, 3, double(320.f / 600.f)},
        {{640, 475}, 3, 0.37},
        {{1999, 1001}, 3, 0.13},
        {{97, 61}, 1, 3.7},
        {{97, 61}, 4, 0.97},
        {{1, 1}, 3, 5.0},
        {{1, 9}, 3, 2.5},
        {{9, 1}, 1, 2.5},
        {{3, 2}, 3, 0.6},
    };
    for (const Case& c : cases)
        for (const char* order : {"in order", "backwards", "from the middle"}) {
            SCOPED_TRACE(::testing::Message() << c.source << " x" << c.channels << " by " << c.factor << ", " << order);
            const cv::Mat source = noise(c.source, c.channels);
            cv::Mat expected;
            // The empty Size makes cv::resize derive the output size from the two factors, so the
            // size itself is compared below too.
            cv::resize(source, expected, cv::Size(), c.factor, c.factor, cv::INTER_LINEAR);
            const cv::Mat scaled = scaledByRows(source, c.factor, rowOrder(expected.rows, order));
            // This has to stop the test on a mismatch, because cv::norm needs both images to have
            // the same size.
            ASSERT_EQ(scaled.size(), expected.size());
            EXPECT_EQ(cv::norm(scaled, expected, cv::NORM_INF), 0);
        }
}

// cv::resize copies at equal sizes and averages blocks at a factor of exactly 1/2: no rows there.
TEST(LinearRowScaling, LeavesCvResizesOtherPathsToIt) {
    EXPECT_FALSE(LinearRowScaling({640, 480}, 3, 0.5).rowwise());
    EXPECT_FALSE(LinearRowScaling({640, 480}, 3, 1.0).rowwise());
    EXPECT_FALSE(LinearRowScaling({64, 48}, 3, 1.001).rowwise());  // rounds to the same size
    EXPECT_FALSE(LinearRowScaling({64, 48}, 3, 0.001).rowwise());  // nothing left
    // 640 * 0.5000001 still rounds to 320, so the factor decides here and not the resulting size.
    EXPECT_TRUE(LinearRowScaling({640, 480}, 3, 0.5000001).rowwise());
    // The size is reported even where rowwise() is false.
    EXPECT_EQ(LinearRowScaling({640, 480}, 3, 0.5).size(), cv::Size(320, 240));
}

TEST(LinearRowScaling, RefusesAnotherImage) {
    const LinearRowScaling scaling({8, 8}, 3, 1.5);
    LinearRowScaling::Cursor cursor(scaling);
    // 8 * 1.5 gives 12 output rows, 0 to 11, so row 12 further down is the first one past the end.
    // The other two calls differ from the declared source in height and in channels.
    EXPECT_EQ(errorOf([&] { cursor.row(noise({8, 9}, 3), 0); }), (EngineError{0x2b7f41c9, ""}));
    EXPECT_EQ(errorOf([&] { cursor.row(noise({8, 8}, 1), 0); }), (EngineError{0x2b7f41c9, ""}));
    EXPECT_EQ(errorOf([&] { cursor.row(noise({8, 8}, 3), 12); }), (EngineError{0x2b7f41c9, ""}));
    EXPECT_EQ(errorOf([&] { LinearRowScaling({0, 8}, 3, 1.5); }), (EngineError{0x5e1d07a3, ""}));
}

}  // namespace
