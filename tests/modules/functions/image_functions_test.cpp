#include "modules/functions/image_functions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "support/engine_error.h"

namespace {

using qel::data::context::v2::Context;
namespace detection = qel::modules::BaseDetection;
using vultex_test::EngineError;
using vultex_test::errorOf;

cv::Mat randomImage(int rows, int cols, int type, std::uint64_t seed) {
    cv::Mat image(rows, cols, type);
    cv::RNG rng(seed);
    if (CV_MAT_DEPTH(type) == CV_32F) {
        rng.fill(image, cv::RNG::UNIFORM, -50, 300);
    } else {
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    }
    return image;
}

template <class T>
T element(const cv::Mat& blob, int plane, int y, int x) {
    const int index[] = {0, plane, y, x};
    return blob.at<T>(index);
}

// The elements of a continuous matrix of any dimensions as one float row.
cv::Mat flat(const cv::Mat& m) { return cv::Mat(1, static_cast<int>(m.total()), CV_32F, m.data); }

Context proj(double x, double y) { return Context::createArray({Context(x), Context(y)}); }

// A Context whose objects are a decoy and a face with the given eyes and mouth (fractions).
Context eyesAndMouth(cv::Point2d left, cv::Point2d right, cv::Point2d mouth, int current) {
    Context face;
    face["keypoints"]["left_eye"]["proj"] = proj(left.x, left.y);
    face["keypoints"]["right_eye"]["proj"] = proj(right.x, right.y);
    face["keypoints"]["mouth"]["proj"] = proj(mouth.x, mouth.y);
    Context decoy;
    decoy["keypoints"]["left_eye"]["proj"] = proj(0.1, 0.1);
    decoy["keypoints"]["right_eye"]["proj"] = proj(0.2, 0.1);
    decoy["keypoints"]["mouth"]["proj"] = proj(0.15, 0.2);
    Context context;
    context["objects"] = Context::createArray({decoy, face});
    context["objects@current_id"] = current;
    return context;
}

TEST(ImageFunctions, CropFaceByEyesAndMouth) {
    struct Case {
        const char* name;
        cv::Size size;
        cv::Point2d left, right, mouth;
        int current;
        cv::Rect expected;
    };
    const Case cases[] = {
        {"square grown vertically", {100, 100}, {0.3, 0.4}, {0.7, 0.4}, {0.5, 0.7}, 1, {8, 7, 84, 84}},
        {"current index -1", {100, 100}, {0.3, 0.4}, {0.7, 0.4}, {0.5, 0.7}, -1, {8, 7, 84, 84}},
        {"cut at the right", {100, 100}, {0.671875, 0.375}, {0.984375, 0.375}, {0.5, 0.5}, 1, {50, 8, 48, 65}},
        {"above the image", {100, 100}, {0.5, 0.3}, {0.9, 0.3}, {0.7, 0.5}, 1, {28, 0, 70, 84}},
        {"left of it, cut at the bottom", {200, 100}, {0.1, 0.5}, {0.3, 0.5}, {0.2, 0.8}, 1, {0, 17, 84, 80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat source = randomImage(c.size.height, c.size.width, CV_8UC3, 1);
        cv::Mat image = source;
        qel::modules::cropFaceByEyesAndMouth(image, eyesAndMouth(c.left, c.right, c.mouth, c.current));
        EXPECT_EQ(image.size(), c.expected.size());
        EXPECT_EQ(image.data, source.ptr(c.expected.y, c.expected.x));  // a view, no copy
    }
}

TEST(ImageFunctions, CropFaceByEyesAndMouthRefusesBadKeypoints) {
    const cv::Mat source = randomImage(100, 100, CV_8UC3, 2);
    cv::Mat image = source;
    Context no_mouth = eyesAndMouth({0.3, 0.4}, {0.7, 0.4}, {0.5, 0.7}, 1);
    no_mouth["objects"][1]["keypoints"].erase("mouth");
    EXPECT_THROW(qel::modules::cropFaceByEyesAndMouth(image, no_mouth), std::runtime_error);
    // Eyes in the other order and the mouth above them: a region of negative size; key points
    // beyond the image: a region that keeps none of it.
    Context swapped = eyesAndMouth({0.7, 0.6}, {0.3, 0.6}, {0.5, 0.3}, 1);
    EXPECT_EQ(errorOf([&] { qel::modules::cropFaceByEyesAndMouth(image, swapped); }), (EngineError{0x3a9e5c20, ""}));
    Context beyond = eyesAndMouth({2.0, 2.0}, {2.2, 2.0}, {2.1, 2.3}, 1);
    EXPECT_EQ(errorOf([&] { qel::modules::cropFaceByEyesAndMouth(image, beyond); }), (EngineError{0x3a9e5c20, ""}));
    Context endless = eyesAndMouth({0.3, 0.4}, {0.7, 0.4}, {0.5, std::nan("")}, 1);
    EXPECT_EQ(errorOf([&] { qel::modules::cropFaceByEyesAndMouth(image, endless); }), (EngineError{0x3a9e5c10, ""}));
    EXPECT_EQ(image.data, source.data);
    EXPECT_EQ(image.size(), source.size());
}

// Key points of the 21-point layout whose eyes, nose tip and mouth corners are the five-point
// template of a 112 crop scaled by 2 and moved by (30, 40), on a 400 x 300 image.
Context templateFace() {
    const cv::Point2d template_points[] = {{38.3, 51.7}, {73.53, 51.5}, {56, 71.7}, {41.55, 92.37}, {70.73, 92.2}};
    const int positions[] = {7, 10, 14, 17, 19};
    Context face;
    face["keypoints"]["fitter_type"] = "fda";
    Context points = Context::createArray();
    for (int i = 0; i < 21; ++i) {
        Context point;
        point["proj"] = proj(0.5, 0.5);
        points.push_back(point);
    }
    for (int k = 0; k < 5; ++k) {
        points[positions[k]]["proj"] =
            proj((2 * template_points[k].x + 30) / 400, (2 * template_points[k].y + 40) / 300);
    }
    face["keypoints"]["points"] = points;
    Context context;
    context["objects"] = Context::createArray({face});
    context["objects@current_id"] = 0;
    return context;
}

TEST(ImageFunctions, AlignFaceByKeypointsMapsCropToImage) {
    const Context context = templateFace();
    const cv::Mat source = randomImage(300, 400, CV_8UC3, 3);
    const cv::Mat to_image = qel::modules::getFaceAlignmentTransform(context["objects"][0]["keypoints"], source, 112);
    const cv::Matx23f expected(2, 0, 30, 0, 2, 40);
    EXPECT_LT(cv::norm(cv::Matx23f(to_image) - expected), 1e-3);
    const cv::Mat half = qel::modules::getFaceAlignmentTransform(context["objects"][0]["keypoints"], source, 224);
    EXPECT_LT(cv::norm(cv::Matx23f(half) - cv::Matx23f(1, 0, 30, 0, 1, 40)), 1e-3);

    cv::Mat image = source;
    qel::modules::alignFaceByKeypoints(image, context, 112);
    ASSERT_EQ(image.size(), cv::Size(112, 112));
    ASSERT_EQ(image.type(), CV_8UC3);
    // Crop pixel (x, y) is image pixel (2x + 30, 2y + 40).
    cv::Mat sampled(112, 112, CV_8UC3);
    for (int y = 0; y < 112; ++y)
        for (int x = 0; x < 112; ++x) sampled.at<cv::Vec3b>(y, x) = source.at<cv::Vec3b>(2 * y + 40, 2 * x + 30);
    EXPECT_LE(cv::norm(image, sampled, cv::NORM_INF), 1);
}

TEST(ImageFunctions, WarpAffineAntialiased) {
    struct Case {
        const char* name;
        cv::Matx23f map;
        cv::Size size;
        int k;
        cv::Matx23f grid;  // the map of the supersampled warp
    };
    const Case cases[] = {
        {"shrink by 1.5: no supersampling", {1.5f, 0, 3, 0, 1.5f, 2}, {60, 50}, 1, {1.5f, 0, 3, 0, 1.5f, 2}},
        {"shrink by 4", {4, 0, 0, 0, 4, 0}, {40, 30}, 2, {2, 0, -1, 0, 2, -1}},
        {"shrink by 6, turned", {0, -6, 150, 6, 0, 10}, {20, 20}, 3, {0, -2, 152, 2, 0, 8}},
    };
    const cv::Mat source = randomImage(120, 160, CV_8UC3, 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat reference;
        cv::warpAffine(source, reference, c.grid, c.size * c.k, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar());
        if (c.k > 1) cv::resize(reference, reference, c.size, 0, 0, cv::INTER_AREA);
        cv::Mat warped;
        qel::modules::warpAffineAntialiased(source, warped, cv::Mat(c.map), c.size);
        EXPECT_EQ(cv::norm(warped, reference, cv::NORM_INF), 0);
        cv::Mat in_place = source.clone();
        qel::modules::warpAffineAntialiased(in_place, in_place, cv::Mat(c.map), c.size);
        EXPECT_EQ(cv::norm(in_place, reference, cv::NORM_INF), 0);
    }
}

// Boxes letterboxed into their own size: the image's pixels where the box overlaps it, 0 elsewhere.
TEST(ImageFunctions, LetterboxBoxOfUnscaledBoxes) {
    cv::Mat image(4, 5, CV_8UC1);
    for (int i = 0; i < 20; ++i) image.data[i] = static_cast<unsigned char>(i + 1);
    struct Case {
        std::array<double, 4> box;
        std::vector<int> expected;  // rows of the result
        int cols;
    };
    const Case cases[] = {
        {{-1, -1, 2, 1}, {0, 0, 0, 0, 1, 2}, 3},
        {{3.9, 2.5, 6.99, 4.7}, {14, 15, 0, 19, 20, 0}, 3},
        {{-0.5, 0.9, 1.2, 1.1}, {1}, 1},
        {{6, 6, 8, 7}, {0, 0}, 2},
    };
    for (const Case& c : cases) {
        const int rows = static_cast<int>(c.expected.size()) / c.cols;
        cv::Mat result;
        const std::array<double, 3> pads = qel::modules::letterboxBox(image, c.box, c.cols, rows, result);
        EXPECT_EQ(pads, (std::array<double, 3>{0, 0, 1})) << c.box[0];
        ASSERT_EQ(result.size(), cv::Size(c.cols, rows));
        cv::Mat values;
        result.convertTo(values, CV_32S);
        EXPECT_EQ(std::vector<int>(values.begin<int>(), values.end<int>()), c.expected) << c.box[0];
    }
    cv::Mat result;
    const auto refused = [&](std::array<double, 4> box) {
        return errorOf([&] { qel::modules::letterboxBox(image, box, 4, 4, result); });
    };
    EXPECT_EQ(refused({0, 0, std::nan(""), 1}), (EngineError{0x3a9e5c11, ""}));
    EXPECT_EQ(refused({0, 0, 1e12, 1}), (EngineError{0x3a9e5c11, ""}));
    EXPECT_EQ(refused({3, 0, 1, 1}), (EngineError{0x3a9e5c12, ""}));
    EXPECT_EQ(refused({1, 1, 1, 3}), (EngineError{0x3a9e5c14, ""}));
    EXPECT_EQ(refused({0, 0, 1, 100}), (EngineError{0x3a9e5c17, ""}));  // one column of 100 rows into 4 x 4
}

TEST(ImageFunctions, LetterboxBoxPadsWithTheFirstChannel) {
    struct Case {
        cv::Size source, target;
        std::array<double, 3> expected;  // left pad, top pad, scale
    };
    const Case cases[] = {
        {{4, 2}, {4, 4}, {0, 1, 1}},
        {{2, 4}, {8, 8}, {2, 0, 0.5}},
        {{1, 4}, {4, 4}, {1, 0, 1}},  // the right pad takes the odd column
    };
    for (const Case& c : cases) {
        const cv::Mat image(c.source, CV_8UC3, cv::Scalar(10, 20, 30));
        cv::Mat result;
        const std::array<double, 3> pads = qel::modules::letterboxBox(
            image, {0, 0, double(c.source.width), double(c.source.height)}, c.target.width, c.target.height, result);
        EXPECT_EQ(pads, c.expected);
        ASSERT_EQ(result.size(), c.target);
        const cv::Rect window(static_cast<int>(pads[0]), static_cast<int>(pads[1]),
                              static_cast<int>(c.source.width / pads[2]), static_cast<int>(c.source.height / pads[2]));
        for (int y = 0; y < result.rows; ++y)
            for (int x = 0; x < result.cols; ++x) {
                const cv::Vec3b expected = window.contains({x, y}) ? cv::Vec3b(10, 20, 30) : cv::Vec3b(200, 0, 0);
                ASSERT_EQ(result.at<cv::Vec3b>(y, x), expected) << x << "," << y;
            }
    }
}

// The letterbox as it was made before it read only the image's pixels: the whole padded crop
// made, scaled with cv::resize, then padded.
cv::Mat paddedCropLetterbox(const cv::Mat& image, const std::array<double, 4>& box, int width, int height,
                            std::array<double, 3>& pads) {
    const cv::Rect area{static_cast<int>(box[0]), static_cast<int>(box[1]),
                        static_cast<int>(box[2]) - static_cast<int>(box[0]),
                        static_cast<int>(box[3]) - static_cast<int>(box[1])};
    cv::Mat crop = cv::Mat::zeros(area.size(), image.type());
    const cv::Rect inside = area & cv::Rect(0, 0, image.cols, image.rows);
    if (!inside.empty()) image(inside).copyTo(crop(inside - area.tl()));
    const double r = std::max(double(crop.cols) / width, double(crop.rows) / height);
    const int fitted_width = int(crop.cols / r), fitted_height = int(crop.rows / r);
    cv::resize(crop, crop, cv::Size(fitted_width, fitted_height), 0, 0, cv::INTER_LINEAR);
    const int left = (width - fitted_width) / 2, top = (height - fitted_height) / 2;
    cv::copyMakeBorder(crop, crop, top, height - fitted_height - top, left, width - fitted_width - left,
                       cv::BORDER_CONSTANT, cv::Scalar(200, 0, 0));
    pads = {double(left), double(top), r};
    return crop;
}

// The letterbox of a box gives the padded crop's values: the same for a box within the image,
// within one 8-bit level (float rounding) for one reaching beyond it, however far.
TEST(ImageFunctions, LetterboxBoxKeepsThePaddedCropsValues) {
    struct Case {
        const char* name;
        std::array<double, 4> box;
        bool inside;
    };
    const Case cases[] = {
        {"within", {10, 5, 70, 100}, true},
        {"the whole image", {0, 0, 90, 120}, true},
        {"fractional corners", {20.7, 30.2, 50.9, 61.3}, true},
        {"scaled up", {40, 40, 45, 47}, true},
        {"over two edges", {-30, -20, 60, 100}, false},
        {"past the far corner", {50, 80, 200, 300}, false},
        {"twice the model's size", {-100, -100, 284, 412}, false},
        {"forty times the image", {-1800, -2400, 1890, 2520}, false},
        {"beside the image", {200, 10, 260, 90}, false},
    };
    for (const int type : {CV_8UC3, CV_32FC3}) {
        cv::Mat image = randomImage(120, 90, type, 11);
        cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
        for (const Case& c : cases) {
            SCOPED_TRACE(cv::format("%s, type %d", c.name, type));
            std::array<double, 3> expected_pads;
            const cv::Mat expected = paddedCropLetterbox(image, c.box, 192, 256, expected_pads);
            cv::Mat result;
            EXPECT_EQ(qel::modules::letterboxBox(image, c.box, 192, 256, result), expected_pads);
            ASSERT_EQ(result.size(), expected.size());
            ASSERT_EQ(result.type(), type);
            const double tolerance = c.inside ? 0 : type == CV_8UC3 ? 1 : 1e-3;
            EXPECT_LE(cv::norm(result, expected, cv::NORM_INF), tolerance);
        }
    }
}

// A scaled area of an image continued by a constant: cv::resize of the area made whole, within
// one 8-bit level; an area within the image, cv::resize of its view.
TEST(ImageFunctions, ResizeExtendedAreaIsTheResizedContinuedArea) {
    const cv::Scalar outside(127, 0, 3, 0);
    struct Case {
        cv::Rect area;
        cv::Size size;
    };
    const Case cases[] = {
        {{0, 0, 50, 30}, {20, 20}},      {{5, 3, 20, 20}, {40, 40}},     {{-10, -35, 50, 50}, {20, 20}},
        {{-10, -35, 50, 50}, {25, 25}},  {{40, 0, 30, 30}, {7, 90}},     {{-1000, 10, 2000, 3}, {16, 16}},
        {{60, 40, 10, 10}, {4, 4}},
    };
    for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4, CV_32FC3}) {
        const cv::Mat image = randomImage(30, 50, type, 12);
        for (const Case& c : cases) {
            SCOPED_TRACE(cv::format("area %d, %d, %d x %d to %d x %d, type %d", c.area.x, c.area.y, c.area.width,
                                    c.area.height, c.size.width, c.size.height, type));
            const cv::Rect inside = c.area & cv::Rect(0, 0, image.cols, image.rows);
            cv::Mat whole(c.area.size(), type, outside);
            if (!inside.empty()) image(inside).copyTo(whole(inside - c.area.tl()));
            cv::Mat expected;
            cv::resize(whole, expected, c.size, 0, 0, cv::INTER_LINEAR);
            const cv::Mat result = qel::modules::resizeExtendedArea(image, c.area, c.size, outside);
            ASSERT_EQ(result.size(), c.size);
            ASSERT_EQ(result.type(), type);
            const double tolerance = inside == c.area ? 0 : CV_MAT_DEPTH(type) == CV_8U ? 1 : 1e-3;
            EXPECT_LE(cv::norm(result, expected, cv::NORM_INF), tolerance);
        }
    }
    EXPECT_EQ(errorOf([] { qel::modules::resizeExtendedArea(cv::Mat(4, 4, CV_16UC1), {0, 0, 4, 4}, {2, 2}, {}); }),
              (EngineError{0x3a9e5c15, ""}));
    EXPECT_EQ(errorOf([] { qel::modules::resizeExtendedArea(cv::Mat(4, 4, CV_8UC1), {0, 0, 0, 4}, {2, 2}, {}); }),
              (EngineError{0x3a9e5c16, ""}));
    EXPECT_EQ(errorOf([] { qel::modules::resizeExtendedArea(cv::Mat(4, 4, CV_8UC1), {0, 0, 4, 4}, {2, 0}, {}); }),
              (EngineError{0x3a9e5c16, ""}));
}

TEST(ImageFunctions, LetterboxPlacesTheScaledImage) {
    struct Case {
        cv::Size source, target;
        std::tuple<int, int, double> expected;
        cv::Rect window;
    };
    const Case cases[] = {
        {{1280, 720}, {640, 640}, {0, 280, 2.0}, {0, 140, 640, 360}},
        {{720, 1280}, {640, 640}, {280, 0, 2.0}, {140, 0, 360, 640}},
        {{320, 240}, {640, 640}, {0, 40, 0.5}, {0, 80, 640, 480}},
        {{1920, 1080}, {640, 384}, {0, 36, 3.0}, {0, 12, 640, 360}},
        {{1000, 999}, {640, 640}, {0, 0, 1.5625}, {0, 0, 640, 639}},  // the last row stays 0
        {{640, 640}, {640, 640}, {0, 0, 1.0}, {0, 0, 640, 640}},
        // The padding is one fused multiply-subtract: 7.99999... columns, not 8.
        {{300, 308}, {640, 640}, {3, 0, 0.48125f}, {8, 0, 623, 640}},
    };
    const int types[] = {CV_8UC3, CV_8UC1, CV_32FC3};
    for (const Case& c : cases) {
        for (const int type : types) {
            if (type != CV_8UC3 && c.source.width != 1280 && c.source.width != 1000) continue;
            SCOPED_TRACE(cv::format("%d x %d, type %d", c.source.width, c.source.height, type));
            const cv::Mat source = randomImage(c.source.height, c.source.width, type, 5);
            const cv::Mat kept = source.clone();
            cv::Mat image = source;
            EXPECT_EQ(detection::letterbox(image, c.target.width, c.target.height), c.expected);
            ASSERT_EQ(image.size(), c.target);
            ASSERT_EQ(image.type(), type);
            EXPECT_EQ(cv::norm(source, kept, cv::NORM_INF), 0);
            cv::Mat scaled;
            cv::resize(source, scaled, c.window.size(), 0, 0, cv::INTER_LINEAR);
            EXPECT_EQ(cv::norm(image(c.window), scaled, cv::NORM_INF), 0);
            cv::Mat margins = image.clone();
            margins(c.window).setTo(cv::Scalar::all(0));
            EXPECT_EQ(cv::norm(margins, cv::NORM_INF), 0);
        }
    }
}

TEST(ImageFunctions, LetterboxRefusesWhatCannotFit) {
    cv::Mat thin = randomImage(1000, 1, CV_8UC3, 6);
    const cv::Mat kept = thin;
    EXPECT_EQ(errorOf([&] { detection::letterbox(thin, 10, 10); }), (EngineError{0x61b2e7a2, ""}));
    EXPECT_EQ(thin.data, kept.data);
    EXPECT_EQ(errorOf([&] { detection::letterbox(thin, 0, 10); }), (EngineError{0x61b2e7a0, ""}));
    cv::Mat empty;
    EXPECT_EQ(errorOf([&] { detection::letterbox(empty, 10, 10); }), (EngineError{0x61b2e7a1, ""}));
}

TEST(ImageFunctions, BlobFromImagePlanes) {
    constexpr double kUnit = 0.003921568859368563;
    cv::Mat colour(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    colour.at<cv::Vec3b>(0, 0) = {10, 20, 30};
    cv::Mat gray(2, 2, CV_8UC1, cv::Scalar(7));
    gray.at<unsigned char>(0, 0) = 40;
    cv::Mat real(2, 2, CV_32FC3, cv::Scalar(2.5, -1, 300));
    cv::Mat four(2, 2, CV_8UC4, cv::Scalar(50, 60, 70, 80));
    struct Case {
        const char* name;
        const cv::Mat* image;
        int channels;
        bool swap;
        std::vector<double> top_left;  // element (0, c, 0, 0) of each plane
    };
    const Case cases[] = {
        {"colour", &colour, 3, false, {10 * kUnit, 20 * kUnit, 30 * kUnit}},
        {"colour swapped", &colour, 3, true, {30 * kUnit, 20 * kUnit, 10 * kUnit}},
        {"first plane only", &colour, 1, false, {10 * kUnit}},
        {"gray", &gray, 3, false, {40 * kUnit, 40 * kUnit, 40 * kUnit}},
        {"float not scaled", &real, 3, false, {2.5, -1, 300}},
        {"float swapped", &real, 3, true, {300, -1, 2.5}},
        {"four channels", &four, 4, false, {50 * kUnit, 60 * kUnit, 70 * kUnit, 80 * kUnit}},
        {"four channels swapped", &four, 3, true, {70 * kUnit, 60 * kUnit, 50 * kUnit}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat kept = c.image->clone();
        const cv::Mat blob = detection::blobFromImage(*c.image, c.channels, c.swap, CV_32F);
        ASSERT_EQ(blob.dims, 4);
        ASSERT_EQ(blob.type(), CV_32F);
        EXPECT_EQ(std::vector<int>(blob.size.p, blob.size.p + 4), (std::vector<int>{1, c.channels, 2, 2}));
        for (int p = 0; p < c.channels; ++p) {
            EXPECT_FLOAT_EQ(element<float>(blob, p, 0, 0), static_cast<float>(c.top_left[p])) << p;
        }
        EXPECT_EQ(cv::norm(*c.image, kept, cv::NORM_INF), 0);
    }
    // The rest of the gray image fills each plane.
    const cv::Mat planes = detection::blobFromImage(gray, 3, false, CV_32F);
    for (int p = 0; p < 3; ++p) EXPECT_FLOAT_EQ(element<float>(planes, p, 1, 1), static_cast<float>(7 * kUnit));
}

TEST(ImageFunctions, BlobFromImageRefusesMissingChannelsAndTypes) {
    const cv::Mat colour(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat pair(2, 2, CV_8UC2, cv::Scalar(1, 2));
    const cv::Mat real(2, 2, CV_32FC3, cv::Scalar(1, 2, 3));
    EXPECT_EQ(errorOf([&] { detection::blobFromImage(colour, 4, false, CV_32F); }), (EngineError{0x61b2e7a6, ""}));
    EXPECT_EQ(errorOf([&] { detection::blobFromImage(colour, 0, false, CV_32F); }), (EngineError{0x61b2e7a6, ""}));
    EXPECT_EQ(errorOf([&] { detection::blobFromImage(pair, 2, true, CV_32F); }), (EngineError{0x61b2e7a5, ""}));
    EXPECT_EQ(errorOf([&] { detection::blobFromImage(real, 3, false, CV_8U); }), (EngineError{0x61b2e7a7, ""}));
    EXPECT_EQ(errorOf([&] { detection::blobFromImage(cv::Mat(), 3, false, CV_32F); }), (EngineError{0x61b2e7a4, ""}));
    // Same depth without scaling: 8-bit planes.
    const cv::Mat bytes = detection::blobFromImage(colour, 3, true, CV_8U);
    EXPECT_EQ((element<unsigned char>(bytes, 0, 1, 1)), 3);
    EXPECT_EQ((element<unsigned char>(bytes, 2, 1, 1)), 1);
}

TEST(ImageFunctions, BlobFromImageMatchesOpenCvDnn) {
    for (const bool swap : {false, true}) {
        const cv::Mat image = randomImage(9, 37, CV_8UC3, 7);
        const cv::Mat blob = detection::blobFromImage(image, 3, swap, CV_32F);
        const cv::Mat reference = cv::dnn::blobFromImage(image, 1 / 255.0, cv::Size(), cv::Scalar(), swap, false);
        ASSERT_EQ(blob.total(), reference.total());
        EXPECT_EQ(cv::norm(flat(blob), flat(reference), cv::NORM_INF), 0) << swap;
    }
    const cv::Mat gray = randomImage(3, 35, CV_8UC1, 8);
    const cv::Mat blob = detection::blobFromImage(gray, 3, false, CV_32F);
    cv::Mat expected;
    gray.convertTo(expected, CV_32F, 0.003921568859368563);
    for (int p = 0; p < 3; ++p) {
        const cv::Mat plane(3, 35, CV_32F, const_cast<float*>(blob.ptr<float>(0, p)));
        EXPECT_EQ(cv::norm(plane, expected, cv::NORM_INF), 0) << p;
    }
}

}  // namespace
