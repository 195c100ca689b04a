/*
 * Checks that cropping by two point pairs gives the requested size and channel count, reproduces
 * the pixels exactly when the points do not move, and refuses a null image.
 */
#include "preprocessors/crop_by_two_points.h"

#include <gtest/gtest.h>

#include "image/image_builders.h"
#include "image/image_test_data.h"
#include "support/engine_error.h"

using qel::preprocessors::cropByTwoPoints;

namespace {

TEST(CropByTwoPoints, GivesExactlyTheRequestedSize) {
    const cv::Mat photo = image_test::loadPhoto("portrait.jpg");
    const auto image = imaget::fromMat(photo, false, false);
    struct Case {
        cv::Size size;
        bool gray;
        bool antialias;
    };
    // A downscale by about 6: the antialiased path warps a larger grid first.
    const Case cases[] = {{{112, 112}, true, true}, {{57, 31}, true, false}, {{64, 96}, false, true},
                          {{250, 250}, false, false}};
    // The source points are about 360 pixels apart; their targets are 44.8 apart at width 112 and
    // 100 apart at width 250. In the 57 x 31 crop the target row 40 lies below the last row, which
    // must not change the size.
    for (const Case& c : cases) {
        const cv::Mat crop = cropByTwoPoints(image, {200, 300}, {560, 310}, c.size, {0.3 * c.size.width, 40},
                                             {0.7 * c.size.width, 40}, c.gray, c.antialias);
        EXPECT_EQ(crop.size(), c.size);
        EXPECT_EQ(crop.type(), c.gray ? CV_8UC1 : CV_8UC3);
    }
}

TEST(CropByTwoPoints, PointsOnTheirTargetsKeepTheTopLeftRegion) {
    const cv::Mat photo = image_test::loadPhoto("portrait.jpg");
    const cv::Mat crop = cropByTwoPoints(imaget::fromMat(photo, false, false), {10, 20}, {300, 40}, {120, 80},
                                         {10, 20}, {300, 40}, false, false);
    // Equal point pairs mean no scaling, turn or shift, so a maximum difference of 0 is required
    // even with the second point outside the 120-wide crop.
    EXPECT_EQ(cv::norm(crop, photo(cv::Rect(0, 0, 120, 80)), cv::NORM_INF), 0);
    EXPECT_EQ(vultex_test::errorOf([] { cropByTwoPoints(nullptr, {0, 0}, {1, 0}, {8, 8}, {0, 0}, {1, 0}, true, false); }),
              (vultex_test::EngineError{0, "Assertion 'source' failed, error code: 0x00000000."}));
}

}  // namespace
