// Infrared liveness on writer-made networks: a constant 21-point FDA network (the landmarks of
// the mean face in the enlarged face rectangle) and an infrared network whose fake score is
// b - k x (centre minus rim brightness) of its crop, on Lambertian renders of the made depth
// scenes (640 x 480, lit along the optical axis): the plane FAKE, the face relief REAL.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <opencv2/imgproc.hpp>

#include "face_geometry/aligned_crop.h"
#include "fitter/cnn_fitter.h"
#include "fitter/fitter_models.h"
#include "image/image_builders.h"
#include "liveness/ir_liveness_cnn.h"
#include "liveness_test_tree.h"
#include "models/model_key_table.h"
#include "models/model_keys.h"
#include "scene_samples.h"
#include "support/engine_error.h"
#include "support/ir_test_network.h"
#include "vultex/vultex.h"

namespace {

using depth_scenes::Surface;
using liveness_test::kFrameSize;
using murn::vultex::IRLivenessEstimatorCNN;
using murn::vultex::LivenessVerdict;
using murn::vultex::RawSample;
using qel::fitter::QelKeyPoints;
using vultex_test::EngineError;
using vultex_test::errorOf;

// The face rectangle of the scene: centred below the eyes, the mean face's proportions.
cv::RotatedRect sceneRect() {
    const auto [left, right] = depth_scenes::eyes(kFrameSize);
    const float eye_distance = right.x - left.x;
    // With the eyes 100 px apart, the centre lies 45 px below their midpoint and the sides are 260
    // px, unturned.
    return {cv::Point2f((left.x + right.x) / 2, left.y + 0.45f * eye_distance), cv::Size2f(2.6f * eye_distance, 2.6f * eye_distance), 0};
}

// FDA outputs placing the mean face's points (mean 0) in the crop, directions of a frontal face.
std::vector<float> meanFaceOutputs() {
    static const float kMean0[21][2] = {
        {25.4870f, 26.4462f}, {32.0786f, 24.6940f}, {39.9238f, 26.1005f}, {55.0762f, 26.1005f}, {62.9214f, 24.6940f},
        {69.5130f, 26.4462f}, {28.6788f, 33.3306f}, {34.1276f, 33.0277f}, {39.2738f, 33.5270f}, {55.7262f, 33.5270f},
        {60.8724f, 33.0277f}, {66.3212f, 33.3306f}, {17.5258f, 52.1484f}, {40.5599f, 49.8004f}, {47.5000f, 49.1190f},
        {54.4401f, 49.8004f}, {77.4742f, 52.1484f}, {37.2145f, 61.8715f}, {47.5000f, 62.6069f}, {57.7855f, 61.8715f},
        {47.5000f, 80.8645f}};
    // Layout of the 70 outputs: 0 to 41 hold 21 x, y pairs in crop pixels, 42 to 47 the two
    // direction vectors, and 48 to 69 stay zero.
    std::vector<float> o(70, 0.0f);
    for (int i = 0; i < 21; ++i) {
        o[2 * i] = kMean0[i][0];
        o[2 * i + 1] = kMean0[i][1];
    }
    const float directions[6] = {0, 0, 1, 0, -1, 0};
    std::copy(directions, directions + 6, o.begin() + 42);
    return o;
}

// Fixture that gives each test its own model folder, configuration tree and key. The FDA network
// answers the same for any picture, so landmarks depend on the face rectangle alone and a verdict
// can vary only with the shifts a test applies and with the infrared frame.
class IrLiveness : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string fda = folder_.install(0, fitter_test::probeNetwork({1, 96, 96}, 0, 4, std::vector<int>(70, -1),
                                                                            meanFaceOutputs()),
                                                "fda.bin");
        std::filesystem::create_directories(tree_.path() / "share/vultex/test");
        std::filesystem::copy_file(fda, tree_.path() / "share/vultex/test/fda.bin");
        // A fixed seed makes the 128 key bytes the same on every run.
        std::mt19937 random(0x1e);
        ir_key_.resize(128);
        for (char& c : ir_key_) c = static_cast<char>(random());
        // One table has to carry both keys, because an estimator opens two models: the FDA network
        // under fitter-0 and the infrared one under ir_liveness_model. The path is switched to it
        // before any estimator or fitter is made.
        qel::models::writeModelKeyTable(folder_.path("keys2"), {{"fitter-0", folder_.key(0)}, {"ir_liveness_model", ir_key_}});
        qel::models::setModelKeyTablePath(folder_.path("keys2"));
        writeIrNetwork(vultex_test::irNetwork(1, 20));
    }

    // Needs ir_key_ filled first. A later call replaces the network at the same path, which the
    // configuration test uses to swap in one of another input size.
    void writeIrNetwork(const std::string& bytes) const {
        vultex_test::writeEnciphered((tree_.path() / "share/vultex/test/ir.bin").string(), bytes, ir_key_);
    }

    // Both distance thresholds are fractions of the enlarged face rectangle's width, not pixels.
    // The lines in `extra` are appended after the defaults.
    std::unique_ptr<IRLivenessEstimatorCNN> estimator(const std::string& extra = "") const {
        tree_.write("ir.yml", "ir_liveness_impl_name: cnn\nmodel_path: share/vultex/test/ir.bin\n"
                              "ir_liveness_impl: ir_liveness_model\nfda_file: share/vultex/test/fda.bin\n"
                              "avg_kps_dist_threshold: 0.05\nmax_kps_dist_threshold: 0.1\nclass_threshold: 10\n" +
                                  extra);
        auto made = murn::vultex::createIRLivenessEstimator(tree_.confPath("ir.yml").c_str(), 0, nullptr, nullptr);
        // The cast gives null if the factory made another implementation, so the tests assert the
        // pointer before using it.
        return std::unique_ptr<IRLivenessEstimatorCNN>(dynamic_cast<IRLivenessEstimatorCNN*>(made.release()));
    }

    // The landmarks the FDA network gives on any frame of the scene's rectangle, enlarged 1.1 times.
    std::vector<cv::Point2f> infraredLandmarks() const {
        // Runs the same network file the estimator is configured with, so the points agree with
        // its own. The black frame is enough because the outputs are constant, but the rectangle
        // must be enlarged by the same 1.1, or the points would be scaled differently.
        qel::fitter::CNNFitter fitter(0, (tree_.path() / "share/vultex/test/fda.bin").string(), false, false);
        cv::RotatedRect rect = sceneRect();
        rect.size.width *= 1.1f;
        rect.size.height *= 1.1f;
        const auto shape = fitter.fit(imaget::fromMat(cv::Mat(kFrameSize, CV_8UC1, cv::Scalar(0)), false, true), rect,
                                      QelKeyPoints(), qel::fitter::ShapePose());
        return shape->getPoints();
    }

    // A colour sample whose landmarks are the infrared ones shifted by `shift`, one of them moved.
    RawSample sample(const cv::Point2f& shift, int moved = -1, const cv::Point2f& move = {}) const {
        std::vector<cv::Point2f> points = infraredLandmarks();
        for (auto& p : points) p += shift;
        // The single move comes on top of the common shift. With the default index of -1 the whole
        // set is only translated.
        if (moved >= 0) points[static_cast<std::size_t>(moved)] += move;
        bool low_size = false;
        // The colour frame is uniform grey, so a REAL or FAKE verdict cannot come from its pixels;
        // it contributes only landmarks and the rectangle.
        return RawSample::create(imaget::fromMat(cv::Mat(kFrameSize, CV_8UC3, cv::Scalar(90, 90, 90)), false, true),
                                 QelKeyPoints::fromFdaPoints(points, std::vector<float>(21, 1.0f)), sceneRect(), 0, 0,
                                 low_size, {}, 0, 0, 0, 1, 1);
    }

    fitter_test::ModelFolder folder_;
    liveness_test::LivenessTree tree_;
    // Enciphers the infrared network and is listed in the key table; the two must match for the
    // model to open.
    std::string ir_key_;
};

TEST_F(IrLiveness, RendersOfThePlaneAndTheReliefWhateverTheStride) {
    const auto ir = estimator();
    ASSERT_NE(ir, nullptr);
    // The constant offset between colour and infrared landmarks must not keep a verdict from being
    // reached.
    const RawSample colour = sample({7, -4});
    for (const auto& [surface, verdict] : {std::pair{Surface::kPlane, LivenessVerdict::FAKE},
                                           std::pair{Surface::kTiltedPlane, LivenessVerdict::FAKE},
                                           std::pair{Surface::kFaceRelief, LivenessVerdict::REAL}}) {
        SCOPED_TRACE(depth_scenes::name(surface));
        const cv::Mat render = depth_scenes::lambertian(surface, kFrameSize);
        EXPECT_EQ(ir->estimateLiveness(colour, render), verdict);
        // Through the export: the NV21 frame's luma plane; the stride is not read.
        std::vector<std::uint8_t> nv21(render.total() * 3 / 2, 128);
        // For 640 x 480 the buffer has 307200 luma bytes followed by 153600 chroma bytes left at
        // 128. The copy relies on the render being one continuous 8-bit channel.
        std::copy(render.datastart, render.dataend, nv21.begin());
        // A stride of 1280 over 480 rows would span 614400 bytes, more than the 460800 in the
        // buffer, so the same verdict for all three values shows that rows are taken as `width`
        // bytes apart.
        for (const std::int32_t stride : {0, kFrameSize.width, 2 * kFrameSize.width}) {
            void* exception = nullptr;
            EXPECT_EQ(VULTEX_FN(IRLivenessEstimator_estimateLiveness)(
                          ir.get(), static_cast<murn::vultex::RawSampleImpl*>(const_cast<RawSample*>(&colour)),
                          kFrameSize.height, kFrameSize.width, 0, 0, 0, 0, 0, 0, nv21.data(), stride, &exception),
                      static_cast<std::int32_t>(verdict))
                << "stride " << stride;
            EXPECT_EQ(exception, nullptr);
        }
    }
}

TEST_F(IrLiveness, NetworkInputIsTheEqualisedAlignedCropInThreeChannels) {
    const auto ir = estimator();
    ASSERT_NE(ir, nullptr);
    const cv::Mat render = depth_scenes::lambertian(Surface::kFaceRelief, kFrameSize);
    // The verdict is ignored: the call is made so that the model holds its network input, which is
    // read back below.
    ir->estimateLiveness(sample({0, 0}), render);
    std::vector<cv::Point2f> points = infraredLandmarks();
    cv::Mat transform, equalised, single;
    cv::equalizeHist(qel::crop_by_fda::alignedCrop(render, QelKeyPoints::fromFdaPoints(points, {}), 112,
                                                   qel::crop_by_fda::FACE_CROP_INSIGHTFACE, transform, false, false),
                     equalised);
    // Converted without scaling, so the network is expected to get grey levels in 0 to 255, not in
    // 0 to 1.
    equalised.convertTo(single, CV_32F);
    const cv::Mat input = ir->model().networkInput();
    ASSERT_EQ(input.type(), CV_32FC3);
    ASSERT_EQ(input.size(), cv::Size(112, 112));
    std::vector<cv::Mat> channels;
    cv::split(input, channels);
    // A zero maximum difference demands exact equality, so any change in crop, equalisation or
    // normalisation shows up here.
    for (const cv::Mat& c : channels) EXPECT_EQ(cv::norm(c, single, cv::NORM_INF), 0.0);
    double low, high;
    cv::minMaxLoc(single, &low, &high);
    EXPECT_GT(high - low, 100) << "the crop holds the face, not a flat area";
}

TEST_F(IrLiveness, LandmarksMustAgreeUpToAConstantShift) {
    const auto ir = estimator();
    ASSERT_NE(ir, nullptr);
    const cv::Mat relief = depth_scenes::lambertian(Surface::kFaceRelief, kFrameSize);
    // The thresholds apply to the enlarged rectangle, hence the same factor of 1.1 as in
    // infraredLandmarks.
    const float width = sceneRect().size.width * 1.1f;
    EXPECT_EQ(ir->estimateLiveness(sample({-12, 9}), relief), LivenessVerdict::REAL);
    // One point past max_kps_dist_threshold (0.1 widths; the mean stays under 0.05).
    const float past = 0.1f * width * 1.15f, within = 0.1f * width * 0.85f;
    EXPECT_EQ(ir->estimateLiveness(sample({0, 0}, 20, {within, 0}), relief), LivenessVerdict::REAL);
    EXPECT_EQ(ir->estimateLiveness(sample({0, 0}, 20, {past, 0}), relief), LivenessVerdict::NOT_ENOUGH_DATA);
    // Both points are offset by (5, 5), so nothing is left once the common shift is taken out.
    const auto distances = IRLivenessEstimatorCNN::landmarkDistances({{0, 0}, {2, 0}}, {{5, 5}, {7, 5}}, 10);
    EXPECT_EQ(distances, std::make_pair(0.0f, 0.0f));
    // The offsets along x are 2 and 0 with a mean of 1, so each point is 1 px off; over a width of
    // 10 both the average and the maximum are 0.1.
    const auto scaled = IRLivenessEstimatorCNN::landmarkDistances({{0, 0}, {4, 0}}, {{0, 0}, {2, 0}}, 10);
    EXPECT_FLOAT_EQ(scaled.first, 0.1f);
    EXPECT_FLOAT_EQ(scaled.second, 0.1f);
    // Zero width must give NaN for both values, not infinity or zero.
    const auto flat = IRLivenessEstimatorCNN::landmarkDistances({{0, 0}, {4, 0}}, {{0, 0}, {2, 0}}, 0);
    EXPECT_TRUE(std::isnan(flat.first) && std::isnan(flat.second)) << "a rectangle without width";
    const auto nan = IRLivenessEstimatorCNN::landmarkDistances({{NAN, 0}, {4, 0}}, {{0, 0}, {2, 0}}, 10);
    EXPECT_TRUE(std::isnan(nan.first));
}

TEST_F(IrLiveness, NonFdaSamplesFailBeforeTheFrameIsRead) {
    const auto ir = estimator();
    ASSERT_NE(ir, nullptr);
    // Built by hand because the sample helper always supplies 21 points; dropping one gives the
    // count that must be refused.
    QelKeyPoints twenty = QelKeyPoints::fromFdaPoints(infraredLandmarks(), {});
    twenty.points.pop_back();
    bool low_size = false;
    const RawSample sample = RawSample::create(
        imaget::fromMat(cv::Mat(kFrameSize, CV_8UC1, cv::Scalar(0)), false, true), twenty, sceneRect(), 0, 0,
        low_size, {}, 0, 0, 0, 1, 1);
    // A 2 x 2 frame of four-channel doubles is no usable infrared picture, so getting the landmark
    // error shows that the count is checked first.
    EXPECT_EQ(errorOf([&] { ir->estimateLiveness(sample, cv::Mat(2, 2, CV_64FC4)); }),
              (EngineError{0x405f8249, "Assertion 'rgb_keypoints.size() == 21' failed (IRLivenessEstimator only "
                                       "supports fda fitter ), error code: 0x405f8249."}));
}

TEST_F(IrLiveness, ConfigurationChecks) {
    // The first five configurations each leave out one required key, and a missing average or
    // maximum threshold shares one code. The last two are complete but name the wrong key for the
    // infrared model or a file that does not exist. Their codes differ although both give the same
    // fda_file, so it is the infrared model that is rejected.
    const struct {
        const char* config;
        EngineError error;
    } cases[] = {
        {"ir_liveness_impl_name: cnn\nfda_file: a\navg_kps_dist_threshold: 1\nmax_kps_dist_threshold: 1\n"
         "class_threshold: 1\n",
         {0x8c4f2a29, "Assertion '!model_path.empty()' failed (error creating IRLivenessEstimator: model_path not "
                      "specified ), error code: 0x8c4f2a29."}},
        {"ir_liveness_impl_name: cnn\nmodel_path: a\navg_kps_dist_threshold: 1\nmax_kps_dist_threshold: 1\n"
         "class_threshold: 1\n",
         {0xd1e3f635, ""}},
        {"ir_liveness_impl_name: cnn\nmodel_path: a\nfda_file: a\nmax_kps_dist_threshold: 1\nclass_threshold: 1\n",
         {0x54f3adb9, ""}},
        {"ir_liveness_impl_name: cnn\nmodel_path: a\nfda_file: a\navg_kps_dist_threshold: 1\nclass_threshold: 1\n",
         {0x54f3adb9, ""}},
        {"ir_liveness_impl_name: cnn\nmodel_path: a\nfda_file: a\navg_kps_dist_threshold: 1\n"
         "max_kps_dist_threshold: 1\n",
         {0x9a81c350, ""}},
        {"ir_liveness_impl_name: cnn\nmodel_path: share/vultex/test/ir.bin\nir_liveness_impl: fitter-0\nfda_file: a\n"
         "avg_kps_dist_threshold: 1\nmax_kps_dist_threshold: 1\nclass_threshold: 1\n",
         {0x6cd229d5, "Assertion failed, error code: 0x6cd229d5."}},
        {"ir_liveness_impl_name: cnn\nmodel_path: share/vultex/test/none.bin\nir_liveness_impl: ir_liveness_model\n"
         "fda_file: a\navg_kps_dist_threshold: 1\nmax_kps_dist_threshold: 1\nclass_threshold: 1\n",
         {0xb809c619, ""}},
    };
    for (const auto& c : cases) {
        tree_.write("bad.yml", c.config);
        EXPECT_EQ(errorOf([&] {
                      murn::vultex::createIRLivenessEstimator(tree_.confPath("bad.yml").c_str(), 0, nullptr, nullptr);
                  }),
                  c.error)
            << c.config;
    }
    // A network of another input size.
    writeIrNetwork(fitter_test::probeNetwork({1, 96, 96}, 0, 4, {-1}, {0}));
    EXPECT_EQ(errorOf([&] { estimator(); }).code, 0x7f2d4e06u);
}

}  // namespace
