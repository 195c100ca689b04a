// The attribute models on constant networks: score limits, verdict comparisons, network
// checks at load, the iris measure and its lazily made fitter, the eye regions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "data/context/v2/context.h"
#include "estimators/attributes_test_support.h"
#include "estimators/face_attributes/eye_openness.h"
#include "estimators/face_attributes/face_mask.h"
#include "estimators/face_attributes/face_mask_block.h"
#include "estimators/quality/quality_test_support.h"
#include "image/image_t.h"
#include "processing_block/processing_block.h"
#include "support/engine_error.h"

namespace {

using namespace qel::faceattributes;
using qel::fitter::QelKeyPoints;
using vultex_test::EngineError;
using vultex_test::errorOf;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The score is limited on one side: 1.7 is cut to 1, while -0.2 comes back unchanged. With score
// and threshold both 0.25 the verdict is true; a threshold slightly above turns it false.
TEST(FaceMask, ScoreIsCappedAtOneAndTheVerdictIsScoreAtLeastThreshold) {
    const auto sample = attributes_test::syntheticSample();
    const cv::Mat image = sample.image()->getBGR();
    struct Case {
        float output, threshold, score;
        bool verdict;
    };
    const Case cases[] = {{1.7f, 0.5f, 1.0f, true}, {-0.2f, 0.0f, -0.2f, false}, {0.25f, 0.25f, 0.25f, true},
                          {0.25f, 0.2500001f, 0.25f, false}};
    for (const Case& c : cases) {
        FaceMask model(attributes_test::constantNetwork("masked_face", 3, 112, c.output), "masked_face", {});
        // Both outputs start at values the case does not expect, so an estimate that leaves them
        // untouched fails the checks.
        bool verdict = !c.verdict;
        float score = 99;
        model.estimate(image, sample.keypoints(), verdict, score, c.threshold);
        EXPECT_EQ(score, c.score) << c.output;
        EXPECT_EQ(verdict, c.verdict) << c.output;
    }
}

TEST(FaceMask, RefusesWhatItCannotUse) {
    const auto sample = attributes_test::syntheticSample();
    const std::string good = attributes_test::constantNetwork("masked_face", 3, 112, 0.5f);
    bool verdict = false;
    float score = 7;
    FaceMask model(good, "masked_face", {});
    EXPECT_EQ(errorOf([&] { model.estimate(sample.image()->getGray(), sample.keypoints(), verdict, score, 0); }),
              (EngineError{0xe83b0012, "Assertion 'image.type() == CV_8UC3' failed, error code: 0xe83b0012."}));
    // The interface also has eye methods; on a FaceMask both end in an error, and the two codes
    // differ.
    EXPECT_EQ(errorOf([&] { model.estimateEyesByImage(sample.image(), sample.keypoints(), verdict, verdict, score, score, 0); }),
              (EngineError{0x43835851, "Error 'This is the basic method', error code: 0x43835851."}));
    EXPECT_EQ(errorOf([&] {
                  model.estimateEyesByIris({}, sample.image(), sample.rrect(), sample.keypoints(), verdict, verdict, score,
                                           score, 0, 0);
              }).code,
              0x4383585eu);
    EXPECT_EQ(errorOf([&] { FaceMask(good, "eyes", {}); }),
              (EngineError{0x5134357a, "Assertion failed, error code: 0x5134357a."}));
    EXPECT_EQ(errorOf([&] { FaceMask("/nonexistent/face_mask.bin", "masked_face", {}); }),
              (EngineError{0xc9c7df25, "Assertion 'bfile.is_open() && bfile.good()' failed (An error occurred while "
                                       "opening the file: /nonexistent/face_mask.bin. System error description: No such "
                                       "file or directory. \"\") Error code: 0xc9c7df25."}));
    // The network takes a 64 x 64 input where 112 x 112 is needed, and is refused at construction,
    // before any image is seen.
    EXPECT_EQ(errorOf([&] { FaceMask(attributes_test::constantNetwork("masked_face", 3, 64, 0.5f), "masked_face", {}); }).code,
              0x1d4e6b71u);
    // Construction succeeds with a network whose output is NaN; the error appears when estimate
    // runs it.
    FaceMask nan_model(attributes_test::constantNetwork("masked_face", 3, 112, kNaN), "masked_face", {});
    EXPECT_EQ(errorOf([&] { nan_model.estimate(sample.image()->getBGR(), sample.keypoints(), verdict, score, 0); }).code,
              0x2f6b0d41u);
    EXPECT_EQ(score, 7.0f);  // no verdict from a failed run
}

// The score is 1 - min(p, 1): p = 1.3 gives 0, p = -0.5 gives 1.5 with no upper limit, and p =
// 0.75 gives 0.25. That last score equals its threshold and the verdict is false, unlike FaceMask,
// where equality gives true.
TEST(EyeOpennessCNN, ScoreIsOneLessTheClosedProbabilityAndTheVerdictStrict) {
    const auto sample = attributes_test::syntheticSample();
    struct Case {
        float p, threshold, score;
        bool verdict;
    };
    const Case cases[] = {{1.3f, -1.0f, 0.0f, true}, {-0.5f, 1.0f, 1.5f, true}, {0.75f, 0.25f, 0.25f, false},
                          {0.5f, 0.4f, 0.5f, true}};
    for (const Case& c : cases) {
        EyeOpennessCNN model(attributes_test::constantNetwork("eyes_openness_v2", 1, 64, c.p), "eyes_openness_v2", {});
        bool left = !c.verdict, right = !c.verdict;
        float left_score = 9, right_score = 9;
        model.estimateEyesByImage(sample.image(), sample.keypoints(), left, right, left_score, right_score, c.threshold);
        EXPECT_EQ(left_score, c.score) << c.p;
        EXPECT_EQ(right_score, c.score) << c.p;
        EXPECT_EQ(left, c.verdict) << c.p;
        EXPECT_EQ(right, c.verdict) << c.p;
    }
}

// Follows the path from frame to network input in stages: where faceCrop puts the eyes, which
// pixel of each eye's 64 x 64 input they reach, and how a region without contrast is scored.
TEST(EyeOpennessCNN, RegionsCoverTheEyesAndConstantRegionsStandardiseToZeros) {
    // A dark frame with two bright eye marks on a tilted, scaled face.
    cv::Mat image(300, 400, CV_8UC1, cv::Scalar(20));
    // The eyes are 90 apart in x and 30 in y, about 94.9 in all. The crop puts them level and 63
    // apart, so it has to turn the face and shrink it by a factor of about 0.66.
    const cv::Point2f left(150, 120), right(240, 150);
    cv::circle(image, left, 4, cv::Scalar(255), cv::FILLED);
    cv::circle(image, right, 4, cv::Scalar(255), cv::FILLED);
    const auto shared = imaget::fromMat(image, false, true);
    const QelKeyPoints eyes = QelKeyPoints::fromEyes(left, right);
    const cv::Mat crop = EyeOpennessCNN::faceCrop(shared, eyes);
    ASSERT_EQ(crop.size(), cv::Size(200, 200));
    double max_value = 0;
    cv::Point at;
    // minMaxLoc gives the brightest pixel relative to the rectangle it searches. The left search
    // starts at the crop's corner; the right one starts at x = 100, hence the 100 added back
    // before comparing with (131, 29).
    cv::minMaxLoc(crop(cv::Rect(0, 0, 100, 60)), nullptr, &max_value, nullptr, &at);
    EXPECT_LE(cv::norm(cv::Point2f(at) - cv::Point2f(68, 29)), 2.0);
    cv::minMaxLoc(crop(cv::Rect(100, 0, 100, 60)), nullptr, &max_value, nullptr, &at);
    EXPECT_LE(cv::norm(cv::Point2f(at) + cv::Point2f(100, 0) - cv::Point2f(131, 29)), 2.0);
    EXPECT_TRUE(EyeOpennessCNN::kLeftRegion.contains({68, 29}));
    EXPECT_TRUE(EyeOpennessCNN::kRightRegion.contains({131, 29}));
    // Each region's eye mark reaches the network where the regions put it: at (34, 36) of the
    // left 64 x 64 input and (26, 36) of the right one (score 0: the bright mark standardises far
    // above 1); 8 pixels aside the network sees the dark ground (score above 1).
    const struct {
        // The second probe moves 8 pixels in both inputs, from 34 to 42 on the left and from 26 to
        // 18 on the right. The low and high limits apply to the right score as well.
        int x;
        float low, high;  // left score's range
        int right_x;
    } probes[] = {{34, 0.0f, 0.0f, 26}, {42, 1.01f, 2.0f, 18}};
    for (const auto& p : probes) {
        EyeOpennessCNN left_probe(attributes_test::pixelNetwork("eyes_openness_v2", 64, p.x, 36), "eyes_openness_v2", {});
        EyeOpennessCNN right_probe(attributes_test::pixelNetwork("eyes_openness_v2", 64, p.right_x, 36), "eyes_openness_v2", {});
        bool l = false, r = false;
        float left_score = -1, right_score = -1, unused = -1;
        left_probe.estimateEyesByImage(shared, eyes, l, r, left_score, unused, 0.5f);
        right_probe.estimateEyesByImage(shared, eyes, l, r, unused, right_score, 0.5f);
        EXPECT_GE(left_score, p.low) << p.x;
        EXPECT_LE(left_score, p.high) << p.x;
        EXPECT_GE(right_score, p.low) << p.right_x;
        EXPECT_LE(right_score, p.high) << p.right_x;
    }

    // The network gives 0.2 + the input's mean: a constant region has mean 0 after standardising.
    EyeOpennessCNN model(attributes_test::constantNetwork("eyes_openness_v2", 1, 64, 0.2f, 1.0f), "eyes_openness_v2", {});
    const auto flat = imaget::fromMat(cv::Mat(300, 400, CV_8UC1, cv::Scalar(90)), false, true);
    bool l = false, r = false;
    float ls = 0, rs = 0;
    // Pixels all equal to 90 have zero deviation, so a plain division by it would give NaN. The
    // input must come out as zeros: the network then gives 0.2 + 0, and the score is 1 - 0.2 =
    // 0.8.
    model.estimateEyesByImage(flat, eyes, l, r, ls, rs, 0.5f);
    EXPECT_FLOAT_EQ(ls, 0.8f);
    EXPECT_FLOAT_EQ(rs, 0.8f);
    EXPECT_EQ(errorOf([&] { model.estimateEyesByImage(flat, QelKeyPoints(), l, r, ls, rs, 0.5f); }).code, 0xf8e44365u);
    EXPECT_EQ(errorOf([&] { EyeOpennessCNN(attributes_test::constantNetwork("eyes_openness_v2", 3, 64, 0.5f), "eyes_openness_v2", {}); }).code,
              0x1d4e6b72u);
    EXPECT_EQ(errorOf([&] { EyeOpennessCNN("/nonexistent/eyes.bin", "eyes_openness_v2", {}); }).code, 0xc9c7df23u);
}

// An eye of 20 points: corners 5 and 13 `width` apart, spans 7-17, 8-16, 9-15 each `span` high.
std::vector<QelKeyPoints::Point> eye(double x0, double width, double span) {
    // Points other than the two corners and the three pairs stay at the centre (x0 + width / 2,
    // 50). The corners keep y = 50, so their distance is `width`, and with three equal spans their
    // mean is `span`.
    std::vector<QelKeyPoints::Point> points(20);
    for (auto& p : points) p = {-1, x0 + width / 2, 50, 1, -1.f};
    points[5].x = x0;
    points[13].x = x0 + width;
    const int top[] = {7, 8, 9}, bottom[] = {17, 16, 15};
    for (int i = 0; i < 3; ++i) {
        points[top[i]].y = 50 - span / 2;
        points[bottom[i]].y = 50 + span / 2;
    }
    return points;
}

// The left eye takes points 0 to 19 and the right eye 20 to 39.
QelKeyPoints irisSet(std::vector<QelKeyPoints::Point> left, const std::vector<QelKeyPoints::Point>& right) {
    left.insert(left.end(), right.begin(), right.end());
    QelKeyPoints set;
    set.setPoints(left);
    return set;
}

// The expected values of the measured eyes fit 3 * span / width - 0.4, limited to 0..1: at width
// 30, span 10 gives 0.6, span 6 gives 0.2, span 20 is cut to 1 and span 3 to 0. An eye without a
// usable width is marked -1, and the other eye is still measured.
TEST(EyeOpenness, MeasuresTheIrisContoursAndMarksUnmeasuredEyes) {
    // Construction succeeds although the path leads to no file, since the fitter is made later and
    // the cases below bring their own points.
    EyeOpenness model("/nonexistent/fitter_iris.bin", {});
    const auto sample = attributes_test::syntheticSample();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        QelKeyPoints iris;
        float threshold, left, right;
        bool left_verdict, right_verdict;
    };
    std::vector<QelKeyPoints::Point> origin(20);
    for (auto& p : origin) p = {-1, 0, 0, 0, -1.f};
    // Verdicts are strict: 0 against 0 and 0.5 against 0.5 give false. The mark -1 goes through
    // the same comparison, so with a threshold of -2 an unmeasured eye still gets a true verdict.
    const Case cases[] = {
        {"open and half", irisSet(eye(10, 30, 10), eye(60, 30, 6)), 0.5f, 0.6f, 0.2f, true, false},
        {"capped", irisSet(eye(10, 30, 20), eye(60, 30, 3)), 0.0f, 1.0f, 0.0f, true, false},
        {"at the origin", irisSet(origin, origin), 0.0f, -1.0f, -1.0f, false, false},
        {"zero width", irisSet(eye(10, 0, 10), eye(60, 30, 12)), 0.5f, -1.0f, 0.8f, false, true},
        {"width not a number", irisSet(eye(nan, 30, 10), eye(60, 30, 12)), -2.0f, -1.0f, 0.8f, true, true},
        {"openness equal to the threshold", irisSet(eye(10, 30, 9), eye(60, 30, 9)), 0.5f, 0.5f, 0.5f, false, false},
    };
    for (const Case& c : cases) {
        bool lv = !c.left_verdict, rv = !c.right_verdict;
        float ls = 9, rs = 9;
        model.estimateEyesByIris(c.iris, sample.image(), sample.rrect(), sample.keypoints(), lv, rv, ls, rs, 0, c.threshold);
        EXPECT_FLOAT_EQ(ls, c.left) << c.what;
        EXPECT_FLOAT_EQ(rs, c.right) << c.what;
        EXPECT_EQ(lv, c.left_verdict) << c.what;
        EXPECT_EQ(rv, c.right_verdict) << c.what;
    }
    // The cases with unmeasured eyes made no fitter either, so a failed measurement does not fall
    // back to fitting.
    EXPECT_EQ(model.fittersMade(), 0);
    // The set must hold 40 points, 20 for each eye: one eye alone and one point too many are both
    // refused. A set without points asks for fitting instead, as the next test shows.
    for (const std::size_t count : {20u, 41u}) {
        std::vector<QelKeyPoints::Point> points(count, QelKeyPoints::Point{-1, 1, 1, 0, -1.f});
        QelKeyPoints set;
        set.setPoints(points);
        bool v = false;
        float s = 0;
        EXPECT_EQ(errorOf([&] { model.estimateEyesByIris(set, sample.image(), sample.rrect(), sample.keypoints(), v, v, s, s, 0, 0); }),
                  (EngineError{0x37fdc89d, "Assertion 'iris_keypoints_size == iris_kps.size()' failed, error code: 0x37fdc89d."}));
    }
}

// An iris set without points makes the model fit its own from the sample. The fitter made in the
// first run is kept for the second, so two runs count one.
TEST(EyeOpenness, FitsIrisPointsWithOneFitterMadeOnFirstNeed) {
    const auto& capturer = quality_test::MeshCapturer::shared();
    const auto face = quality_test::portrait();
    const auto sample = capturer.sample(face);
    EyeOpenness model(VULTEX_BINARY_DIR "/share/vultex/models/fitter_iris.bin", {});
    for (int run = 0; run < 2; ++run) {
        bool lv = false, rv = false;
        // -5 is neither a score nor the mark -1 of an unmeasured eye, so results of at least 0
        // show that both eyes were measured.
        float ls = -5, rs = -5;
        model.estimateEyesByIris({}, sample->image(), sample->rrect(), sample->keypoints(), lv, rv, ls, rs, 0, 0.4f);
        EXPECT_GE(ls, 0.0f);
        EXPECT_GE(rs, 0.0f);
    }
    EXPECT_EQ(model.fittersMade(), 1);
    // A bad path passes the constructor and is reported by the first estimate that needs fitting;
    // any nonzero code is accepted here.
    EyeOpenness missing("/nonexistent/fitter_iris.bin", {});
    bool v = false;
    float s = 0;
    EXPECT_NE(errorOf([&] { missing.estimateEyesByIris({}, sample->image(), sample->rrect(), sample->keypoints(), v, v, s, s, 0, 0); }).code,
              0u);
}

// A mask block for tests: one "face" object whose confidence is the crop's mean red value / 255,
// judged against the configured threshold; or no face at all.
class TestMaskBlock : public qel::modules::ProcessingBlock {
public:
    TestMaskBlock(const qel::data::context::v2::Context& config, bool face)
        : _threshold(config.at("confidence_threshold").get<double>()), _face(face) {}
    // Replaces whatever the context holds under "objects" with an array of one object. The
    // confidence is 0.25 for any image and the verdict is strict, so a threshold of 0.2 gives true
    // and 0.25 gives false. Without a face the object keeps these values but has the class "body".
    void process(qel::data::context::v2::Context& context) override {
        auto& objects = context["objects"];
        objects = qel::data::context::v2::Context::createArray();
        qel::data::context::v2::Context object;
        object["id"] = 0LL;
        object["class"] = std::string(_face ? "face" : "body");
        object["has_medical_mask"]["confidence"] = 0.25;
        object["has_medical_mask"]["value"] = 0.25 > _threshold;
        objects.push_back(object);
    }

private:
    double _threshold;
    bool _face;
};

TEST(FaceMaskMobileNetV2, TheMaskEstimationBlockGivesItsScore) {
    const auto sample = attributes_test::syntheticSample();
    const cv::Mat image = sample.image()->getBGR();
    // A block file of constant score 0.7 over the 112 crop, under a key given in the configuration.
    const std::string file = attributes_test::constantNetwork("masked_face", 3, 112, 0.7f);
    const std::string key = *qel::models::findModelKey("masked_face");
    // Adds the key's length and bytes to a copy of the configuration, since the parameter is
    // const, and passes the copy to the real block maker.
    const auto keyed = [&key](const qel::data::context::v2::Context& c) {
        qel::data::context::v2::Context config = c;
        config["key_len"] = static_cast<long long>(key.size());
        config["key_data"] = key;
        return qel::faceattributes::makeMaskEstimationBlock(config);
    };
    for (const double threshold : {0.5, 0.7, 0.9}) {
        FaceMaskMobileNetV2 model(file, "", false, threshold, keyed);
        bool verdict = threshold > 0.7;
        float score = 0;
        model.estimate(image, sample.keypoints(), verdict, score, 0);
        EXPECT_EQ(score, 0.7f);
        // 0.7f widened to double is about 0.69999999, just under the double 0.7, so the middle
        // threshold gives false.
        EXPECT_EQ(verdict, double(0.7f) > threshold) << threshold;
    }
}

TEST(FaceMaskMobileNetV2, ReadsTheBlocksFaceAndItsConstructionThreshold) {
    const auto sample = attributes_test::syntheticSample();
    const cv::Mat image = sample.image()->getBGR();
    for (const double threshold : {0.2, 0.25}) {
        FaceMaskMobileNetV2 model("/m.onnx", "", false, threshold, [](const qel::data::context::v2::Context& c) {
            EXPECT_FALSE(c.at("ONNXRuntime").contains("library_path"));
            return std::make_unique<TestMaskBlock>(c, true);
        });
        bool verdict = threshold < 0.25 ? false : true;
        float score = 0;
        // A verdict taken from the argument 0.0 would be true in both rounds, but the round built
        // with 0.25 expects false.
        model.estimate(image, sample.keypoints(), verdict, score, 0.0f);  // the argument counts for nothing
        EXPECT_EQ(score, 0.25f);
        EXPECT_EQ(verdict, threshold < 0.25);
    }
    // The block returns an object, but none of class "face": estimate treats that as an error, not
    // as a false verdict, and the score keeps its 3.
    FaceMaskMobileNetV2 faceless("/m.onnx", "", false, 0.5, [](const qel::data::context::v2::Context& c) {
        return std::make_unique<TestMaskBlock>(c, false);
    });
    bool verdict = true;
    float score = 3;
    EXPECT_EQ(errorOf([&] { faceless.estimate(image, sample.keypoints(), verdict, score, 0); }).code, 0x3c8e61d7u);
    EXPECT_EQ(score, 3.0f);
    const auto config = FaceMaskMobileNetV2::blockConfig("/m.onnx", "/usr/lib", true, 0.5);
    EXPECT_EQ(config.at("ONNXRuntime").at("library_path").get<std::string>(), "/usr/lib");
    EXPECT_TRUE(config.at("ONNXRuntime").at("use_cuda").get<bool>());
    // A factory that must not be reached: the library directory is checked before the block is
    // made, so a call here is itself a test failure.
    const auto never = [](const qel::data::context::v2::Context&) -> std::unique_ptr<qel::modules::ProcessingBlock> {
        ADD_FAILURE() << "block made";
        return nullptr;
    };
    // Relative directories are refused with the same code as an absolute one that does not exist.
    for (const char* dir : {"lib", "./lib", "/nonexistent/lib"})
        EXPECT_EQ(errorOf([&] { FaceMaskMobileNetV2("/m.onnx", dir, false, 0.5, never); }).code, 0x3c8e61d5u) << dir;
    // The medical-mask estimation block is built from the configuration: its model file must exist.
    EXPECT_EQ(errorOf([&] { FaceMaskMobileNetV2("/m.onnx", "", false, 0.5); }),
              (EngineError{0x3c8e61d6, "Error 'error creating FaceAttributesEstimator: the medical-mask estimation block: "
                                       "model file not found: /m.onnx', error code: 0x3c8e61d6."}));
}

}  // namespace
