// The 2D liveness variant "the_one": its examination of detections through a detector seam,
// the warp the detector receives, its configuration checks, and one run through the factory and
// the export on a writer-made Mask R-CNN model.
#include <gtest/gtest.h>

#include <functional>

#include <opencv2/imgproc.hpp>

#include "detector/mask_rcnn/mrcnn_detector.h"
#include "detector/mask_rcnn/stage_models.h"
#include "image/image_builders.h"
#include "liveness/liveness_2d_v1.h"
#include "liveness_test_tree.h"
#include "support/engine_error.h"
#include "vultex/vultex.h"

namespace {

using murn::vultex::AttackObjectDetector;
using murn::vultex::Liveness2DEstimatorImpl;
using murn::vultex::Liveness2DEstimatorV1;
using murn::vultex::RawSample;
using qel::detector::MRCNNBox;
using qel::fitter::QelKeyPoints;
using vultex_test::EngineError;
using vultex_test::errorOf;

// Gives set boxes and keeps the image it was given.
class SetDetections : public AttackObjectDetector {
public:
    explicit SetDetections(std::vector<MRCNNBox> boxes) : boxes_(std::move(boxes)) {}
    cv::Size inputSize() const override { return {300, 300}; }
    std::vector<MRCNNBox> run(const std::shared_ptr<imaget::ImageT>& image) const override {
        given = image;
        return boxes_;
    }
    mutable std::shared_ptr<imaget::ImageT> given;

private:
    std::vector<MRCNNBox> boxes_;
};

// 21 FDA points on whole pixels around the face centre (200, 150): x from 180 to 220, y from
// 130 to 170, the eyes at (186, 140) and (214, 140).
QelKeyPoints landmarks(cv::Point2f centre = {200, 150}) {
    std::vector<cv::Point2f> points(21);
    for (int i = 0; i < 21; ++i)
        points[i] = centre + cv::Point2f(static_cast<float>(-20 + 2 * i), static_cast<float>(-10 + (i % 5) * 5));
    points[0] = centre + cv::Point2f(-20, -20);
    points[20] = centre + cv::Point2f(20, 20);
    points[7] = centre + cv::Point2f(-14, -10);
    points[10] = centre + cv::Point2f(14, -10);
    return QelKeyPoints::fromFdaPoints(points, {});
}

// A colour frame with the face rectangle (side 100, so the detector's 300-pixel input takes it
// at scale 1) around (200, 150).
RawSample face(const cv::Mat& frame, float angle = 0, float side = 100) {
    bool low = false;
    RawSample sample = RawSample::create(imaget::fromMat(frame, false, true), landmarks(),
                                         cv::RotatedRect({200, 150}, {side, side}, angle), 0, 0, low, {}, 0, 0, 0, 1,
                                         1);
    EXPECT_FALSE(low);
    return sample;
}

cv::Mat darkFrame() { return cv::Mat(300, 400, CV_8UC3, cv::Scalar(40, 40, 40)); }

// At scale 1 the landmark box lands at x 130..170, y 130..170 of the input (41 x 41 pixels).
TEST(Liveness2DV1, DetectionsAreExaminedInOrderAgainstTheLandmarkBox) {
    const MRCNNBox whole{130, 130, 41, 41, 0.5f, 1};
    const MRCNNBox left_half{130, 130, 20, 41, 0.9f, 1};   // 20 of 41 columns
    const MRCNNBox left_more{130, 130, 21, 41, 0.9f, 1};   // 21 of 41 columns
    const MRCNNBox edge_column{170, 100, 50, 100, 0.9f, 1};  // meets the box in one column
    const MRCNNBox other_class{130, 130, 41, 41, 0.9f, 2};
    const struct {
        const char* name;
        std::vector<MRCNNBox> boxes;
        float iou;
        bool attack;
    } cases[] = {
        {"none", {}, 0.5f, false},
        {"score and coverage at their thresholds", {whole}, 1.0f - 1e-7f, true},
        {"score below", {{130, 130, 41, 41, 0.4999f, 1}}, 0.5f, false},
        {"coverage at the threshold", {left_half}, 20.0f / 41.0f, true},
        {"coverage below", {left_half}, 21.0f / 41.0f, false},
        {"a later box qualifies", {left_half, left_more}, 21.0f / 41.0f, true},
        {"one shared column covers nothing", {edge_column}, 1e-6f, false},
        {"another class after a qualifying box is not examined", {whole, other_class}, 0.5f, true},
    };
    const RawSample sample = face(darkFrame());
    for (const auto& c : cases) {
        const SetDetections detector(c.boxes);
        const auto result = Liveness2DEstimatorV1::estimateByDetections(sample, detector, c.iou, 0.5f);
        EXPECT_EQ(result.attack_found, c.attack) << c.name;
        EXPECT_EQ(result.score, c.attack ? 0.0f : 1.0f) << c.name;
    }
    const SetDetections first_other({other_class, whole});
    EXPECT_EQ(errorOf([&] { Liveness2DEstimatorV1::estimateByDetections(sample, first_other, 0.5f, 0.5f); }),
              (EngineError{0x4a77556c, "Assertion failed, error code: 0x4a77556c."}));
}

// The face turned upright and centred, red and blue exchanged; the landmarks follow.
TEST(Liveness2DV1, DetectorGetsTheUprightFaceWithRedAndBlueExchanged) {
    cv::Mat frame = darkFrame();
    // A red mark 30 px right of the face centre: upright at 30 px above the input's centre when
    // the rectangle is turned by 90 degrees, 30 px right of it when not.
    cv::rectangle(frame, cv::Rect(228, 148, 5, 5), cv::Scalar(0, 0, 255), cv::FILLED);
    for (const float angle : {0.0f, 90.0f}) {
        const SetDetections detector({});
        Liveness2DEstimatorV1::estimateByDetections(face(frame, angle), detector, 0.5f, 0.5f);
        ASSERT_NE(detector.given, nullptr);
        const cv::Mat input = detector.given->getBGR();
        ASSERT_EQ(input.size(), cv::Size(300, 300));
        const cv::Point mark = angle == 0 ? cv::Point(180, 150) : cv::Point(150, 120);
        EXPECT_EQ(input.at<cv::Vec3b>(mark), cv::Vec3b(255, 0, 0)) << angle;
        EXPECT_EQ(input.at<cv::Vec3b>(150, 150), cv::Vec3b(40, 40, 40)) << angle;
    }
    // Turned by 90 degrees the landmark box is still 41 x 41 around the centre.
    const SetDetections exact({{130, 130, 41, 41, 0.9f, 1}});
    EXPECT_TRUE(Liveness2DEstimatorV1::estimateByDetections(face(frame, 90), exact, 1.0f - 1e-7f, 0.5f).attack_found);
}

TEST(Liveness2DV1, FaceRectangleWithoutExtentIsRefused) {
    const SetDetections detector({});
    EXPECT_EQ(errorOf([&] { Liveness2DEstimatorV1::estimateByDetections(face(darkFrame(), 0, 0), detector, 0.5f, 0.5f); })
                  .code,
              0x6b0e5a31u);
    EXPECT_EQ(detector.given, nullptr);
}

class Liveness2DV1Model : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string key_name = "l-0014";
        mask_rcnn_test::writeFile((tree_.path() / "share/attack.bin").string(),
                                  qel::tools::mrcnn_model_writer::mrcnnModelBytes(mask_rcnn_test::squareFinderModel(),
                                                                                  mask_rcnn_test::TestKeys::key(key_name)));
    }
    std::string config(const std::string& lines) const {
        return tree_.write("v1.yml", "liveness_2d_impl_name: the_one\nliveness_2d_data: share/attack.bin\n" + lines);
    }
    mask_rcnn_test::TestKeys keys_;
    liveness_test::LivenessTree tree_;
};

TEST_F(Liveness2DV1Model, ConfigurationChecks) {
    const std::string good = "liveness_2d_impl: l-0014\nliveness_2d_iou_threshold: 0.5\n";
    const struct {
        std::string lines;
        std::uint32_t code;
    } cases[] = {
        {"liveness_2d_iou_threshold: 0.5\nliveness_2d_score_threshold: 0.5\n", 0x71728f41},
        {"liveness_2d_impl: l-0014\nliveness_2d_iou_threshold: 0\nliveness_2d_score_threshold: 0.5\n", 0xbfbe40c6},
        {"liveness_2d_impl: l-0014\nliveness_2d_iou_threshold: 1\nliveness_2d_score_threshold: 0.5\n", 0x9e3cb67e},
        {"liveness_2d_impl: l-0014\nliveness_2d_iou_threshold: .nan\nliveness_2d_score_threshold: 0.5\n", 0xbfbe40c6},
        {good + "liveness_2d_score_threshold: 0\n", 0x375ee4e3},
        {good + "liveness_2d_score_threshold: 1\n", 0x7918e117},
        {"liveness_2d_impl: l-0099\nliveness_2d_iou_threshold: 0.5\nliveness_2d_score_threshold: 0.5\n", 0x6ade5b03},
    };
    for (const auto& c : cases) {
        config(c.lines);
        EXPECT_EQ(errorOf([&] { tree_.liveness2D("v1.yml"); }).code, c.code) << c.lines;
    }
    config(good + "liveness_2d_score_threshold: 1\n");
    EXPECT_EQ(errorOf([&] { tree_.liveness2D("v1.yml"); }).message,
              "Assertion '_score_threshold < 1' failed (error creating Liveness2DEstimator: wrong value for "
              "`liveness_2d_score_threshold`. It must be less than 1. Check config ), error code: 0x7918e117.");
}

// Through the factory and the export: a bright square over the face is an attack object.
TEST_F(Liveness2DV1Model, FindsABrightSquareOverTheFace) {
    config("liveness_2d_impl: l-0014\nliveness_2d_iou_threshold: 0.5\nliveness_2d_score_threshold: 0.5\n");
    const auto estimator = tree_.liveness2D("v1.yml");
    cv::Mat screen = darkFrame();
    screen(cv::Rect(170, 120, 60, 60)).setTo(cv::Scalar::all(230));
    const struct {
        cv::Mat frame;
        std::int32_t verdict;
        float score;
    } cases[] = {{darkFrame(), Liveness2DEstimatorImpl::REAL, 1.0f}, {screen, Liveness2DEstimatorImpl::FAKE, 0.0f}};
    for (const auto& c : cases) {
        RawSample sample = face(c.frame);
        std::int32_t verdict = -1;
        float score = -1;
        void* exception = nullptr;
        VULTEX_FN(Liveness2DEstimator_estimateLiveness)(estimator.get(),
                                                        static_cast<murn::vultex::RawSampleImpl*>(&sample), &verdict,
                                                        &score, &exception);
        EXPECT_EQ(exception, nullptr);
        EXPECT_EQ(verdict, c.verdict);
        EXPECT_EQ(score, c.score);
    }
}

}  // namespace
