// Depth liveness by CNN on writer-made models and the made depth scenes: a network whose live
// logit grows with the relief (rim minus centre depth) tells the plane from the face relief;
// unmeasurable faces give NOT_ENOUGH_DATA before the network; the probability of extreme and
// non-finite logits; the model file's and the configuration's checks.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "depth_cnn_model.h"
#include "liveness/depth_liveness_cnn.h"
#include "liveness_test_tree.h"
#include "scene_samples.h"
#include "support/engine_error.h"

namespace {

using depth_scenes::Surface;
using liveness_test::DepthCnnModel;
using liveness_test::kMapSize;
using liveness_test::sceneMap;
using liveness_test::sceneSample;
using murn::vultex::DepthLivenessEstimatorCNN;
using murn::vultex::LivenessVerdict;
using vultex_test::EngineError;
using vultex_test::errorOf;

class DepthCnn : public ::testing::Test {
protected:
    // The estimator of `model` with the configuration lines `config` (the file's key and the
    // model's path are added).
    std::unique_ptr<DepthLivenessEstimatorCNN> estimator(
        const DepthCnnModel& model,
        const std::string& config = "liveness_threshold: 0.5\nmin_valid_depth_proportion: 0.5\n"
                                    "min_median_mm: 300\nmax_median_mm: 1000\n") const {
        std::ofstream((tree_.path() / "depth_cnn.bin").string(), std::ios::binary) << model.bytes();
        tree_.write("depth_cnn.yml", "depth_liveness_impl_name: cnn\ndepth_liveness_cnn: depth_cnn.bin\n" + config);
        auto made = murn::vultex::createDepthLivenessEstimator(tree_.confPath("depth_cnn.yml").c_str(), 0, nullptr,
                                                               nullptr);
        return std::unique_ptr<DepthLivenessEstimatorCNN>(dynamic_cast<DepthLivenessEstimatorCNN*>(made.release()));
    }
    liveness_test::LivenessTree tree_;
};

TEST_F(DepthCnn, ReliefNetworkTellsThePlaneFromTheFace) {
    const auto cnn = estimator(DepthCnnModel::rimMinusCentre(1, 12));
    ASSERT_NE(cnn, nullptr);
    const auto sample = sceneSample();
    EXPECT_EQ(cnn->estimateLiveness(sample, sceneMap(depth_scenes::depthMap(Surface::kPlane, kMapSize))),
              LivenessVerdict::FAKE);
    EXPECT_EQ(cnn->estimateLiveness(sample, sceneMap(depth_scenes::depthMap(Surface::kTiltedPlane, kMapSize))),
              LivenessVerdict::FAKE);
    EXPECT_EQ(cnn->estimateLiveness(sample, sceneMap(depth_scenes::depthMap(Surface::kFaceRelief, kMapSize))),
              LivenessVerdict::REAL);

    // The network's input: millimetres around the target median, far depths replaced by it.
    const auto [left, right] = depth_scenes::eyes(kMapSize);
    const cv::Mat input = cnn->cropFaceDepth(depth_scenes::depthMap(Surface::kFaceRelief, kMapSize), left, right, 1);
    ASSERT_EQ(input.size(), cv::Size(64, 64));
    double low, high;
    cv::minMaxLoc(input, &low, &high);
    EXPECT_GE(low, 400.0);
    EXPECT_LE(high, 600.0);
    EXPECT_LT(input.at<float>(36, 32), input.at<float>(36, 50) - 15) << "the nose is nearer than the cheek";
}

// A network that always says live (logits 1000, -1000) is not reached when the face cannot be
// measured.
TEST_F(DepthCnn, UnmeasurableFacesGiveNotEnoughDataWithoutTheNetwork) {
    const auto cnn = estimator(DepthCnnModel::constant(1000, -1000));
    ASSERT_NE(cnn, nullptr);
    const auto sample = sceneSample();
    const cv::Mat relief = depth_scenes::depthMap(Surface::kFaceRelief, kMapSize);
    EXPECT_EQ(cnn->estimateLiveness(sample, sceneMap(relief)), LivenessVerdict::REAL);
    EXPECT_EQ(cnn->estimateLiveness(sample, sceneMap(relief * 2)), LivenessVerdict::NOT_ENOUGH_DATA)
        << "median 1200 mm, above max_median_mm";
    EXPECT_EQ(cnn->estimateLiveness(sample, sceneMap(relief / 3)), LivenessVerdict::NOT_ENOUGH_DATA)
        << "median 200 mm, below min_median_mm";
    EXPECT_EQ(cnn->estimateLiveness(sample, sceneMap(cv::Mat(kMapSize, CV_16U, cv::Scalar(0)))),
              LivenessVerdict::NOT_ENOUGH_DATA);
    auto away = sceneMap(relief);
    away.depth_map_2_image_offset_y = -3000;
    EXPECT_EQ(cnn->estimateLiveness(sample, away), LivenessVerdict::NOT_ENOUGH_DATA) << "ellipse outside the map";
    auto squeezed = sceneMap(relief);
    squeezed.depth_map_2_image_scale_x = 1000;
    EXPECT_EQ(cnn->estimateLiveness(sample, squeezed), LivenessVerdict::NOT_ENOUGH_DATA) << "eyes under a pixel apart";
    // Too few depths near the median: more than half the face at another distance.
    cv::Mat split = relief.clone();
    split(cv::Rect(0, 0, kMapSize.width / 2 + 8, kMapSize.height)) += 400;
    EXPECT_EQ(cnn->estimateLiveness(sample, sceneMap(split)), LivenessVerdict::NOT_ENOUGH_DATA);
}

TEST_F(DepthCnn, ProbabilityOfTheLogits) {
    EXPECT_EQ(DepthLivenessEstimatorCNN::liveProbability(1000, -1000), 1.0f);
    EXPECT_EQ(DepthLivenessEstimatorCNN::liveProbability(-1000, 1000), 0.0f);
    EXPECT_EQ(DepthLivenessEstimatorCNN::liveProbability(1000, 1000), 0.5f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto sample = sceneSample();
    const auto map = sceneMap(depth_scenes::depthMap(Surface::kFaceRelief, kMapSize));
    const struct {
        float live, fake;
        LivenessVerdict verdict;
    } cases[] = {
        {1000, -1000, LivenessVerdict::REAL},
        {-1000, 1000, LivenessVerdict::FAKE},
        {1000, 1000, LivenessVerdict::REAL},  // p equal to the threshold
        {nan, 0, LivenessVerdict::FAKE},
        {0, nan, LivenessVerdict::FAKE},
    };
    for (const auto& c : cases) {
        const auto cnn = estimator(DepthCnnModel::constant(c.live, c.fake));
        ASSERT_NE(cnn, nullptr);
        EXPECT_EQ(cnn->estimateLiveness(sample, map), c.verdict) << c.live << ", " << c.fake;
    }
}

TEST_F(DepthCnn, ModelAndConfigurationChecks) {
    const struct {
        void (*change)(DepthCnnModel&);
        std::uint32_t code;
    } models[] = {
        {[](DepthCnnModel& m) { m.start = 1; }, 0xc1d4ac46},
        {[](DepthCnnModel& m) { m.network_label = 1; }, 0xc4d74703},
        {[](DepthCnnModel& m) { m.end = 1; }, 0x84d39721},
        {[](DepthCnnModel& m) { m.input_channels = 2; }, 0x51234f43},
        {[](DepthCnnModel& m) { m.outputs = 2; }, 0x1393e325},
        {[](DepthCnnModel& m) { m.left_x = 50; }, 0x93536645},
        {[](DepthCnnModel& m) { m.right_x = 64; }, 0x4e5bb0cf},
        {[](DepthCnnModel& m) { m.right_y = 25; }, 0x1b314aea},
        {[](DepthCnnModel& m) { m.target_median = std::numeric_limits<float>::infinity(); }, 0x2ae5c1f8},
        {[](DepthCnnModel& m) { m.depth_range = 0; }, 0x8abd79e1},
    };
    for (const auto& c : models) {
        DepthCnnModel model = DepthCnnModel::constant(0, 0);
        c.change(model);
        EXPECT_EQ(errorOf([&] { estimator(model); }).code, c.code) << std::hex << c.code;
    }
    const DepthCnnModel model = DepthCnnModel::constant(0, 0);
    const struct {
        const char* config;
        EngineError error;
    } configs[] = {
        {"liveness_threshold: 1.5\nmin_valid_depth_proportion: 0.5\nmin_median_mm: 300\nmax_median_mm: 1000\n",
         {0x86df3f41, "Assertion '_liveness_threshold >= 0.f && _liveness_threshold <= 1.f' failed (error creating "
                      "DepthLivenessEstimator: wrong value for `liveness_threshold` parametr ), error code: "
                      "0x86df3f41."}},
        {"min_valid_depth_proportion: 0.4\nmin_median_mm: 300\nmax_median_mm: 1000\n", {0x909fd7f9, ""}},
        {"min_valid_depth_proportion: 0.5\nmax_median_mm: 1000\n", {0x950b780f, ""}},
        {"min_valid_depth_proportion: 0.5\nmin_median_mm: 300\n", {0x05faaec4, ""}},
        {"min_valid_depth_proportion: 0.5\nmin_median_mm: 300\nmax_median_mm: 300\n", {0xc6805ef4, ""}},
    };
    for (const auto& c : configs) EXPECT_EQ(errorOf([&] { estimator(model, c.config); }), c.error) << c.config;
    tree_.write("missing.yml", "depth_liveness_impl_name: cnn\ndepth_liveness_cnn: none.bin\n");
    EXPECT_EQ(errorOf([&] {
                  murn::vultex::createDepthLivenessEstimator(tree_.confPath("missing.yml").c_str(), 0, nullptr,
                                                             nullptr);
              }),
              (EngineError{0x87d61107, "Assertion 'file.is_open() && file.good()' failed (An error occurred while "
                                       "opening the file: none.bin. System error description: No such file or "
                                       "directory. \"\") Error code: 0x87d61107."}));
}

}  // namespace
