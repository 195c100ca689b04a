/*
 * Runs the face detection block over a small network that always answers with the rows a test
 * chose, so the expected faces can be worked out by hand. configOver writes such a network as an
 * enciphered model file and completes the settings that open it; blockOver builds the block from
 * them. Tests then either call process on a caller's Context and read "objects" or "body_boxes"
 * back from it, or call preprocessSingle alone and look at the blob made for the network. Each
 * case builds its own block and caller, so no state passes between cases.
 */
#include "modules/detection/face_detection_module.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "data/context/v2/ndarray.h"
#include "modules/detection/detection_callers.h"
#include "support/block_models.h"
#include "support/engine_error.h"

namespace {

using qel::data::context::v2::Context;
using detection_test::callerWith;
using vultex_test::EngineError;
using vultex_test::errorOf;
using vultex_test::errorText;
using Rows = std::vector<std::vector<float>>;

// The model file is enciphered with this key and the configuration hands the same key to the
// block, so the two uses must stay in step.
const std::string kKey = "face-detection-test-key";
// The network's input size. Its sides differ, so a mix-up of width and height shows in the
// expected fractions.
constexpr int kWidth = 64, kHeight = 48;

}  // namespace

namespace face_detection_test {

// The model and key settings are written over the given config, so a test can add thresholds or
// limits but cannot change "modification" or the model through it.
Context configOver(const Rows& rows, Context config) {
    std::vector<float> values;
    for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
    // The first row sets the length for the whole output, so all rows must be equally long or the
    // value count no longer fits the shape. With no rows there is no first one to ask, and 6
    // stands in.
    const auto length = static_cast<std::int64_t>(rows.empty() ? 6 : rows[0].size());
    // The shape is batch, channels, height, width: height comes before width, the reverse of
    // cv::Size.
    const std::string network = test_support::onnxConstantNetwork(
        {1, 3, kHeight, kWidth}, {1, static_cast<std::int64_t>(rows.size()), length}, values);
    config["modification"] = std::string("ssyv");
    config["model_path"] = test_support::writeModelFile(test_support::enciphered(network, kKey));
    config["key_len"] = static_cast<long long>(kKey.size());
    config["key_data"] = kKey;
    config["ONNXRuntime"]["library_path"] = std::string(VULTEX_BINARY_DIR);
    return config;
}

}  // namespace face_detection_test

namespace {

// A face block over a network whose [1, N, L] output is `rows`, whatever the image.
std::unique_ptr<qel::modules::FaceDetectionModule> blockOver(const Rows& rows, Context config = Context()) {
    return std::make_unique<qel::modules::FaceDetectionModule>(face_detection_test::configOver(rows, std::move(config)),
                                                               nullptr);
}

struct Found {
    long long id;
    std::vector<double> bbox;
    double score;
};

// Ids are returned, not checked against a running count, because the size filter may leave gaps in
// them.
std::vector<Found> foundIn(const Context& objects) {
    std::vector<Found> found;
    for (const Context& object : objects) {
        EXPECT_EQ(object.at("class").get<std::string>(), "face");
        EXPECT_EQ(object.at("score").get<double>(), object.at("confidence").get<double>());
        std::vector<double> bbox;
        for (const Context& v : object.at("bbox")) bbox.push_back(v.get<double>());
        found.push_back({object.at("id").get<long long>(), bbox, object.at("score").get<double>()});
    }
    return found;
}

TEST(FaceDetectionModule, PostProcessing) {
    struct Case {
        const char* name;
        Rows rows;
        Context config;
        cv::Size image;
        std::vector<Found> found;
    };
    const auto settings = [](std::initializer_list<std::pair<std::string, Context>> items) {
        return Context::createObject(items);
    };
    const cv::Size same(kWidth, kHeight);
    // Rows hold centre x, centre y, width, height and score. {32, 24, 16, 12} spans x 24 to 40 and
    // y 18 to 30, so 0.375 to 0.625 both ways. An overlap of 100 / 200 = 0.5 is kept, one of 180 /
    // 220 = 0.82 is dropped. On the 128 x 48 image the scale is 0.5 with 12 rows of border on top:
    // y 18 to 30 becomes 6 to 18, then 12 to 36 of 48. With "min_size" 0.1 the small box fails as
    // 4 / 64 and 4 / 48 are both below it.
    const std::vector<Case> cases = {
        {"score equal to the threshold", {{32, 24, 16, 12, 0.5f, 0}, {10, 10, 4, 4, 0.49f, 0}}, {}, same,
         {{0, {0.375, 0.375, 0.625, 0.625}, 0.5}}},
        {"threshold below 0 still drops scores not above 0",
         {{32, 24, 16, 12, 0.0f, 0}, {10, 10, 4, 4, 0.25f, 0}},
         settings({{"confidence_threshold", -1.0}}), same, {{0, {8 / 64.0, 8 / 48.0, 12 / 64.0, 12 / 48.0}, 0.25}}},
        {"overlap equal to the threshold keeps both, equal scores in row order",
         {{10, 5, 20, 10, 0.8f, 0}, {5, 5, 10, 10, 0.8f, 0}}, {}, same,
         {{0, {0, 0, 20 / 64.0, 10 / 48.0}, 0.8}, {1, {0, 0, 10 / 64.0, 10 / 48.0}, 0.8}}},
        {"higher score first, overlapping drops", {{10, 5, 20, 10, 0.6f, 0}, {10, 6, 20, 10, 0.9f, 0}}, {}, same,
         {{0, {0, 1 / 48.0, 20 / 64.0, 11 / 48.0}, 0.9}}},
        {"zero-area boxes", {{8, 8, 0, 0, 0.9f, 0}, {20, 20, 0, 4, 0.8f, 0}, {40, 24, 8, 8, 0.7f, 0}}, {}, same,
         {{0, {0.125, 1 / 6.0, 0.125, 1 / 6.0}, 0.9}, {1, {36 / 64.0, 20 / 48.0, 44 / 64.0, 28 / 48.0}, 0.7}}},
        {"clamped to the image", {{60, 2, 16, 8, 0.9f, 0}}, {}, same, {{0, {52 / 64.0, 0, 1, 6 / 48.0}, 0.9}}},
        {"size filter leaves id gaps",
         {{10, 10, 16, 16, 0.9f, 0}, {40, 10, 4, 4, 0.8f, 0}, {10, 40, 16, 16, 0.7f, 0}}, settings({{"min_size", 10}}),
         same, {{0, {2 / 64.0, 2 / 48.0, 18 / 64.0, 18 / 48.0}, 0.9}, {2, {2 / 64.0, 32 / 48.0, 18 / 64.0, 1}, 0.7}}},
        {"relative size limits", {{10, 10, 16, 16, 0.9f, 0}, {40, 10, 4, 4, 0.8f, 0}},
         settings({{"min_size", 0.1}, {"max_size", 0.0}}), same, {{0, {2 / 64.0, 2 / 48.0, 18 / 64.0, 18 / 48.0}, 0.9}}},
        {"letterbox maps back", {{32, 24, 16, 12, 0.9f, 0}}, {}, cv::Size(128, 48),
         {{0, {48 / 128.0, 0.25, 80 / 128.0, 0.75}, 0.9}}},
        {"rows of 21 values", {std::vector<float>{32, 24, 16, 12, 0.9f, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 3, 4, 5}},
         {}, same, {{0, {0.375, 0.375, 0.625, 0.625}, 0.9}}},
        {"nothing found replaces earlier objects", {{32, 24, 16, 12, 0.1f, 0}}, {}, same, {}},
    };
    for (const Case& c : cases) {
        auto block = blockOver(c.rows, c.config);
        Context caller = callerWith(cv::Mat(c.image, CV_8UC3, cv::Scalar(10, 20, 30)));
        // The caller arrives with one earlier object, so an empty array afterwards shows that the
        // block replaced it.
        block->process(caller);
        ASSERT_TRUE(caller.at("objects").isArray()) << c.name;
        const std::vector<Found> found = foundIn(caller.at("objects"));
        // Must stop the test on a mismatch, since the loop below indexes the expected list by the
        // found count.
        ASSERT_EQ(found.size(), c.found.size()) << c.name;
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].id, c.found[i].id) << c.name;
            // The network's scores are floats: 0.9f differs from 0.9 by about 2e-8, well inside
            // the tolerance.
            EXPECT_NEAR(found[i].score, c.found[i].score, 1e-6) << c.name;
            for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(found[i].bbox[k], c.found[i].bbox[k], 1e-6) << c.name << k;
        }
        EXPECT_FALSE(caller.contains("body_boxes")) << c.name;
    }
}

TEST(FaceDetectionModule, RawOutputAndFailures) {
    const Rows rows = {{32, 24, 16, 12, 0.9f, 7}, {1, 2, 3, 4, 0.0f, 8}};
    Context raw;
    raw["raw_output"] = true;
    Context caller = callerWith(cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar::all(0)));
    blockOver(rows, raw)->process(caller);
    // The raw rows come back unfiltered: the second one, with score 0, is there as well.
    EXPECT_EQ(caller.at("body_boxes").get<const Rows&>(), rows);
    EXPECT_EQ(caller.at("objects").size(), 1u);  // left as it was

    Context deep = callerWith(cv::Mat(kHeight, kWidth, CV_16UC3, cv::Scalar::all(0)));
    // The 16-bit image is refused when processed, and the caller's objects must survive the
    // failure.
    EXPECT_EQ(errorOf([&] { blockOver(rows)->process(deep); }),
              (EngineError{0x11113333, "Assertion failed (only 8U and 32F image types are suported), error code: 0x11113333."}));
    EXPECT_EQ(deep.at("objects").size(), 1u);
    Context plain = callerWith(cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar::all(0)));
    // Five values a row make an output of shape [1, 1, 5], which is too short for the block.
    EXPECT_EQ(errorOf([&] { blockOver({{1, 2, 3, 4, 5}})->process(plain); }),
              (EngineError{0x7b64809c, "Assertion failed (unsupported output shape), error code: 0x7b64809c."}));
    for (const char* key : {"iou_threshold", "confidence_threshold", "raw_output"}) {
        Context config;
        config[key] = std::string("x");
        // process is not called here, so a setting of the wrong type already fails in the
        // constructor.
        EXPECT_NE(errorText([&] { blockOver(rows, config); }).find("Context type mismatch"), std::string::npos) << key;
    }
    Context text;
    // Unlike the three settings above, "need_bgr" is converted: ModelInput passes it as an
    // integer, a double and a bool. Text that cannot be converted gives a different error.
    text["need_bgr"] = std::string("yes");
    EXPECT_EQ(errorText([&] { blockOver(rows, text); }), "(retype_as): Bad conversion error!");
}

// The model input of a gray, a float and a colour image with "need_bgr" 1, 0.0 and absent.
TEST(FaceDetectionModule, ModelInput) {
    struct Case {
        const char* name;
        Context need_bgr;
        cv::Mat image;
        std::vector<float> planes;  // the value of planes 0, 1 and 2 at the canvas centre
    };
    // 8-bit values are divided by 255, so 51, 102 and 153 become 0.2, 0.4 and 0.6; float images
    // keep their values. A true "need_bgr" reverses the planes, and a gray image fills all three
    // alike.
    const std::vector<Case> cases = {
        {"absent", Context(), cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar(51, 102, 153)), {0.2f, 0.4f, 0.6f}},
        {"number 1", Context(1ll), cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar(51, 102, 153)), {0.6f, 0.4f, 0.2f}},
        {"number 0.0", Context(0.0), cv::Mat(kHeight, kWidth, CV_8UC3, cv::Scalar(51, 102, 153)), {0.2f, 0.4f, 0.6f}},
        {"gray", Context(), cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar(51)), {0.2f, 0.2f, 0.2f}},
        {"float", Context(true), cv::Mat(kHeight, kWidth, CV_32FC3, cv::Scalar(1, 2, 3)), {3, 2, 1}},
    };
    for (const Case& c : cases) {
        Context config;
        // The "absent" case needs the key to be missing, not present with an empty value.
        if (!c.need_bgr.isNone()) config["need_bgr"] = c.need_bgr;
        auto block = blockOver({{32, 24, 16, 12, 0.9f, 0}}, config);
        Context item = callerWith(c.image), request;
        block->preprocessSingle(item, request);
        const cv::Mat& blob = request.at("img_blob").get<const cv::Mat&>();
        ASSERT_EQ(blob.size[1], 3) << c.name;
        for (int p = 0; p < 3; ++p) {
            // Batch, plane, row, column. The images have the canvas size, so the centre is free of
            // border and resampling.
            const int at[4] = {0, p, kHeight / 2, kWidth / 2};
            EXPECT_NEAR(blob.at<float>(at), c.planes[std::size_t(p)], 1e-6) << c.name;
        }
        // Compares addresses: the network must be fed from the blob held in the request.
        EXPECT_EQ(block->getInputData(request), blob.data);
    }
}

}  // namespace
