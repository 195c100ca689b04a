/*
 * Compares the local binary pattern extractor with a reference implementation on real grey images,
 * then pins down single codes and refused input. Each image goes through the code map, the
 * whole-image histogram and the histograms of many windows, in both the uniform and the raw mode.
 * The map is compared first because the expected histograms are counted from the reference map.
 * Hand-made 3 x 3 patches fix the bit order and bin numbers, and the last test fixes the exact
 * errors.
 */
#include "preprocessors/lbph_extractor.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "image/image_test_data.h"
#include "support/engine_error.h"
#include "support/lbp_reference.h"

using qel::preprocessors::LBPHExtractor;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Gives 40 x 10 face images and one larger photo, 401 in all. imread returns an empty matrix for a
// file it cannot read, so the caller has to check each image.
std::vector<cv::Mat> realGrayImages() {
    std::vector<cv::Mat> images;
    for (int person = 1; person <= 40; ++person)
        for (int photo = 1; photo <= 10; ++photo)
            images.push_back(cv::imread(image_test::sharedPath("data/orl-faces/s" + std::to_string(person) + "/" +
                                                               std::to_string(photo) + ".pgm"),
                                        cv::IMREAD_GRAYSCALE));
    images.push_back(cv::imread(image_test::sharedPath("data/photos/portrait.jpg"), cv::IMREAD_GRAYSCALE));
    return images;
}

// Rectangles spread over an image: a grid of windows of several sizes, and the whole image.
std::vector<cv::Rect> windowsOf(const cv::Mat& image) {
    std::vector<cv::Rect> rects{cv::Rect(0, 0, image.cols, image.rows)};
    // Steps are a quarter of the height and a third of the width, so an image of 92 x 112 has
    // windows starting at x = 0, 30, 60 and y = 0, 28, 56, 84 where they fit. Fewer than 4 rows or
    // 3 columns would make a step 0 and the loop endless. Windows are one pixel higher than wide,
    // which exposes swapped sides.
    for (int side : {3, 12, 31})
        for (int y = 0; y + side <= image.rows; y += image.rows / 4)
            for (int x = 0; x + side <= image.cols; x += image.cols / 3) rects.emplace_back(x, y, side, side + 1);
    return rects;
}

// The ASSERT macros leave only this function, so a caller that loops must test HasFatalFailure to
// stop.
void expectSameAsReference(const cv::Mat& image, bool uniform) {
    const LBPHExtractor extractor(uniform);
    const int bins = extractor.getHistogramSize();
    const cv::Mat reference_map = vultex_test::lbpReferenceMap(image, uniform);

    const cv::Mat map = extractor.computeLbpMap(image);
    ASSERT_EQ(map.type(), CV_8UC1);
    ASSERT_EQ(map.size(), reference_map.size());
    // The comparison yields a mask that is non-zero where the maps differ, so a count of 0 means
    // equality in every pixel.
    ASSERT_EQ(cv::countNonZero(map != reference_map), 0);

    const cv::Mat histogram = extractor.extract(image);
    ASSERT_EQ(histogram.type(), CV_32SC1);
    ASSERT_EQ(cv::countNonZero(histogram != vultex_test::lbpReferenceHistogram(reference_map, bins)), 0);

    const std::vector<cv::Rect> rects = windowsOf(image);
    const auto histograms = extractor.computeHistograms(image, rects);
    ASSERT_EQ(histograms.size(), rects.size());
    for (std::size_t n = 0; n < rects.size(); ++n) {
        // A code needs all eight neighbours, so the map lacks the one-pixel border and its element
        // (x, y) belongs to image pixel (x + 1, y + 1). A window of w x h therefore covers (w - 2)
        // x (h - 2) codes from the same corner: a 3 x 4 window counts 2.
        const cv::Rect inner(rects[n].x, rects[n].y, rects[n].width - 2, rects[n].height - 2);
        const cv::Mat expected = vultex_test::lbpReferenceHistogram(reference_map(inner), bins);
        // A matrix made from the bins is a column; reshape turns it into one row like the
        // reference.
        ASSERT_EQ(cv::countNonZero(cv::Mat(histograms[n]).reshape(1, 1) != expected), 0) << "rect " << n;
    }
}

TEST(LbphExtractor, EqualsTheOpenCvReferenceOnRealFaces) {
    const std::vector<cv::Mat> images = realGrayImages();
    ASSERT_EQ(images.size(), 401u);
    for (std::size_t i = 0; i < images.size(); ++i) {
        ASSERT_FALSE(images[i].empty()) << "image " << i;
        for (const bool uniform : {true, false}) {
            SCOPED_TRACE("image " + std::to_string(i) + (uniform ? " uniform" : " raw"));
            expectSameAsReference(images[i], uniform);
            if (HasFatalFailure()) return;
        }
    }
}

// A 3 x 3 image whose neighbour k is brighter than the centre when bit k of `code` is set.
cv::Mat patchWithCode(int code) {
    cv::Mat patch(3, 3, CV_8UC1, cv::Scalar(100));
    // Points are (x, y), running clockwise from the top left corner. Code 5 has bits 0 and 2, so
    // it brightens the two upper corners.
    const cv::Point neighbours[8] = {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}};
    for (int bit = 0; bit < 8; ++bit)
        if (code & (1 << bit)) patch.at<uchar>(neighbours[bit]) = 200;
    return patch;
}

TEST(LbphExtractor, BinsOfKnownCodes) {
    EXPECT_EQ(LBPHExtractor(true).getHistogramSize(), 59);  // 58 uniform codes and bin 0
    EXPECT_EQ(LBPHExtractor(false).getHistogramSize(), 256);
    struct Case {
        int code;
        bool uniform;
        int bin;
    };
    // The uniform codes begin 0, 1, 2, 3, 4, 6, and bin 0 is kept for all non-uniform ones, so
    // code 6 is the sixth and gets bin 6. In raw mode the code itself is the bin.
    const Case cases[] = {
        {0, true, 1},   {0, false, 0},    // flat: nothing strictly brighter
        {1, true, 2},   {6, true, 6},     // uniform codes numbered in code order
        {255, true, 58}, {255, false, 255},  // a dark centre: the last uniform bin
        {5, true, 0},   {5, false, 5},    // four bit changes: not uniform
    };
    for (const Case& c : cases) {
        const cv::Mat histogram = LBPHExtractor(c.uniform).extract(patchWithCode(c.code));
        // A 3 x 3 patch has a single inner pixel, so exactly one bin may be filled, with a count
        // of 1.
        EXPECT_EQ(cv::countNonZero(histogram), 1) << c.code;
        EXPECT_EQ(histogram.at<int>(c.bin), 1) << c.code << (c.uniform ? " uniform" : " raw");
    }
}

TEST(LbphExtractor, RefusesBadImagesAndRectanglesOutside) {
    const LBPHExtractor extractor(true);
    const cv::Mat image(10, 10, CV_8UC1, cv::Scalar(7));
    // The assertion text holds CV_8UC1 in its macro-expanded form, and the tests compare it
    // character by character.
    const std::string type = "Assertion 'image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))' failed, error code: 0x00000000.";
    struct Case {
        cv::Mat image;
        std::string message;
    };
    // An empty matrix also has fewer than 3 rows, so its message shows that emptiness is tested
    // before the size.
    const Case bad_images[] = {
        {cv::Mat(), "Assertion '!image.empty()' failed, error code: 0x00000000."},
        {cv::Mat(10, 10, CV_8UC3), type},
        {cv::Mat(10, 10, CV_16UC1), type},
        {cv::Mat(2, 10, CV_8UC1), "Assertion 'image.rows >= 3' failed, error code: 0x00000000."},
        {cv::Mat(10, 2, CV_8UC1), "Assertion 'image.cols >= 3' failed, error code: 0x00000000."},
    };
    for (const Case& c : bad_images) {
        EXPECT_EQ(errorOf([&] { extractor.extract(c.image); }), (EngineError{0, c.message}));
        EXPECT_EQ(errorOf([&] { extractor.computeLbpMap(c.image); }), (EngineError{0, c.message}));
        // The image is checked even when no rectangle is asked for.
        EXPECT_EQ(errorOf([&] { extractor.computeHistograms(c.image, {}); }), (EngineError{0, c.message}));
    }
    struct RectCase {
        cv::Rect rect;
        std::uint32_t code;
        std::string message;
    };
    // In a 10 x 10 image, x = 6 with width 5 ends at 11. 1 + INT_MAX would wrap to a negative
    // number in 32 bits and pass the upper limit, so the sum needs a wider type. Negative sides
    // pass that limit too, as 4 - 1 = 3 does, and need their own check.
    const RectCase bad_rects[] = {
        {{-1, 0, 5, 5}, 0, "Assertion 'rect.x >= 0' failed, error code: 0x00000000."},
        {{0, -1, 5, 5}, 0, "Assertion 'rect.y >= 0' failed, error code: 0x00000000."},
        {{6, 0, 5, 5}, 0, "Assertion 'rect.x + rect.width <= image.cols' failed, error code: 0x00000000."},
        {{0, 6, 5, 5}, 0, "Assertion 'rect.y + rect.height <= image.rows' failed, error code: 0x00000000."},
        // Sums that wrap around in 32 bits.
        {{1, 0, INT_MAX, 5}, 0, "Assertion 'rect.x + rect.width <= image.cols' failed, error code: 0x00000000."},
        {{0, 1, 5, INT_MAX}, 0, "Assertion 'rect.y + rect.height <= image.rows' failed, error code: 0x00000000."},
        // Negative sides.
        {{0, 0, INT_MIN, 5}, 0x0b41834b, "Assertion 'rect.width >= 0 && rect.height >= 0' failed, error code: 0x0b41834b."},
        {{0, 0, 5, INT_MIN}, 0x0b41834b, "Assertion 'rect.width >= 0 && rect.height >= 0' failed, error code: 0x0b41834b."},
        {{4, 4, -1, -1}, 0x0b41834b, "Assertion 'rect.width >= 0 && rect.height >= 0' failed, error code: 0x0b41834b."},
    };
    // A valid rectangle comes first, so one bad entry must make the whole call fail.
    for (const RectCase& c : bad_rects)
        EXPECT_EQ(errorOf([&] { extractor.computeHistograms(image, {cv::Rect(0, 0, 10, 10), c.rect}); }),
                  (EngineError{c.code, c.message}));
    // Windows lower or narrower than 3 pixels count nothing.
    const auto empty = extractor.computeHistograms(image, {cv::Rect(0, 0, 2, 10), cv::Rect(4, 4, 6, 0)});
    // Width 2 leaves no inner column and height 0 no inner row, so all 59 bins stay zero instead
    // of the call failing.
    for (const auto& histogram : empty) EXPECT_EQ(std::count(histogram.begin(), histogram.end(), 0), 59);
}

}  // namespace
