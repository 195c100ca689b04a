/*
 * Checks the object detection block against a network whose output is fixed by the test, so that
 * each expected object, error or input pixel can be derived by hand. blockOver builds that network
 * and the block around it. Some tests run process and read "objects" or "body_boxes" from the
 * caller's Context, others stop after preprocessSingle to look at the blob and the stored offset.
 * One test calls squareLetterbox directly and compares it with an OpenCV reference that pads first
 * and resizes second. The mapping cases rely on the offset triple of left, top and scale that
 * preprocessing leaves in the request.
 */
#include "modules/detection/object_detection_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "modules/detection/detection_callers.h"
#include "support/block_models.h"
#include "support/engine_error.h"

namespace object_detection_test {

using qel::data::context::v2::Context;
using qel::modules::ObjectDetectionYOLOXLModule;
using detection_test::callerWith;
using vultex_test::EngineError;
using vultex_test::errorOf;
using vultex_test::errorText;
using Rows = std::vector<std::vector<float>>;

// An object block over a network of input [1, channels, rows, cols] whose [1, N, length]
// output is `rows`, whatever the image.
std::unique_ptr<ObjectDetectionYOLOXLModule> blockOver(const Rows& rows, int side, Context config = Context(),
                                                       int channels = 3, int cols = 0, std::int64_t length = 6) {
    // Flattened row by row. The row length comes from the parameter, not from the rows, so a test
    // with rows of other than 6 values must pass their length too.
    std::vector<float> values;
    for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
    // Zero columns means a square input; only the test of a refused model asks for another width.
    const std::string network = test_support::onnxConstantNetwork(
        {1, channels, side, cols ? cols : side}, {1, static_cast<std::int64_t>(rows.size()), length}, values);
    return std::make_unique<ObjectDetectionYOLOXLModule>(detection_test::blockConfig(network, std::move(config)), nullptr,
                                                         nullptr);
}

// The box is left, top, right, bottom as fractions of the image, not pixels.
struct Found {
    std::string name;
    std::vector<double> bbox;
    double score;
};

std::vector<Found> foundIn(const Context& objects) {
    std::vector<Found> found;
    // Ids must run 0, 1, 2 in the order of the array; a gap or a swap fails here, so the cases
    // below need not list ids.
    long long id = 0;
    for (const Context& object : objects) {
        EXPECT_EQ(object.at("id").get<long long>(), id++);
        EXPECT_EQ(object.at("score").get<double>(), object.at("confidence").get<double>());
        std::vector<double> bbox;
        for (const Context& v : object.at("bbox")) bbox.push_back(v.get<double>());
        found.push_back({object.at("class").get<std::string>(), bbox, object.at("score").get<double>()});
    }
    return found;
}

// Rows through a 64 x 64 model on an image of the model's size: a box maps to its corners,
// truncated, over 64.
TEST(ObjectDetectionModule, RowsBecomeObjects) {
    // Used as class values below: none of them can be turned into a table index, so such rows have
    // to be skipped before any conversion.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const auto settings = [](std::initializer_list<std::pair<std::string, Context>> items) {
        return Context::createObject(items);
    };
    struct Case {
        const char* name;
        Rows rows;
        Context config;
        std::vector<Found> found;
    };
    // Rows hold left, top, right, bottom, score and class. Boxes of 10 x 10 and 10 x 5 overlap by
    // 50 / 100 = 0.5 and both stay; 10 x 6 gives 0.6 and is dropped although the classes differ.
    // The two sub-pixel boxes would overlap by only 0.16 / 0.34 = 0.47 as given; cut to whole
    // pixels, both become the point (12, 12), and the lower score goes. Classes are cut toward
    // zero as well: 14.9 reads as 14, and -0.5 as 0, a body.
    const std::vector<Case> cases = {
        {"class 4 has no name", {{0, 0, 32, 32, 0.9f, 4}, {0, 0, 16, 16, 0.6f, 2}}, {}, {{"car", {0, 0, .25, .25}, 0.6}}},
        {"score equal to the threshold kept", {{0, 0, 32, 32, 0.5f, 0}, {40, 40, 48, 48, 0.49f, 0}}, {},
         {{"body", {0, 0, .5, .5}, 0.5}}},
        {"score 0 never, even at threshold 0", {{0, 0, 32, 32, 0.0f, 0}, {40, 40, 48, 48, 0.1f, 15}},
         settings({{"confidence_threshold", 0.0}}), {{"cat", {40 / 64.0, 40 / 64.0, .75, .75}, 0.1}}},
        {"IoU equal to the threshold keeps both", {{0, 0, 10, 10, 0.9f, 0}, {0, 0, 10, 5, 0.8f, 2}}, {},
         {{"body", {0, 0, 10 / 64.0, 10 / 64.0}, 0.9}, {"car", {0, 0, 10 / 64.0, 5 / 64.0}, 0.8}}},
        {"larger IoU drops across classes", {{0, 0, 10, 10, 0.9f, 0}, {0, 0, 10, 6, 0.8f, 2}}, {},
         {{"body", {0, 0, 10 / 64.0, 10 / 64.0}, 0.9}}},
        {"a sub-pixel box survives a real one",
         {{10, 10, 20, 20, 0.9f, 0}, {12, 12, 12.5f, 12.5f, 0.8f, 1}}, {},
         {{"body", {10 / 64.0, 10 / 64.0, 20 / 64.0, 20 / 64.0}, 0.9}, {"bicycle", {12 / 64.0, 12 / 64.0, 12 / 64.0, 12 / 64.0}, 0.8}}},
        {"a sub-pixel box is dropped against another",
         {{12, 12, 12.5f, 12.5f, 0.9f, 1}, {12.1f, 12.1f, 12.6f, 12.6f, 0.8f, 1}}, {},
         {{"bicycle", {12 / 64.0, 12 / 64.0, 12 / 64.0, 12 / 64.0}, 0.9}}},
        {"class values outside the table skipped, 14.9 is a bird",
         {{0, 0, 8, 8, 0.9f, 80}, {8, 0, 16, 8, 0.9f, -1}, {16, 0, 24, 8, 0.9f, nan}, {24, 0, 32, 8, 0.9f, inf},
          {32, 0, 40, 8, 0.9f, -inf}, {40, 0, 48, 8, 0.7f, 14.9f}, {48, 0, 56, 8, 0.6f, -0.5f}},
         {},
         {{"bird", {40 / 64.0, 0, 48 / 64.0, 8 / 64.0}, 0.7}, {"body", {48 / 64.0, 0, 56 / 64.0, 8 / 64.0}, 0.6}}},
        {"ids in score order",
         {{0, 0, 8, 8, 0.6f, 67}, {16, 0, 24, 8, 0.95f, 63}, {32, 0, 40, 8, 0.7f, 76}}, {},
         {{"laptop", {16 / 64.0, 0, 24 / 64.0, 8 / 64.0}, 0.95},
          {"scissors", {32 / 64.0, 0, 40 / 64.0, 8 / 64.0}, 0.7},
          {"phone", {0, 0, 8 / 64.0, 8 / 64.0}, 0.6}}},
        {"boxes beyond the image are kept within it", {{-8.5f, 60, 72, 80, 0.9f, 0}}, {},
         {{"body", {0, 60 / 64.0, 1, 1}, 0.9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = blockOver(c.rows, 64, c.config);
        // The image has the model's size, so there is neither border nor scaling and model pixels
        // are image pixels.
        Context caller = callerWith(cv::Mat(64, 64, CV_8UC3, cv::Scalar(10, 20, 30)));
        block->process(caller);
        const std::vector<Found> found = foundIn(caller.at("objects"));
        // A wrong count does not end the case, so the loop below is bounded by the shorter list.
        EXPECT_EQ(found.size(), c.found.size());
        for (std::size_t i = 0; i < std::min(found.size(), c.found.size()); ++i) {
            EXPECT_EQ(found[i].name, c.found[i].name);
            EXPECT_NEAR(found[i].score, c.found[i].score, 1e-6);
            // Whole pixels over 64 are exact in a double, hence the much tighter tolerance than
            // for the float scores.
            for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(found[i].bbox[k], c.found[i].bbox[k], 1e-12) << k;
        }
        // The raw rows belong in the caller's Context only when "raw_output" is set.
        EXPECT_FALSE(caller.contains("body_boxes"));
    }
}

// A row the block would report whose corners or score are not finite (the network's answer to an
// image it cannot read) fails the run, the caller's Context as it was; rows it skips are no
// matter.
TEST(ObjectDetectionModule, ReportedRowsOfValuesThatAreNotFiniteAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // In the first refused case a good row comes before the bad one, so one bad row fails the
    // whole run. A NaN score compares false with any threshold; it must be refused and not dropped
    // quietly as too low. The last two cases pair a bad row that is skipped for its class or score
    // with a good one.
    const struct {
        const char* name;
        Rows rows;
        bool refused;
    } cases[] = {
        {"infinite corners", {{0, 0, 8, 8, 0.9f, 0}, {-inf, -inf, inf, inf, 1.f, 11}}, true},
        {"one NaN corner", {{0, 0, 8, nan, 0.9f, 0}}, true},
        {"a NaN score", {{0, 0, 8, 8, nan, 0}}, true},
        {"an infinite score", {{0, 0, 8, 8, inf, 0}}, true},
        {"infinite corners of an unnamed class", {{-inf, 0, inf, 8, 0.9f, 4}, {0, 0, 8, 8, 0.9f, 0}}, false},
        {"infinite corners below the threshold", {{-inf, 0, inf, 8, 0.2f, 0}, {0, 0, 8, 8, 0.9f, 0}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Context caller = callerWith(cv::Mat(64, 64, CV_8UC3, cv::Scalar(10, 20, 30)));
        // Kept for the comparison after a refused run, which must leave nothing half written.
        const Context before = caller;
        const EngineError error = errorOf([&] { blockOver(c.rows, 64)->process(caller); });
        if (c.refused) {
            EXPECT_EQ(error, (EngineError{0x0b1e0c05, "Assertion failed (the object detector's network gave a box or "
                                                      "score that is not a finite number ), error code: 0x0b1e0c05."}));
            EXPECT_TRUE(caller.compare(before));
        } else {
            EXPECT_FALSE(error.raised) << error.message;
            // Just the good row is reported; the skipped one leaves no object behind.
            EXPECT_EQ(foundIn(caller.at("objects")).size(), 1u);
        }
    }
}

TEST(ObjectDetectionModule, NothingFoundRawOutputAndMapping) {
    // Nothing found: an empty array in place of the earlier objects.
    Context caller = callerWith(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(0)));
    blockOver({{0, 0, 32, 32, 0.2f, 0}}, 64)->process(caller);
    EXPECT_EQ(caller.at("objects").size(), 0u);
    EXPECT_TRUE(caller.at("objects").isArray());

    // The second row would never become an object, with score 0 and the unnamed class 4, yet raw
    // output has to return it.
    const Rows rows = {{1, 2, 3, 4, 0.9f, 0}, {5, 6, 7, 8, 0.0f, 4}};
    Context raw;
    raw["raw_output"] = true;
    // A fresh caller with one earlier object again, since the run above emptied the list.
    caller = callerWith(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(0)));
    blockOver(rows, 64, raw)->process(caller);
    EXPECT_EQ(caller.at("body_boxes").get<const Rows&>(), rows);
    EXPECT_EQ(caller.at("objects").size(), 1u);  // left as it was

    // A gray 100 x 50 image on a 640 model: scale 0.15625, top 25; corners truncated first.
    caller = callerWith(cv::Mat(50, 100, CV_8UC1, cv::Scalar(90)));
    // Left 64.9 is cut to 64, and 64 x 0.15625 = 10 of 100 columns gives 0.1; uncut it would give
    // about 0.1014. Top 192 becomes 30, less the border of 25 is 5 of 50 rows, again 0.1. Right
    // 320 becomes 50, so 0.5, and bottom 448 becomes 70 - 25 = 45, so 0.9.
    blockOver({{64.9f, 192, 320, 448, 0.9f, 0}}, 640)->process(caller);
    const std::vector<Found> found = foundIn(caller.at("objects"));
    ASSERT_EQ(found.size(), 1u);
    const std::vector<double> expected = {0.1, 0.1, 0.5, 0.9};
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(found[0].bbox[k], expected[k], 1e-12) << k;
}

// The model input: the square letterbox and its border, and the normalisations.
TEST(ObjectDetectionModule, ModelInput) {
    // The blob has four dimensions, so it is indexed with batch 0 first, then plane, row and
    // column.
    const auto valueAt = [](const cv::Mat& blob, int plane, int row, int col) {
        const int at[4] = {0, plane, row, col};
        return blob.at<float>(at);
    };
    struct Case {
        const char* name;
        cv::Mat image;
        int side;
        // Left and top border in image pixels, then image pixels per model pixel: a 100 x 50 image
        // on a side of 640 gives 0, 25 and 100 / 640 = 0.15625.
        std::tuple<int, int, double> offset;
        std::vector<std::array<int, 2>> points;    // (row, col) on the model input
        std::vector<std::array<float, 3>> planes;  // the three planes' values there
    };
    cv::Mat float_image(40, 20, CV_32FC3, cv::Scalar(0.25, 0.75, 2));
    // The border sets only the first channel, 127 for 8-bit and 0.5 for float. A gray image shows
    // 127 in all three planes, so its border is added before the channel is repeated. The 61 x 100
    // image gets (100 - 61) / 2 = 19 columns on the left and 20 on the right: it fills columns 19
    // to 79, and the points test both edges. Unlike the face block's input, 8-bit values are not
    // divided by 255.
    const std::vector<Case> cases = {
        {"gray 100 x 50", cv::Mat(50, 100, CV_8UC1, cv::Scalar(90)), 640, {0, 25, 0.15625},
         {{0, 320}, {639, 10}, {320, 320}}, {{127, 127, 127}, {127, 127, 127}, {90, 90, 90}}},
        {"colour 61 x 100", cv::Mat(100, 61, CV_8UC3, cv::Scalar(10, 20, 30)), 100, {19, 0, 1.0},
         {{50, 0}, {50, 18}, {50, 19}, {50, 79}, {50, 80}, {50, 99}},
         {{127, 0, 0}, {127, 0, 0}, {10, 20, 30}, {10, 20, 30}, {127, 0, 0}, {127, 0, 0}}},
        {"float", float_image, 40, {10, 0, 1.0}, {{5, 0}, {5, 20}}, {{0.5f, 0, 0}, {0.25f, 0.75f, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = blockOver({{0, 0, 1, 1, 0.9f, 0}}, c.side);
        Context item = callerWith(c.image), request;
        block->preprocessSingle(item, request);
        // Compared exactly, the scale included; the scales used here have exact double values.
        EXPECT_EQ((request.at("result_offset").get<const std::tuple<int, int, double>&>()), c.offset);
        const cv::Mat& blob = request.at("img_blob").get<const cv::Mat&>();
        // Has to hold before the sizes of the third and fourth dimension are read below.
        ASSERT_EQ(blob.dims, 4);
        EXPECT_EQ(blob.size[1], 3);
        EXPECT_EQ(blob.size[2], c.side);
        EXPECT_EQ(blob.size[3], c.side);
        // Compares addresses, so the network must read the very blob stored in the request.
        EXPECT_EQ(block->getInputData(request), blob.data);
        for (std::size_t i = 0; i < c.points.size(); ++i)
            for (int p = 0; p < 3; ++p)
                EXPECT_FLOAT_EQ(valueAt(blob, p, c.points[i][0], c.points[i][1]), c.planes[i][std::size_t(p)])
                    << i << " plane " << p;
    }

    // Types 1 and 2: a value equal to "sub" becomes "add", one "div" above becomes "add" + "mul";
    // type 3 and no type leave the values.
    struct Normalized {
        Context type;
        cv::Scalar image;
        std::array<double, 3> planes;
    };
    // Plane 1 of type 1 as an example: the image holds 87.21 + 32.895, so subtracting and dividing
    // leaves 1, and 1 x 60.789 + 113.730 gives 174.520. Type 2 puts planes 0 and 2 one step above
    // and leaves plane 1 at its "sub".
    const std::vector<Normalized> normalized = {
        {Context(1ll), {83.89500000000001, 87.21000000000001 + 32.895, 90.015},
         {103.67971527, 113.73006226 + 60.78949902, 119.69936721}},
        {Context(2ll), {125.205 + 51.765, 127.755, 128.775 + 51.510000000000005},
         {103.67971527 + 61.64344815, 113.73006226, 119.69936721 + 62.03317495}},
        {Context(3ll), {200, 100, 0}, {200, 100, 0}},
        {Context(), {200, 100, 0}, {200, 100, 0}},
    };
    for (const Normalized& n : normalized) {
        auto block = blockOver({{0, 0, 1, 1, 0.9f, 0}}, 16);
        // A float image of the model's own size, so the chosen values reach the blob without
        // rounding, border or resampling.
        Context item = callerWith(cv::Mat(16, 16, CV_32FC3, n.image)), request;
        // The type is set on the caller's item, not in the block's configuration, so it can change
        // from one image to the next.
        if (!n.type.isNone()) item["normalization_type"] = n.type;
        block->preprocessSingle(item, request);
        const cv::Mat& blob = request.at("img_blob").get<const cv::Mat&>();
        // The tolerance grows with the expected value; the fixed 1e-5 keeps it above zero for the
        // plane whose value is 0.
        for (int p = 0; p < 3; ++p)
            EXPECT_NEAR(valueAt(blob, p, 8, 8), n.planes[std::size_t(p)], 2e-5 * n.planes[std::size_t(p)] + 1e-5)
                << p;
    }
    Context item = callerWith(cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(0))), request;
    // The double 1.0 is not taken for type 1: the key has to hold an integer.
    item["normalization_type"] = 1.0;
    EXPECT_NE(errorText([&] { blockOver({{0, 0, 1, 1, 0.9f, 0}}, 16)->preprocessSingle(item, request); })
                  .find("Context type mismatch"),
              std::string::npos);
}

// The square letterbox, resampled from the image alone, gives the values of the padded square
// made whole and resized: the same for a square image, within one 8-bit level otherwise.
TEST(ObjectDetectionModule, SquareLetterboxKeepsThePaddedSquaresValues) {
    struct Case {
        cv::Size size;
        int type, side;
    };
    // Sizes are width x height. They cover wide, tall, enlarged and square images, and a strip of
    // 2000 x 1 that shrinks to far less than one model row.
    const Case cases[] = {
        {{100, 37}, CV_8UC3, 64}, {{37, 100}, CV_8UC1, 64}, {{128, 50}, CV_8UC3, 64}, {{7, 3}, CV_8UC3, 32},
        {{90, 90}, CV_8UC3, 64},  {{61, 100}, CV_32FC3, 100}, {{2000, 1}, CV_8UC3, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(cv::format("%d x %d, type %d", c.size.width, c.size.height, c.type));
        cv::Mat image(c.size, c.type);
        // The upper bound is exclusive, so 8-bit images get the full range of 0 to 255 and float
        // images values below 1.
        cv::randu(image, 0, c.type == CV_32FC3 ? 1 : 256);
        const double pad = c.type == CV_32FC3 ? 0.5 : 127;
        // Halves are rounded down, so an odd remainder goes to the bottom or right: 37 rows in a
        // square of 100 get 31 above and 32 below. squareLetterbox has to split it the same way,
        // as its offset is compared below.
        const int a = std::max(image.cols, image.rows), top = (a - image.rows) / 2, left = (a - image.cols) / 2;
        cv::Mat square, expected;
        cv::copyMakeBorder(image, square, top, a - image.rows - top, left, a - image.cols - left, cv::BORDER_CONSTANT,
                           cv::Scalar(pad, 0, 0, 0));
        cv::resize(square, expected, cv::Size(c.side, c.side), 0, 0, cv::INTER_LINEAR);
        // This assignment shares the pixels with image. The reference is finished by now, so
        // whatever the call does to result cannot change it.
        cv::Mat result = image;
        EXPECT_EQ(ObjectDetectionYOLOXLModule::squareLetterbox(result, c.side, pad),
                  (std::tuple<int, int, double>{left, top, double(a) / c.side}));
        ASSERT_EQ(result.size(), expected.size());
        ASSERT_EQ(result.type(), c.type);
        // A square image needs no border and must match the plain resize exactly. Otherwise 8-bit
        // results may differ by one level from rounding, and float results by 1e-5.
        const double tolerance = image.cols == image.rows ? 0 : c.type == CV_32FC3 ? 1e-5 : 1;
        // The infinity norm is the largest difference of any single value, so one bad pixel is not
        // averaged away.
        EXPECT_LE(cv::norm(result, expected, cv::NORM_INF), tolerance);
    }
}

TEST(ObjectDetectionModule, RefusedModelsImagesAndSettings) {
    const Rows rows = {{0, 0, 8, 8, 0.9f, 0}};
    // A 32 x 48 input is not square, and rows of 5 values are one short. No image is processed in
    // either check, so both models are already refused by the constructor.
    EXPECT_EQ(errorOf([&] { blockOver(rows, 32, Context(), 3, 48); }), (EngineError{0x0b1e0c01, ""}));
    EXPECT_EQ(errorOf([&] { blockOver({{0, 0, 8, 8, 0.9f}}, 32, Context(), 3, 0, 5); }), (EngineError{0x0b1e0c02, ""}));
    for (const char* key : {"iou_threshold", "confidence_threshold", "raw_output"}) {
        Context config;
        // An integer is refused for all three settings: thresholds are not converted from 1 to
        // 1.0, nor is 1 taken as true for "raw_output".
        config[key] = 1ll;
        EXPECT_NE(errorText([&] { blockOver(rows, 32, config); }).find("Context type mismatch"), std::string::npos) << key;
    }
    // A 4-channel model: a normalisation type, and a 3-channel image.
    auto four = blockOver(rows, 32, Context(), 4);
    Context typed = callerWith(cv::Mat(32, 32, CV_8UC4, cv::Scalar::all(9)));
    // The normalisations are defined for three planes, so asking for one on a 4-channel model is
    // an error, even though the image itself fits.
    typed["normalization_type"] = 1ll;
    EXPECT_EQ(errorOf([&] { four->process(typed); }), (EngineError{0x0b1e0c03, ""}));
    Context colour = callerWith(cv::Mat(32, 32, CV_8UC3, cv::Scalar::all(9)));
    EXPECT_EQ(errorOf([&] { four->process(colour); }), (EngineError{0x0b1e0c04, ""}));
    Context plain = callerWith(cv::Mat(32, 32, CV_8UC4, cv::Scalar::all(9)));
    // Without a type, an image of four channels passes through the 4-channel model.
    four->process(plain);
    EXPECT_EQ(plain.at("objects").size(), 1u);
    Context deep = callerWith(cv::Mat(32, 32, CV_16UC3, cv::Scalar::all(0)));
    EXPECT_EQ(errorOf([&] { blockOver(rows, 32)->process(deep); }),
              (EngineError{0x11113333, "Assertion failed (only 8U and 32F image types are suported), error code: 0x11113333."}));
    // A Context with no image at all: only the fact that an error is raised is checked, not its
    // wording.
    Context none;
    none["objects"] = 1ll;
    EXPECT_NE(errorText([&] { blockOver(rows, 32)->process(none); }), "");
}

}  // namespace object_detection_test
