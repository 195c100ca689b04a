/*
 * Runs the mesh fitter end to end through ProcessingBlock, starting from just a config and an
 * installation directory. meshRoot() writes an enciphered model into a temporary tree once,
 * meshConfig() names the unit and gives the key but no model path, and the test checks the model
 * version the block fills in and the keypoints it writes for two boxes.
 */
#include "modules/fitter/fitter_module.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context/v2/ndarray.h"
#include "block_factory/block_factory.h"
#include "support/block_models.h"
#include "support/engine_error.h"

namespace {

using qel::data::context::v2::Context;
namespace ts = test_support;

const std::string kKey(32, '\x5a');

// An installation tree whose "mesh" fitter file is a network of set outputs: every point on
// the crop centre but the four of the face plane, presence 25.
const std::string& meshRoot() {
    static const std::string root = [] {
        const std::string dir = ts::uniqueTempPath("fitter_install");
        const std::string mesh = dir + "/share/processing_block/face_fitter/mesh/";
        std::filesystem::create_directories(mesh);
        // 1405 values are 468 points of three plus the presence at the end; 95.5 is (192 - 1) / 2,
        // the centre of the crop.
        std::vector<float> values(1405, 95.5f);
        for (int i = 0; i < 468; ++i) values[std::size_t(3 * i + 2)] = float(i % 7);
        // These points stand apart so that the face plane has a width and a height to take the
        // pose from.
        for (const auto& [i, u, v] : {std::array<int, 3>{0, 95, 115}, {199, 95, 135}, {108, 65, 75}, {337, 125, 75}}) {
            values[std::size_t(3 * i)] = float(u);
            values[std::size_t(3 * i + 1)] = float(v);
        }
        values[1404] = 25.f;
        ts::writeModelFile(ts::enciphered(ts::constantNetwork({3, 192, 192}, values), kKey), mesh + "1.enc");
        return dir;
    }();
    return root;
}

Context meshConfig() {
    Context config;
    config["unit_type"] = std::string("FACE_FITTER");
    config["modification"] = std::string("mesh");
    config["key_len"] = static_cast<long long>(kKey.size());
    config["key_data"] = kKey;
    return config;
}

TEST(FitterModule, MeshThroughTheFactory) {
    murn::vultex::zqu::ProcessingBlock block(meshConfig(), meshRoot());
    // The config set no version; the completed one reports 1, matching 1.enc, the single file in
    // the tree.
    EXPECT_EQ(block.completedConfig().at("model_version").get<long long>(), 1);
    Context ctx;
    qel::data::cvMatToBsm(ctx["image"], cv::Mat(120, 160, CV_8UC3, cv::Scalar(40, 80, 120)), true);
    // On the 160 x 120 image the boxes cover x 16 to 56 and 80 to 120, y 30 to 90, so their
    // centres are (36, 60) and (100, 60).
    for (double left : {0.1, 0.5})
        ctx["objects"].push_back(Context::createObject(
            {{"bbox", Context::createArray({Context(left), Context(0.25), Context(left + 0.25), Context(0.75)})}}));
    block.process(ctx);
    ASSERT_EQ(ctx["objects"].size(), 2u);
    for (std::int64_t i = 0; i < 2; ++i) {
        const Context& object = ctx["objects"][i];
        const Context& points = object.at("keypoints").at("points");
        ASSERT_EQ(points.size(), 470u);
        // The box centre in pixels: x 160 * (left + 0.125), y 60; depth i % 7 over the side 192.
        const double cx = 160 * ((i == 0 ? 0.1 : 0.5) + 0.125);
        EXPECT_NEAR(points[5].at("proj")[0].get<double>() * 160, cx, 1e-3);
        EXPECT_NEAR(points[5].at("proj")[1].get<double>() * 120, 60, 1e-3);
        EXPECT_NEAR(points[5].at("proj")[2].get<double>(), 5.0 / 192, 1e-7);
        EXPECT_DOUBLE_EQ(object.at("visibility_score").get<double>(), 0.5);
        EXPECT_TRUE(object.at("keypoints").contains("left_eye"));
    }
    EXPECT_FALSE(ctx.contains("objects@current_id"));
}

}  // namespace
