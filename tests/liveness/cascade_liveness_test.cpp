// The 2D liveness variant "cascade": its gates in order on portrait samples with given angles,
// frames and quality grades (the quality networks writer-made), the shared liveness photos as
// captured, the public operation's failures and the configuration of the quality estimator.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "api_base/api_object.h"
#include "estimators/quality/quality_test_support.h"
#include "image/image_builders.h"
#include "liveness_test_tree.h"
#include "support/engine_error.h"

namespace {

using murn::vultex::Liveness2DEstimatorImpl;
using murn::vultex::RawSample;
using Verdict = Liveness2DEstimatorImpl::Verdict;
using vultex_test::EngineError;
using vultex_test::errorOf;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kBlurSigma = 20;

struct Grades {
    float noise_bias = 0;     // noise 1.5 x bias
    float lighting_bias = 1;  // lighting 1 - bias (first version); unused by the second
    int version = 1;
    int gradations = 5;
    bool operator==(const Grades& o) const {
        return noise_bias == o.noise_bias && lighting_bias == o.lighting_bias && version == o.version &&
               gradations == o.gradations;
    }
};

class CascadeLiveness : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(liveness_test::kModels + "liveness_2d_v2.bin"))
            GTEST_SKIP() << "no model set in the build tree";
    }

    std::unique_ptr<Liveness2DEstimatorImpl> cascade(const Grades& g) {
        const auto place = [&](const std::string& name, float bias) {
            std::filesystem::copy_file(quality_test::writeNetwork(name, 200, 200, bias), tree_.path() / ("share/" + name),
                                       std::filesystem::copy_options::overwrite_existing);
        };
        place("noise.bin", g.noise_bias);
        place("lighting.bin", g.lighting_bias);
        tree_.write("quality.yml", "qm_fne: share/noise.bin\nqm_ill: share/lighting.bin\nquality_estimator_iso_v: " +
                                       std::to_string(g.version) +
                                       "\nnum_quality_gradations: " + std::to_string(g.gradations) + "\n");
        tree_.write("cascade.yml", kCascade);
        return tree_.liveness2D("cascade.yml");
    }

    // The portrait by the mesh capturer, remade with the given angles; with a frame of
    // `frame_size` when that is not empty.
    RawSample portrait(double yaw, double pitch, cv::Size frame_size = {}, const cv::Mat& pixels = {}) const {
        const quality_test::Face face = quality_test::portrait();
        const auto mesh = quality_test::MeshCapturer::shared().sample(face);
        bool low = false;
        RawSample sample = RawSample::create(pixels.empty() ? mesh->image() : imaget::fromMat(pixels, false, true),
                                             mesh->keypoints(), mesh->rrect(), 0, 0, low, {}, yaw, pitch, 0, 1, 1);
        EXPECT_FALSE(low);
        if (!frame_size.empty()) sample.setOriginalImage(imaget::fromMat(cv::Mat(frame_size, CV_8UC1, cv::Scalar(0)), false, true));
        return sample;
    }

    // The two-network variant's own result on `sample`.
    Liveness2DEstimatorImpl::Result twoNetworks(const RawSample& sample) {
        if (!two_networks_) two_networks_ = tree_.liveness2D("liveness_2d_estimator_v2.xml");
        return two_networks_->estimateLiveness(sample);
    }

    static constexpr const char* kCascade =
        "liveness_2d_impl_name: cascade\nquality_estimator_config: conf/vultex/quality.yml\n"
        "liveness_2d_data: share/vultex/models/liveness_2d_v2.bin\nliveness_2d_impl: liveness_2d_v2\n"
        "liveness_2d_score_threshold: 0.5\n";
    liveness_test::LivenessTree tree_;
    std::unique_ptr<Liveness2DEstimatorImpl> two_networks_;
};

TEST_F(CascadeLiveness, GatesDecideInOrder) {
    const auto mesh = quality_test::MeshCapturer::shared().sample(quality_test::portrait());
    const cv::Rect face = portrait(0, 0).getRectangle();
    const cv::Size fits(face.x + face.width, face.y + face.height);
    const cv::Mat pixels = mesh->image()->getBGR();
    cv::Mat blurred, flared = pixels.clone(), symmetric = pixels.clone();
    cv::GaussianBlur(pixels, blurred, cv::Size(0, 0), kBlurSigma);
    const cv::Point2f eyes_mid = (mesh->getLeftEye() + mesh->getRightEye()) * 0.5f;
    cv::circle(flared, cv::Point(eyes_mid) + cv::Point(0, 30), 25, cv::Scalar::all(255), cv::FILLED);
    // Mirrored about the eyes' midline, so that the halves of the face are lit alike.
    const int mid = cvRound(eyes_mid.x);
    for (int x = mid + 1; x < std::min(pixels.cols, 2 * mid + 1); ++x) pixels.col(2 * mid - x).copyTo(symmetric.col(x));

    const Grades clean;
    const struct {
        const char* name;
        double yaw, pitch;
        cv::Size frame;
        Grades grades;
        cv::Mat pixels;
        Verdict verdict;  // NOT_COMPUTED here: the two-network variant's own result
    } cases[] = {
        {"all gates pass", 0, 0, {}, clean, {}, Verdict::NOT_COMPUTED},
        {"face ends at the frame's right and bottom edges", 0, 0, fits, clean, {}, Verdict::NOT_COMPUTED},
        {"one column more", 0, 0, {fits.width - 1, fits.height}, clean, {}, Verdict::FACE_NOT_FULLY_FRAMED},
        {"one row more", 0, 0, {fits.width, fits.height - 1}, clean, {}, Verdict::FACE_NOT_FULLY_FRAMED},
        {"yaw 20 and -20", 20, 0, {}, clean, {}, Verdict::NOT_COMPUTED},
        {"yaw -20", -20, 0, {}, clean, {}, Verdict::NOT_COMPUTED},
        {"yaw 21 first, whatever the pitch", 21, 40, {}, clean, {}, Verdict::FACE_TURNED_LEFT},
        {"yaw -21", -21, -40, {}, clean, {}, Verdict::FACE_TURNED_RIGHT},
        {"pitch 21", 0, 21, {}, clean, {}, Verdict::FACE_TURNED_UP},
        {"pitch -25 tested as -15", 0, -25, {}, clean, {}, Verdict::NOT_COMPUTED},
        {"pitch -30 tested as -20", 0, -30, {}, clean, {}, Verdict::NOT_COMPUTED},
        {"pitch -31", 0, -31, {}, clean, {}, Verdict::FACE_TURNED_DOWN},
        {"angles not a number pass", kNaN, kNaN, {}, clean, {}, Verdict::NOT_COMPUTED},
        {"frame before pose", 30, 0, {fits.width - 1, fits.height}, clean, {}, Verdict::FACE_NOT_FULLY_FRAMED},
        {"pose before quality", 30, 0, {}, {1, 0}, {}, Verdict::FACE_TURNED_LEFT},
        {"lighting 5 and noise 5: lighting first", 0, 0, {}, {1, 0}, {}, Verdict::BAD_IMAGE_LIGHTING},
        {"noise 5", 0, 0, {}, {1, 1}, {}, Verdict::BAD_IMAGE_NOISE},
        {"noise 4 passes", 0, 0, {}, {0.5f, 1}, {}, Verdict::NOT_COMPUTED},
        {"blur", 0, 0, {}, clean, blurred, Verdict::BAD_IMAGE_BLUR},
        {"flare", 0, 0, {}, clean, flared, Verdict::BAD_IMAGE_FLARE},
        {"ten gradations: 5 fails", 0, 0, {}, {0.3f, 1, 2, 10}, symmetric, Verdict::BAD_IMAGE_NOISE},
        {"ten gradations: 4 passes", 0, 0, {}, {0.2f, 1, 2, 10}, symmetric, Verdict::NOT_COMPUTED},
    };
    const Grades* built = nullptr;
    std::unique_ptr<Liveness2DEstimatorImpl> estimator;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!built || !(*built == c.grades)) estimator = cascade(c.grades);
        built = &c.grades;
        const RawSample sample = portrait(c.yaw, c.pitch, c.frame, c.pixels);
        const auto result = estimator->estimateLiveness(sample);
        if (c.verdict != Verdict::NOT_COMPUTED) {
            EXPECT_EQ(result.verdict, c.verdict);
            EXPECT_EQ(result.score, 0.0f);
            continue;
        }
        const auto judged = twoNetworks(sample);
        EXPECT_EQ(result.verdict, judged.verdict);
        EXPECT_EQ(result.score, judged.score);
    }
}

// Without a frame the frame gate is skipped, even for a face partly outside its own image.
TEST_F(CascadeLiveness, SampleWithoutFrameSkipsTheFrameGate) {
    const auto estimator = cascade({});
    const auto mesh = quality_test::MeshCapturer::shared().sample(quality_test::portrait());
    bool low = false;
    const cv::RotatedRect corner({10, 10}, mesh->rrect().size, 0);
    const RawSample sample =
        RawSample::create(mesh->image(), mesh->keypoints(), corner, 0, 0, low, {}, 0, 0, 0, 1, 1);
    ASSERT_LT(sample.getRectangle().x, 0);
    const auto result = estimator->estimateLiveness(sample);
    EXPECT_EQ(result.verdict, twoNetworks(sample).verdict);
}

// The shared photos as captured: a gate's verdict with score 0, or the two networks' result.
TEST_F(CascadeLiveness, LivenessPhotosAsCaptured) {
    const auto estimator = cascade({});
    for (const char* photo : {"liveness_image_F1.jpg", "liveness_image_F2.jpg", "liveness_image_T1.jpg"}) {
        SCOPED_TRACE(photo);
        const auto faces = tree_.photoFaces(photo);
        ASSERT_EQ(faces.size(), 1u);
        const auto result = estimator->estimateLiveness(*faces[0]);
        if (result.verdict == Verdict::REAL || result.verdict == Verdict::FAKE) {
            const auto judged = twoNetworks(*faces[0]);
            EXPECT_EQ(result.verdict, judged.verdict);
            EXPECT_EQ(result.score, judged.score);
        } else {
            EXPECT_EQ(result.score, 0.0f);
        }
        if (std::string(photo) == "liveness_image_F1.jpg") {
            EXPECT_EQ(result.verdict, Verdict::FACE_TURNED_RIGHT);
        }
    }
}

// A failed call reports the inner error's own code and leaves both outputs as they were.
TEST_F(CascadeLiveness, FailedCallKeepsTheOutputs) {
    const auto estimator = cascade({});
    const RawSample no_face;
    std::int32_t verdict = -1;
    float score = -1;
    void* exception = nullptr;
    estimator->estimateLiveness(&no_face, &verdict, &score, &exception);
    ASSERT_NE(exception, nullptr);
    auto* error = static_cast<murn::vultex::apiException*>(static_cast<murn::vultex::apiObject*>(exception));
    EXPECT_NE(static_cast<std::uint32_t>(error->code), 0xb9d3bf4cu);
    delete error;
    EXPECT_EQ(verdict, -1);
    EXPECT_EQ(score, -1.0f);
}

TEST_F(CascadeLiveness, QualityFileErrorsNameTheirCause) {
    std::string body = kCascade;
    body.replace(body.find("quality.yml"), 11, "none.yml");
    tree_.write("cascade.yml", body);
    const std::string missing = tree_.path().string() + "/conf/vultex/../../conf/vultex/none.yml";
    EXPECT_EQ(errorOf([&] { tree_.liveness2D("cascade.yml"); }),
              (EngineError{0x2f6c1d94, "Assertion 'storage.isOpened()' failed (error creating CascadeLivenessEstimator: "
                                       "quality estimator config '" + missing + "' not opened ), error code: 0x2f6c1d94."}));
    tree_.write("quality.yml", "qm_fne: share/noise.bin\n");
    tree_.write("cascade.yml", kCascade);
    EXPECT_EQ(errorOf([&] { tree_.liveness2D("cascade.yml"); }).code, 0x6a778eb8u);
}

}  // namespace
