/*
 * Tests the ULD face detector on networks whose output is constant, so a test chooses which priors
 * score and with what offsets, while the image supplies only size and channels. The networks are
 * written as enciphered model files, and a configuration names them along with their key. Some
 * tests run the whole UldCNNDetectorModule on a caller's Context and read "objects"; others drive
 * UldCNNDetectorInference alone through preprocess and compare the floats left in "objects@input".
 * Failures are expected both from construction and from process.
 */
#include "modules/detection/uld_detection_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "modules/detection/detection_callers.h"
#include "support/block_models.h"
#include "support/engine_error.h"

namespace uld_test {

using qel::data::context::v2::Context;
using detection_test::callerWith;
using vultex_test::errorOf;
using vultex_test::errorText;

const std::string kUldKey = "uld-detection-test-key";
// The last level's 5 x 4 cells with three sizes take the final 60 indices, from 4360 on. Cell
// (column, row) at size 128 is 4360 + (row * 5 + column) * 3, so cell (2, 1) is 4360 + 21 = 4381.
constexpr int kPriors = 4420;  // of a 320 x 240 input
// Priors of the last level (5 x 4 cells, sizes 128, 192, 256): cell (2, 1) size 128 is the box
// 0.3 .. 0.7 by 0.1083 .. 0.6417 of the input, cells (1, 1) and (3, 1) the same box 0.2 further
// left and right, cell (3, 2) 0.25 further down than (3, 1).
constexpr int kCell11 = 4378, kCell21 = 4381, kCell31 = 4384, kCell32 = 4399;
// Row 1 of the four rows has its centre at 1.5 / 4 = 0.375 of the height, and half of the 128
// pixel box is 64 of 240 pixels.
constexpr double kTop = 0.375 - 64 / 240.0, kBottom = 0.375 + 64 / 240.0;

// One prior that the network reports: its row in the output, its face score and its four raw
// offsets (centre x, centre y, log width, log height). Zero offsets give the prior box itself.
struct Prior {
    int index;
    float score;
    std::vector<float> offsets = {0, 0, 0, 0};
};

// A network of input [1, height, width, channels] whose [1, priors, 6] output scores `priors`.
std::string networkOf(const std::vector<Prior>& priors, int width = 320, int height = 240, int channels = 3,
                      int rows = kPriors) {
    // A row holds six values: column 1 is the face score and columns 2 to 5 are the offsets. Rows
    // not named stay zero and so yield no face. An index must be below `rows`, as nothing checks
    // it here.
    std::vector<float> values(std::size_t(rows) * 6, 0.0f);
    for (const Prior& p : priors) {
        values[std::size_t(p.index) * 6 + 1] = p.score;
        for (std::size_t k = 0; k < 4; ++k) values[std::size_t(p.index) * 6 + 2 + k] = p.offsets[k];
    }
    return test_support::onnxConstantNetwork({1, height, width, channels}, {1, rows, 6}, values);
}

// Gives network i the key "model_path_part_<i + 1>", as parts count from 1, and adds the one
// cipher key they share. Settings passed in `config` are kept beside these.
Context configOf(const std::vector<std::string>& networks, Context config = Context()) {
    for (std::size_t i = 0; i < networks.size(); ++i)
        config["model_path_part_" + std::to_string(i + 1)] =
            test_support::writeModelFile(test_support::enciphered(networks[i], kUldKey));
    config["key_len"] = static_cast<long long>(kUldKey.size());
    config["key_data"] = kUldKey;
    config["ONNXRuntime"]["library_path"] = std::string(VULTEX_BINARY_DIR);
    return config;
}

Context configWithoutFaces() {
    Context config = configOf({networkOf({})});
    config["modification"] = std::string("uld");
    return config;
}

struct Face {
    double confidence;
    std::vector<double> bbox;
};

TEST(UldDetectionModule, Detections) {
    struct Case {
        const char* name;
        std::vector<std::vector<Prior>> parts;  // one network a part
        Context config;
        cv::Size image;
        std::vector<Face> faces;
    };
    const auto settings = [](std::initializer_list<std::pair<std::string, Context>> items) {
        return Context::createObject(items);
    };
    // The portrait already has the input's height, so it keeps its scale and starts at column (320
    // - 120) / 2 = 100. Its boxes map back by subtracting 100 / 320 = 0.3125 and dividing by 120 /
    // 320 = 0.375; the left edge 0.3 becomes about -0.033, so results are not clipped to the
    // image.
    const cv::Size same(320, 240), portrait(120, 240);
    // Weights are the softmax of the scores, about 0.599 and 0.401 for 0.9 and 0.5. The merged
    // confidence is then about 0.74 and the left edge 0.3 * 0.599 + 0.5 * 0.401, about 0.38.
    const double w1 = std::exp(0.9) / (std::exp(0.9) + std::exp(0.5)), w2 = 1 - w1;
    // In the offsets case the centre moves by 0.1 * 0.4 to x = 0.54, and the width grows by
    // exp(0.2 * 5 ln 2) = 2 to 0.8. In the left-out case the small box spans 0.57 to 0.73, so 0.13
    // of its 0.16 width lies in the larger box although their IoU is only about 0.13. In the size
    // case exp(-1) shrinks 128 pixels to about 47, below 100. The score 0.75 is exact in binary,
    // so that comparison is a true tie.
    const std::vector<Case> cases = {
        {"the model's aspect fills the input", {{{kCell21, 0.9f}}}, {}, same, {{0.9, {0.3, kTop, 0.7, kBottom}}}},
        {"offsets with variances 0.1 and 0.2",
         {{{kCell21, 0.9f, {1, -1, float(5 * std::log(2.0)), 0}}}}, {}, same,
         {{0.9, {0.54 - 0.4, 0.375 - 12.8 / 240 - 64 / 240.0, 0.54 + 0.4, 0.375 - 12.8 / 240 + 64 / 240.0}}}},
        {"a portrait lies between zero columns", {{{kCell21, 0.9f}}}, {}, portrait,
         {{0.9, {(0.3 - 0.3125) / 0.375, kTop, (0.7 - 0.3125) / 0.375, kBottom}}}},
        {"a part merges by score-weighted average", {{{kCell21, 0.9f}, {kCell31, 0.5f}}}, {}, same,
         {{0.9 * w1 + 0.5 * w2, {0.3 * w1 + 0.5 * w2, kTop, 0.7 * w1 + 0.9 * w2, kBottom}}}},
        {"parts merge into the best box", {{{kCell21, 0.8f}}, {{kCell31, 0.95f}}}, settings({{"precision_level", 2.0}}),
         same, {{0.95, {0.5, kTop, 0.9, kBottom}}}},
        {"a part of a face, mostly inside its box, is left out",
         {{{kCell21, 0.95f}}, {{kCell21, 0.85f, {3.75f, 0, float(5 * std::log(0.4)), float(5 * std::log(0.4))}}}},
         settings({{"precision_level", 2.0}}), same, {{0.95, {0.3, kTop, 0.7, kBottom}}}},
        {"a level of 1 runs one part", {{{kCell21, 0.8f}}, {{kCell31, 0.95f}}}, {}, same,
         {{0.8, {0.3, kTop, 0.7, kBottom}}}},
        {"score at the coarse threshold is dropped", {{{kCell21, 0.3f}}}, settings({{"confidence_threshold", 0}}), same,
         {}},
        {"merged score equal to the threshold is kept", {{{kCell21, 0.75f}}},
         settings({{"confidence_threshold", 0.75f}}), same, {{0.75, {0.3, kTop, 0.7, kBottom}}}},
        {"below the threshold", {{{kCell21, 0.6f}}}, {}, same, {}},
        {"the size filter drops a small face", {{{kCell11, 0.95f}, {kCell31, 0.9f, {0, 0, -5, -5}}, {kCell32, 0.8f}}},
         settings({{"min_size", 100}}), same,
         {{0.95, {0.1, kTop, 0.5, kBottom}}, {0.8, {0.5, 0.625 - 64 / 240.0, 0.9, 0.625 + 64 / 240.0}}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> networks;
        for (const auto& part : c.parts) networks.push_back(networkOf(part));
        qel::modules::UldCNNDetectorModule block(configOf(networks, c.config));
        // The colour has no influence on the result, since the network's output is constant; the
        // size decides how boxes map back.
        Context caller = callerWith(cv::Mat(c.image, CV_8UC3, cv::Scalar(10, 20, 30)));
        block.process(caller);
        EXPECT_FALSE(caller.contains("objects@data")) << c.name;
        // An assertion that stops the test, because the loop below indexes both lists by the
        // expected count.
        ASSERT_EQ(caller.at("objects").size(), c.faces.size()) << c.name;
        for (std::size_t i = 0; i < c.faces.size(); ++i) {
            const Context& face = caller.at("objects")[std::int64_t(i)];
            EXPECT_EQ(face.at("id").get<long long>(), static_cast<long long>(i)) << c.name;
            EXPECT_EQ(face.at("class").get<std::string>(), "face") << c.name;
            EXPECT_NEAR(face.at("confidence").get<double>(), c.faces[i].confidence, 1e-5) << c.name;
            for (std::size_t k = 0; k < 4; ++k)
                EXPECT_NEAR(face.at("bbox")[std::int64_t(k)].get<double>(), c.faces[i].bbox[k], 1e-5) << c.name << k;
        }
    }
}

TEST(UldDetectionModule, PartsAndModelInput) {
    const std::string network = networkOf({});
    // The level is truncated and held within 1 to 3: 2.7 runs two parts, 0 runs one and 9 runs
    // three. Three networks are configured each time, so the count comes from the level alone.
    for (const auto& [level, parts] : std::vector<std::pair<Context, std::size_t>>{
             {Context(), 1}, {Context(0ll), 1}, {Context(2.7), 2}, {Context(3ll), 3}, {Context(9ll), 3}}) {
        Context config = configOf({network, network, network});
        if (!level.isNone()) config["precision_level"] = level;
        EXPECT_EQ(qel::modules::UldCNNDetectorModule(config).partCount(), parts) << Context::toJsonString(level);
    }

    Context config = configOf({network});
    // A single part reads its network from "model_path", not from the numbered keys of the whole
    // module.
    config["model_path"] = config.at("model_path_part_1");
    qel::modules::UldCNNDetectorInference part(config);
    EXPECT_EQ(part.priorBoxes().size(), std::size_t(kPriors));
    // At 160 x 240 the image keeps its scale and fills columns 80 to 239. The channel values are
    // chosen for exact results: (191 - 127) / 128 = 0.5, 127 gives 0, and 0 gives -127 / 128, the
    // same as the padding.
    Context run = callerWith(cv::Mat(240, 160, CV_8UC3, cv::Scalar(191, 127, 0)));
    part.preprocess(run);
    const auto* input = reinterpret_cast<const float*>(
        run.at("objects@input")[0].at("input_ptr").get<const qel::inference::ByteBuffer&>().get());
    // The input is stored row by row with the three channels of a pixel side by side.
    const auto at = [&](int row, int col, int channel) { return input[(row * 320 + col) * 3 + channel]; };
    EXPECT_FLOAT_EQ(at(120, 80, 0), 0.5f);  // the image starts at column 80
    EXPECT_FLOAT_EQ(at(120, 80, 1), 0.0f);
    EXPECT_FLOAT_EQ(at(120, 239, 2), -127 / 128.0f);
    EXPECT_FLOAT_EQ(at(120, 79, 1), -127 / 128.0f);  // padding
    EXPECT_FLOAT_EQ(at(120, 240, 0), -127 / 128.0f);
}

// The input written straight into the model buffer holds, bit for bit, what OpenCV's letterbox
// gives (resize to the rounded size, zero margins, (v - 127) / 128 in float) on 8-bit and float
// images of odd shapes; a buffer still held by someone after a run is never written again.
TEST(UldDetectionModule, InputIsTheLetterbox) {
    Context config = configOf({networkOf({})});
    config["model_path"] = config.at("model_path_part_1");
    qel::modules::UldCNNDetectorInference part(config);
    // The plain auto return type drops the reference, so the caller holds its own ByteBuffer and
    // not one inside the Context.
    const auto inputOf = [](const Context& run) {
        return run.at("objects@input")[0].at("input_ptr").get<const qel::inference::ByteBuffer&>();
    };
    const auto letterbox = [](const cv::Mat& image) {
        // The scale is computed in float and widened only for the rounding; another precision
        // could round a side to a different pixel count. A 2000 x 5 image gets scale 0.16 and
        // becomes 320 x 1. The clamp keeps a thin side from vanishing.
        const float scale = std::min(320.0f / float(image.cols), 240.0f / float(image.rows));
        const cv::Size size(std::clamp(cvRound(image.cols * double(scale)), 1, 320),
                            std::clamp(cvRound(image.rows * double(scale)), 1, 240));
        cv::Mat resized, padded, values;
        cv::resize(image, resized, size, 0, 0, cv::INTER_LINEAR);
        // An odd remainder puts the extra row or column at the bottom or right: 239 spare rows
        // split into 119 above and 120 below.
        const int top = (240 - size.height) / 2, left = (320 - size.width) / 2;
        cv::copyMakeBorder(resized, padded, top, 240 - size.height - top, left, 320 - size.width - left,
                           cv::BORDER_CONSTANT, cv::Scalar::all(0));
        // Seen as one channel, the subtraction reaches every value; on three channels a plain
        // number would become a Scalar that changes only the first.
        padded.reshape(1).convertTo(values, CV_32F);
        values -= 127.0;
        values *= 0.0078125;
        return values;
    };
    // The fixed seed gives the same images on every run.
    cv::RNG rng(7);
    std::vector<cv::Mat> images;
    for (const cv::Size size : {cv::Size(160, 240), cv::Size(1, 1), cv::Size(3, 700), cv::Size(2000, 5),
                                cv::Size(333, 251), cv::Size(641, 479)}) {
        cv::Mat image(size, CV_8UC3);
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
        images.push_back(image);
    }
    // Values beyond 0 to 255 show that float images are neither clipped nor rounded to bytes.
    cv::Mat real(97, 131, CV_32FC3);
    rng.fill(real, cv::RNG::UNIFORM, -300.0, 300.0);
    images.push_back(real);

    // This first result stays held through the loop, so each later preprocess must write to a
    // different buffer. Its contents are compared again after the loop to show that they were not
    // overwritten.
    Context held = callerWith(images[0]);
    part.preprocess(held);
    const qel::inference::ByteBuffer first = inputOf(held);
    for (const cv::Mat& image : images) {
        Context run = callerWith(image);
        part.preprocess(run);
        const qel::inference::ByteBuffer input = inputOf(run);
        EXPECT_NE(input.get(), first.get());
        const cv::Mat expected = letterbox(image);
        EXPECT_EQ(std::memcmp(input.get(), expected.data, expected.total() * sizeof(float)), 0)
            << image.cols << " x " << image.rows;
    }
    const cv::Mat expected = letterbox(images[0]);
    EXPECT_EQ(std::memcmp(first.get(), expected.data, expected.total() * sizeof(float)), 0);

    // A gray image is read as the colour image with its value in every channel.
    cv::Mat gray(251, 333, CV_8UC1), colour;
    rng.fill(gray, cv::RNG::UNIFORM, 0, 256);
    cv::cvtColor(gray, colour, cv::COLOR_GRAY2RGB);
    Context run = callerWith(gray);
    part.preprocess(run);
    const cv::Mat from_colour = letterbox(colour);
    EXPECT_EQ(std::memcmp(inputOf(run).get(), from_colour.data, from_colour.total() * sizeof(float)), 0);
}

// Boxes a caller left in the parts' working key are no detections: a network that finds nothing
// gives no face.
TEST(UldDetectionModule, ACallersWorkingBoxesAreNotDetections) {
    qel::modules::UldCNNDetectorModule block(configOf({networkOf({})}));
    Context caller = callerWith(cv::Mat(240, 320, CV_8UC3, cv::Scalar(10, 20, 30)));
    // A confidence of 0.99 would survive the thresholds if the box were merged with the parts'
    // results.
    caller["objects@data"] = Context::fromJsonString(R"([{"confidence": 0.99, "bbox": [0.1, 0.1, 0.5, 0.5]}])");
    block.process(caller);
    EXPECT_EQ(caller.at("objects").size(), 0u);
    EXPECT_FALSE(caller.contains("objects@data"));
}

TEST(UldDetectionModule, Failures) {
    const std::string network = networkOf({{kCell21, 0.9f}});
    // Four channels are refused during process, and even then the working keys must be gone and
    // the caller's image still present.
    Context caller = callerWith(cv::Mat(240, 320, CV_8UC4, cv::Scalar::all(0)));
    EXPECT_EQ(errorOf([&] { qel::modules::UldCNNDetectorModule(configOf({network})).process(caller); }).code,
              qel::modules::kUldImageChannelsCode);
    EXPECT_FALSE(caller.contains("objects@data"));
    EXPECT_FALSE(caller.contains("objects@input"));
    EXPECT_TRUE(caller.contains("image"));

    Context colour = callerWith(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(0)));
    // One output row fewer than there are priors; the mismatch is reported by process, not by
    // construction.
    const std::string short_output = networkOf({{kCell21, 0.9f}}, 320, 240, 3, kPriors - 1);
    EXPECT_EQ(errorOf([&] { qel::modules::UldCNNDetectorModule(configOf({short_output})).process(colour); }).code,
              qel::modules::kUldShortOutputCode);
    EXPECT_TRUE(colour.contains("image"));

    const vultex_test::EngineError width =
        errorOf([&] { qel::modules::UldCNNDetectorModule(configOf({networkOf({}, 300, 240)})); });
    EXPECT_EQ(width.code, qel::modules::kUldInputWidthCode);
    EXPECT_NE(width.message.find("input width must be 320, 640 or 1280, not 300"), std::string::npos) << width.message;
    // Level 2 needs a second network and only one is configured, so construction itself fails. The
    // braces matter here: with parentheses the statement would declare a variable named level_two.
    Context level_two = configOf({network}, Context::createObject({{"precision_level", Context(2ll)}}));
    EXPECT_EQ(errorText([&] { qel::modules::UldCNNDetectorModule{level_two}; }),
              "Assertion failed (the ULD detector's configuration holds no \"model_path_part_2\" ), error code: "
              "0x1a6e0c02.");
    // A threshold that is text fails on conversion while the module is being constructed, before
    // any image is given.
    Context text = configOf({network}, Context::createObject({{"confidence_threshold", Context(std::string("x"))}}));
    EXPECT_EQ(errorText([&] { qel::modules::UldCNNDetectorModule{text}; }), "(retype_as): Bad conversion error!");
}

}  // namespace uld_test
