/*
 * Checks the pose block's arithmetic from body box to keypoints without a real network. peaks
 * builds heatmaps with known maxima, poseSession returns them as the model's output, and bodies
 * supplies an image with boxes whose enlarged cut can be worked out by hand. PoseBlock joins the
 * session with a config naming a label file, and process then writes "keypoints" into each object
 * unless raw output is asked for. The tests compare those points with the inverse mapping, read
 * the model input back from session->given, and cover the refusals.
 */
#include "modules/estimation/human_pose_module.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context/v2/ndarray.h"
#include "modules/estimation/set_output_session.h"
#include "support/engine_error.h"
#include "support/temp_path.h"

namespace {

using qel::data::context::v2::Context;
using estimation_test::SetOutputSession;
using vultex_test::EngineError;
using vultex_test::errorOf;
using vultex_test::errorText;

// Values in one heatmap of 64 rows and 48 columns; the cell at row v, column u has index v * 48 +
// u.
constexpr std::size_t kMap = 64 * 48;

// The unnamed stream is destroyed at the end of its statement, so the text is flushed and the file
// closed before a block opens the path.
std::string labelFile(const std::string& json) {
    const std::string path = test_support::uniqueTempPath("labels.json");
    std::ofstream(path) << json;
    return path;
}

// Gives {"0": "p0", ..., "16": "p16"}, one distinct name for each of the 17 heatmaps, so a point's
// name tells its index.
std::string cocoLabels() {
    std::string json = "{";
    for (int i = 0; i < 17; ++i) json += (i ? ", \"" : "\"") + std::to_string(i) + "\": \"p" + std::to_string(i) + "\"";
    return json + "}";
}

class PoseBlock : public qel::modules::HpeResnetV1DModule {
public:
    PoseBlock(std::shared_ptr<SetOutputSession> session, Context config)
        : HpeResnetV1DModule(std::make_shared<qel::inference::ProcessingServer>(session), config) {}
};

Context poseConfig(bool raw = false) {
    Context config;
    config["label_map"] = labelFile(cocoLabels());
    config["raw_output"] = raw;
    return config;
}

// Heatmaps of `people` persons, each point k peaking at (u, v) = (k + 1, 2k + 1) with k / 20.
std::vector<float> peaks(int people) {
    std::vector<float> maps(std::size_t(people) * 17 * kMap, 0.f);
    // Point k has a cell and a height of its own, so mixed-up planes or axes show in the result.
    // The last one, k = 16, peaks at row 33, column 17 with 0.85, still inside the map, and point
    // 0 has 0.05, above the zero background.
    for (int p = 0; p < people; ++p)
        for (int k = 0; k < 17; ++k) maps[(std::size_t(p) * 17 + std::size_t(k)) * kMap + std::size_t((2 * k + 1) * 48 + k + 1)] = 0.05f * float(k + 1);
    return maps;
}

Context bodies(const std::vector<long long>& ids) {
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], cv::Mat(200, 200, CV_8UC3, cv::Scalar(10, 20, 30)), true);
    // Made even when ids is empty, so that an empty list and a missing "objects" can be tested as
    // two cases.
    ctx["objects"] = Context::createArray();
    for (const long long id : ids) {
        Context body;
        body["id"] = id;
        // 75 x 100 pixels: the aspect 0.75 already, only scaled by 1.25.
        body["bbox"] = Context::createArray({Context(0.25), Context(0.125), Context(0.625), Context(0.625)});
        ctx["objects"].push_back(body);
    }
    return ctx;
}

// One run returns the maps of all persons one after another. With dynamic set, that run may take
// more persons than the 1 in the shapes; without it, two persons are refused.
std::shared_ptr<SetOutputSession> poseSession(bool dynamic, std::vector<float> maps) {
    return std::make_shared<SetOutputSession>(std::vector<long long>{1, 3, 32, 32}, dynamic,
                                              std::vector<long long>{1, 17, 64, 48}, std::vector<std::vector<float>>{std::move(maps)});
}

TEST(HumanPoseBlock, PeaksMapBackThroughTheLetterboxAndTheBox) {
    auto session = poseSession(true, peaks(2));
    PoseBlock block(session, poseConfig());
    Context ctx = bodies({4, 9});
    block.process(ctx);
    ASSERT_EQ(session->given.size(), 1u);  // both persons in one run
    // The box [50, 25, 125, 125] becomes [40.625, 12.5, 134.375, 137.5]; the cut 94 x 125 is
    // scaled by r = 125 / 32 to 24 x 32 with 4 columns of padding on the left.
    const double r = 125.0 / 32;
    for (std::int64_t person = 0; person < 2; ++person) {
        const Context& points = ctx.at("objects")[person].at("keypoints");
        ASSERT_EQ(points.size(), 17u);
        for (int k = 0; k < 17; ++k) {
            const Context& point = points.at("p" + std::to_string(k));
            // A heatmap step is 4 input pixels; the left padding of 4 comes off x and nothing
            // comes off y, then r and the box corner lead back to the image. For k = 1, x = (8 -
            // 4) * 3.90625 + 40.625 = 56.25 and y = 12 * 3.90625 + 12.5 = 59.375. Points are not
            // clamped to the image: k = 16 gives x = 290.625, a fraction above 1. The rounding to
            // float is part of the expected value, since the comparison allows a few double steps
            // only.
            const float x = float((4.0 * (k + 1) - 4) * r + 40.625), y = float((4.0 * (2 * k + 1) - 0) * r + 12.5);
            EXPECT_DOUBLE_EQ(point.at("proj")[0].get<double>(), double(x / 200.f)) << k;
            EXPECT_DOUBLE_EQ(point.at("proj")[1].get<double>(), double(y / 200.f)) << k;
            EXPECT_DOUBLE_EQ(point.at("confidence").get<double>(), double(0.05f * float(k + 1)));
        }
    }
    // The letterbox pads with (200, 0, 0), then blue and red change places: plane 2 holds 200.
    const std::vector<float>& input = session->given[0];
    // The first pixel lies in the left padding, whose red is 0; each plane is scaled to 0..1 and
    // then normalized by its own mean and deviation.
    EXPECT_FLOAT_EQ(input[0], (0.f - 0.485f) / 0.229f);
    EXPECT_FLOAT_EQ(input[2 * 32 * 32], (200.f / 255 - 0.406f) / 0.225f);
    // Inside the cut: the image's (10, 20, 30) as RGB (30, 20, 10).
    EXPECT_NEAR(input[16 * 32 + 16], (30.f / 255 - 0.485f) / 0.229f, 1e-5);
}

TEST(HumanPoseBlock, TiesSameIdsRawOutputAndNoObjects) {
    std::vector<float> tie(17 * kMap, 0.f);
    for (int k = 0; k < 17; ++k) {
        tie[std::size_t(k) * kMap + 100] = 1.f;  // row 2, column 4
        tie[std::size_t(k) * kMap + 50] = 1.f;   // row 1, column 2: first in row-major order
    }
    std::vector<float> both = tie;
    both.insert(both.end(), tie.begin(), tie.end());
    // Cell 3000 is row 62, column 24. Its 5 exceeds the tied 1s, so the confidence tells whose
    // point 0 an object received.
    both[17 * kMap + 3000] = 5.f;  // the second person's point 0 elsewhere
    auto session = poseSession(true, both);
    PoseBlock block(session, poseConfig());
    Context ctx = bodies({3, 3});
    block.process(ctx);
    for (std::int64_t person = 0; person < 2; ++person) {
        const Context& p0 = ctx.at("objects")[person].at("keypoints").at("p0");
        EXPECT_EQ(p0.at("confidence").get<double>(), 5.0) << "the later person of the same id";
        const Context& p1 = ctx.at("objects")[person].at("keypoints").at("p1");
        // Column 2 gives x = 56.25; the later maximum in column 4 would give 87.5, so this tells
        // which of the two equal cells was taken.
        const float x = float((4.0 * 2 - 4) * (125.0 / 32) + 40.625);
        EXPECT_DOUBLE_EQ(p1.at("proj")[0].get<double>(), double(x / 200.f));
    }

    PoseBlock raw(poseSession(true, peaks(1)), poseConfig(true));
    Context kept = bodies({1});
    raw.process(kept);
    EXPECT_FALSE(kept.at("objects")[0].contains("keypoints"));

    // Neither call may reach the model, and a missing "objects" must not be created on the way.
    auto idle = poseSession(true, peaks(1));
    PoseBlock none(idle, poseConfig());
    Context empty = bodies({});
    none.process(empty);
    Context absent = bodies({});
    absent.erase("objects");
    none.process(absent);
    EXPECT_TRUE(idle->given.empty());
    EXPECT_FALSE(absent.contains("objects"));
}

TEST(HumanPoseBlock, RefusedModelsLabelsAndImages) {
    PoseBlock fixed(poseSession(false, peaks(2)), poseConfig());
    Context two = bodies({1, 2});
    EXPECT_EQ(errorText([&] { fixed.process(two); }), "model input type is static but requested dynamic batch");
    EXPECT_FALSE(two.at("objects")[0].contains("keypoints"));

    // The data fits its declared shape of 16 maps, which leaves the missing 17th map as the reason
    // for the refusal.
    auto wrong = std::make_shared<SetOutputSession>(std::vector<long long>{1, 3, 32, 32}, true,
                                                    std::vector<long long>{1, 16, 64, 48},
                                                    std::vector<std::vector<float>>{std::vector<float>(16 * kMap)});
    PoseBlock short_output(wrong, poseConfig());
    Context one = bodies({1});
    EXPECT_EQ(errorOf([&] { short_output.process(one); }), (EngineError{qel::modules::kPoseOutputCode, ""}));

    std::vector<float> nan = peaks(1);
    // A single bad cell in the map of point 5 is enough to refuse the run, and the body then gets
    // no keypoints at all.
    nan[kMap * 5 + 7] = std::numeric_limits<float>::quiet_NaN();
    PoseBlock not_a_number(poseSession(true, nan), poseConfig());
    EXPECT_EQ(errorOf([&] { not_a_number.process(one); }), (EngineError{0x5e7a0c18, ""}));
    EXPECT_FALSE(one.at("objects")[0].contains("keypoints"));

    // One label, no labels, and 17 labels of which two are "p15": the block needs a distinct name
    // for each point and refuses the file in its constructor, before an image is seen.
    for (const std::string& json : {std::string("{\"0\": \"nose\"}"), std::string("{}"),
                                    cocoLabels().replace(cocoLabels().find("\"p16\""), 5, "\"p15\"")}) {
        Context config;
        config["label_map"] = labelFile(json);
        EXPECT_EQ(errorOf([&] { PoseBlock(poseSession(true, peaks(1)), config); }),
                  (EngineError{qel::modules::kPoseLabelsCode, ""}))
            << json;
    }
    EXPECT_ANY_THROW(PoseBlock(poseSession(true, peaks(1)), Context()));

    PoseBlock block(poseSession(true, peaks(1)), poseConfig());
    Context deep = bodies({1});
    // Replaces the 8-bit image with a 16-bit one of three channels, so the depth of the pixels is
    // what process has to refuse.
    qel::data::cvMatToBsm(deep["image"], cv::Mat(20, 20, CV_16UC3, cv::Scalar(1)), true);
    EXPECT_EQ(errorOf([&] { block.process(deep); }), (EngineError{qel::modules::kPoseImageCode, ""}));
}

}  // namespace
