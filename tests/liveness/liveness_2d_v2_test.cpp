// The 2D liveness variant "the_two" on the installed model file: its networks against OpenCV's
// dnn on the published graphs, the crop geometry, the verdicts on the shared liveness photos,
// and its configuration checks.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>

#include "config/runtime_settings.h"
#include "cnn/tensor.h"
#include "image/image_builders.h"
#include "liveness/liveness_2d_model_v2.h"
#include "liveness/liveness_2d_v2.h"
#include "liveness/liveness_model_file.h"
#include "liveness_test_tree.h"
#include "support/engine_error.h"

namespace {

using liveness_test::kModels;
using murn::vultex::Liveness2DEstimatorImpl;
using murn::vultex::Liveness2DEstimatorV2;
using murn::vultex::RawSample;
using qel::Liveness2DModelV2;
using vultex_test::EngineError;
using vultex_test::errorOf;

// Ends in a slash because the graph file names are appended to it directly.
const std::string kMinifasnet = VULTEX_SHARED_DIR "/models/minifasnet/";

// Fixture for the tests that need the installed model file. The geometry and softmax tests further
// down use plain TEST and so run without it. googletest builds a new fixture object for each test,
// so each test starts with its own tree_.
class Liveness2DV2 : public ::testing::Test {
protected:
    // A skip issued here keeps the test body from running, so a build tree without models reports
    // these tests as skipped rather than failed.
    void SetUp() override {
        if (!std::filesystem::exists(kModels + "liveness_2d_v2.bin")) GTEST_SKIP() << "no model set in the build tree";
    }
    liveness_test::LivenessTree tree_;
};

// Runs one crop through a network and returns its raw outputs, before any softmax. The crop must
// hold continuous floats, at least as many as the network's input has, because they are read
// straight on from row 0 with no check of size or type.
std::vector<float> logits(const qel::cnn::Module& network, const cv::Mat& crop) {
    qel::cnn::Tensor input, output;
    // The input has to be sized before the copy, since copy_n writes into data() and does not grow
    // it.
    input.resize(network.input_size());
    std::copy_n(crop.ptr<float>(), network.input_size().total(), input.data());
    network.forward(input, output);
    // The values are copied out, as the tensor that holds them ends with this call.
    return {output.data(), output.data() + output.size().total()};
}

// Each network of the file gives the logits of its published graph on its crop of the photos.
TEST_F(Liveness2DV2, NetworksGiveThePublishedGraphsLogits) {
    // The code 0xb3a7a853 given here is the one ConfigurationChecks expects when the data file
    // cannot be opened.
    const auto networks = qel::loadLivenessNetworks(kModels + "liveness_2d_v2.bin", "liveness_2d_v2", {}, 2,
                                                    0xb3a7a853, {3, 80, 80}, 3, 0x2c8e41d7);
    // The graphs, the scales and the networks of the file are matched by index: 0 is the 2.7
    // network, 1 the 4.0 one. Reordering one of the three without the others would compare
    // different networks or feed them the wrong crop.
    cv::dnn::Net published[] = {cv::dnn::readNetFromONNX(kMinifasnet + "2.7_80x80_MiniFASNetV2.onnx"),
                                cv::dnn::readNetFromONNX(kMinifasnet + "4_0_0_80x80_MiniFASNetV1SE.onnx")};
    const float scales[] = {2.7f, 4.0f};
    for (const char* photo : {"liveness_image_F1.jpg", "liveness_image_F2.jpg", "liveness_image_T1.jpg"}) {
        const auto faces = tree_.photoFaces(photo);
        ASSERT_EQ(faces.size(), 1u) << photo;
        const cv::Mat image = faces[0]->image()->getBGR();
        // Both networks start from this one square; only the scale by which it is enlarged
        // differs.
        const cv::Rect face = Liveness2DEstimatorV2::faceSquare(faces[0]->keypoints().getPoints2d(), image.size());
        for (int n = 0; n < 2; ++n) {
            SCOPED_TRACE(std::string(photo) + (n ? " outer" : " inner"));
            // The crop is made once and given to both sides, so a difference in the logits comes
            // from the networks and not from cutting or resizing the picture.
            const cv::Mat crop =
                Liveness2DModelV2::networkCrop(image, Liveness2DModelV2::enlargedSquare(face, scales[n], image.size()));
            const std::vector<float> ours = logits(*networks[n], crop);
            // With its default arguments blobFromImage neither scales, subtracts a mean nor swaps
            // channels. It only rearranges the interleaved crop into the planes that the ONNX
            // graph takes.
            published[n].setInput(cv::dnn::blobFromImage(crop));
            const cv::Mat theirs = published[n].forward();
            ASSERT_EQ(ours.size(), 3u);
            ASSERT_EQ(theirs.total(), 3u);
            // The tolerance is relative to the largest published logit: with a largest value of 5,
            // each logit may differ by 0.0005. The check that it exceeds 0.5 keeps an output near
            // zero from passing as agreement.
            float largest = 0;
            for (int i = 0; i < 3; ++i) largest = std::max(largest, std::abs(theirs.ptr<float>()[i]));
            ASSERT_GT(largest, 0.5f);
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(ours[i], theirs.ptr<float>()[i], 1e-4f * largest) << "logit " << i;
        }
    }
}

// In the enlarged cases the corner moves out by d and the side becomes side + 2d + 1. For the
// inner square d = 450 - 361 = 89, giving 100 + 178 + 1 = 279; for the outer one d = 154, giving
// 100 + 308 + 1 = 409. Where no step fits, the detection comes back unchanged.
TEST(Liveness2DModelV2Geometry, SquaresGrowAroundTheDetectionWhileInsideTheImage) {
    // The two widths 153 and 154 pin the right limit. The first step from the 50 pixel square has
    // d = 2 and covers 98 to 98 + 55 = 153. That is below 154 and accepted, but equal to 153 and
    // refused. The height of 153 checks the same rule at the bottom.
    const struct {
        cv::Rect detection;
        float scale;
        cv::Size image;
        cv::Rect expected;
        const char* what;
    } cases[] = {
        {{450, 450, 100, 100}, 2.7f, {1000, 1000}, {361, 361, 279, 279}, "inner: the 18th factor, 2.8 in float"},
        {{450, 450, 100, 100}, 4.0f, {1000, 1000}, {296, 296, 409, 409}, "outer: the 31st factor"},
        {{0, 50, 20, 20}, 2.7f, {200, 200}, {0, 50, 20, 20}, "on the left border: the detection itself"},
        {{0, 50, 10, 10}, 2.7f, {200, 200}, {0, 50, 11, 11}, "side 10 on the border: one step with d = 0"},
        {{100, 100, 50, 50}, 2.7f, {153, 1000}, {100, 100, 50, 50}, "ending exactly at the right edge: refused"},
        {{100, 100, 50, 50}, 2.7f, {154, 1000}, {98, 98, 55, 55}, "one pixel inside the right edge"},
        {{100, 100, 50, 50}, 2.7f, {1000, 153}, {100, 100, 50, 50}, "ending exactly at the bottom edge: refused"},
    };
    // The label is printed on failure, since the loop gives the same source line for each case.
    for (const auto& c : cases)
        EXPECT_EQ(Liveness2DModelV2::enlargedSquare(c.detection, c.scale, c.image), c.expected) << c.what;
}

// The square keeps the top left corner of the landmark box and is not centred in it: in the first
// case the box is 40 wide and 80 high, and the result is 40 x 40 at its upper end.
TEST(Liveness2DModelV2Geometry, FaceSquareIsTheShorterSideOfTheClampedLandmarkBox) {
    // Corners lose their fraction, so (10.5, 20.7) becomes (10, 20). In the last case x = 150 is
    // clamped to 99, the last column of an image 100 wide, which gives the width 99 - 20 = 79; the
    // height 60 is shorter and wins.
    const struct {
        std::vector<cv::Point2d> points;
        cv::Rect expected;
    } cases[] = {
        {{{10.5, 20.7}, {50.9, 100.2}}, {10, 20, 40, 40}},   // taller than wide: the width
        {{{10, 20}, {90, 40}}, {10, 20, 20, 20}},            // wider than tall: the height
        {{{-30, -5}, {60, 300}}, {0, 0, 60, 60}},            // clamped to the image (100 x 200)
        {{{20, 30}, {150, 90}}, {20, 30, 60, 60}},           // right part outside: width 79, height 60
    };
    for (const auto& c : cases) EXPECT_EQ(Liveness2DEstimatorV2::faceSquare(c.points, {100, 200}), c.expected);
}

TEST(Liveness2DModelV2Softmax, IsStableAndEmptyForNoLogits) {
    // exp(1000) overflows even a double, so a softmax that took the exponents as they are would
    // divide infinity by infinity and give NaN. The other end, exp(-1000), underflows to zero.
    const std::vector<float> p = Liveness2DModelV2::softmax({1000.0f, 0.0f, -1000.0f});
    ASSERT_EQ(p.size(), 3u);
    EXPECT_FLOAT_EQ(p[0], 1.0f);
    EXPECT_EQ(p[1], 0.0f);
    // The exponentials are 1, 3 and 1, so the middle share is 3 / 5 = 0.6.
    const std::vector<float> q = Liveness2DModelV2::softmax({0.0f, std::log(3.0f), 0.0f});
    EXPECT_NEAR(q[1], 0.6f, 1e-6f);
    EXPECT_TRUE(Liveness2DModelV2::softmax({}).empty());
}

// The installed file on the shared photos: the two attacks FAKE, the live face REAL.
TEST_F(Liveness2DV2, InstalledFileJudgesTheLivenessPhotos) {
    const auto estimator = tree_.liveness2D("liveness_2d_estimator_v2.xml");
    const struct {
        const char* photo;
        Liveness2DEstimatorImpl::Verdict verdict;
    } cases[] = {{"liveness_image_F1.jpg", Liveness2DEstimatorImpl::FAKE},
                 {"liveness_image_F2.jpg", Liveness2DEstimatorImpl::FAKE},
                 {"liveness_image_T1.jpg", Liveness2DEstimatorImpl::REAL}};
    for (const auto& c : cases) {
        const auto faces = tree_.photoFaces(c.photo);
        ASSERT_EQ(faces.size(), 1u) << c.photo;
        const auto result = estimator->estimateLiveness(*faces[0]);
        EXPECT_EQ(result.verdict, c.verdict) << c.photo << " score " << result.score;
        // The score bounds are stricter than the verdict: a photo whose score drifts towards the
        // middle fails here even while its verdict still holds.
        if (c.verdict == Liveness2DEstimatorImpl::FAKE) EXPECT_LT(result.score, 0.2f) << c.photo;
        else EXPECT_GT(result.score, 0.8f) << c.photo;
    }
}

// A score equal to the threshold is FAKE; the next float below the score as threshold gives REAL.
TEST_F(Liveness2DV2, AScoreEqualToTheThresholdIsFake) {
    const auto faces = tree_.photoFaces("liveness_image_T1.jpg");
    ASSERT_EQ(faces.size(), 1u);
    // This first estimate only supplies the score; the thresholds under test are then built from
    // it.
    const float score = tree_.liveness2D("liveness_2d_estimator_v2.xml")->estimateLiveness(*faces[0]).score;
    // The score is used as a threshold below, and the configuration refuses thresholds that are
    // not above 0 as well as the threshold 1.0, so it has to lie strictly between them.
    ASSERT_GT(score, 0.0f);
    ASSERT_LT(score, 1.0f);
    // nextafter gives the closest float below the score, so the two cases are one float apart and
    // tell a strict comparison from one that admits equality.
    const struct {
        float threshold;
        Liveness2DEstimatorImpl::Verdict verdict;
    } cases[] = {{score, Liveness2DEstimatorImpl::FAKE},
                 {std::nextafter(score, 0.0f), Liveness2DEstimatorImpl::REAL}};
    for (const auto& c : cases) {
        // The two lists are parallel: field names, then the values that replace those of the
        // configuration file.
        const auto estimator =
            tree_.liveness2D("liveness_2d_estimator_v2.xml", {"liveness_2d_score_threshold"}, {c.threshold});
        const auto result = estimator->estimateLiveness(*faces[0]);
        // Exact equality is intended. If the score changed in its last bit between two estimators,
        // the threshold cases would no longer sit on the boundary.
        EXPECT_EQ(result.score, score);
        EXPECT_EQ(result.verdict, c.verdict) << "threshold " << c.threshold;
    }
}

// The networks call gray faces fakes: a gray picture is refused, in one channel or in three
// equal ones, and with a trace of colour that leaves the face gray: one pixel's blue off by
// one, a coloured border, a small coloured mark on the face.
TEST_F(Liveness2DV2, GrayPicturesAreRefused) {
    const cv::Mat gray = cv::imread(image_test::sharedPath("data/orl-faces/s1/1.pgm"), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(gray.empty());
    cv::Mat colour;
    cv::cvtColor(gray, colour, cv::COLOR_GRAY2BGR);
    const auto capturer = tree_.open("capturer_manual_mesh.yml");
    const murn::vultex::RawImageArgs raw{gray.data, gray.cols, gray.rows, 0, false, -1, -1, -1, -1};
    // This capture supplies the landmarks and the face rectangle for the samples made below.
    const std::unique_ptr<RawSample> gray_sample(capturer->manualCapture(raw, 26.69f, 51.06f, 61.55f, 50.13f));
    // Builds a sample from altered pixels with the landmarks and rectangle of the gray capture, so
    // the cases differ in their pixels and not in where the face is found.
    const auto sampleOf = [&](const cv::Mat& image) {
        bool low_size = false;
        const RawSample sample = RawSample::create(imaget::fromMat(image, false, true), gray_sample->keypoints(),
                                                   gray_sample->rrect(), 0, 0, low_size, {}, 0, 0, 0, 1, 1);
        EXPECT_FALSE(low_size);
        return sample;
    };
    const auto estimator = tree_.liveness2D("liveness_2d_estimator_v2.xml");
    const EngineError refused{murn::vultex::kGrayPictureCode,
                              "Assertion 'colour' failed (the 2D liveness estimator judges colour pictures: this "
                              "picture is gray (its three channels are equal) ), error code: 0x6a7e3c21."};
    EXPECT_EQ(errorOf([&] { estimator->estimateLiveness(*gray_sample); }), refused);
    // The changes work in place on a BGR picture. Flipping the lowest bit with ^= 1 moves a value
    // by exactly one and cannot wrap: 0 becomes 1 and 255 becomes 254.
    const struct {
        const char* what;
        std::function<void(cv::Mat&)> change;
    } traces[] = {
        {"three equal channels", [](cv::Mat&) {}},
        {"one pixel's blue off by one", [](cv::Mat& bgr) { bgr.at<cv::Vec3b>(60, 46)[0] ^= 1; }},
        {"a red border 2 pixels wide",
         [](cv::Mat& bgr) { cv::rectangle(bgr, cv::Rect({0, 0}, bgr.size()), cv::Scalar(0, 0, 255), 2); }},
        {"a blue mark of 16 x 12 on the face",
         [](cv::Mat& bgr) { cv::rectangle(bgr, cv::Rect(30, 40, 16, 12), cv::Scalar(255, 0, 0), cv::FILLED); }},
    };
    for (const auto& trace : traces) {
        // A fresh clone for each case, as the change would otherwise carry over into the next one.
        cv::Mat traced = colour.clone();
        trace.change(traced);
        EXPECT_EQ(errorOf([&] { estimator->estimateLiveness(sampleOf(traced)); }), refused) << trace.what;
    }
    // A face in colour: the gray face with a skin's tint is judged.
    cv::Mat tinted;
    cv::cvtColor(gray, tinted, cv::COLOR_GRAY2BGR);
    // Blue is cut to 0.8 and green to 0.9 while red stays, so a gray of 200 becomes (160, 180,
    // 200) and the channels differ over the whole face.
    tinted.forEach<cv::Vec3b>([](cv::Vec3b& v, const int*) {
        v = {cv::saturate_cast<uchar>(v[0] * 0.8), cv::saturate_cast<uchar>(v[1] * 0.9), v[2]};
    });
    // A score above zero shows that the picture was judged; the verdict on a tinted photo is left
    // open.
    EXPECT_GT(estimator->estimateLiveness(sampleOf(tinted)).score, 0.0f);
}

// The body lacks both liveness_2d_impl and the threshold, and each case adds lines to it. The
// second case names the variant but gives no threshold, and fails the check that it is above 0.
TEST_F(Liveness2DV2, ConfigurationChecks) {
    const std::string body =
        "liveness_2d_impl_name: the_two\nliveness_2d_data: share/vultex/models/liveness_2d_v2.bin\n";
    const struct {
        std::string extra;
        EngineError error;
    } cases[] = {
        {"liveness_2d_score_threshold: 0.5\n",
         {0x1b14c57c, "Assertion '!liveness_2d_impl.empty()' failed (error creating Liveness2DEstimator: wrong value "
                      "for `liveness_2d_impl`. It must be non-empty. Check config ), error code: 0x1b14c57c."}},
        {"liveness_2d_impl: liveness_2d_v2\n",
         {0xdebc0dcb, "Assertion '_score_threshold > 0' failed (error creating Liveness2DEstimator: wrong value for "
                      "`liveness_2d_score_threshold`. It must be greater than 0. Check config ), error code: "
                      "0xdebc0dcb."}},
        {"liveness_2d_impl: liveness_2d_v2\nliveness_2d_score_threshold: 1.0\n", {0xc4953597, ""}},
        {"liveness_2d_impl: eyes_openness_v2\nliveness_2d_score_threshold: 0.5\n",
         {0x6cd229d5, "Assertion failed, error code: 0x6cd229d5."}},
        {"liveness_2d_impl: liveness_2d_v2\nliveness_2d_score_threshold: 0.5\nliveness_2d_num_threads: -1\n",
         {0x4e38771c, ""}},
    };
    for (const auto& c : cases) {
        // The file is rewritten under one name for each case, so it has to be written before the
        // estimator is created from it.
        tree_.write("case.yml", body + c.extra);
        EXPECT_EQ(errorOf([&] { tree_.liveness2D("case.yml"); }), c.error) << c.extra;
    }
    // The expected message shows how a relative data path is resolved: it is appended to
    // conf/vultex/../../, which leads back to the root of the tree.
    tree_.write("missing.yml", "liveness_2d_impl_name: the_two\nliveness_2d_data: share/none.bin\n"
                               "liveness_2d_impl: liveness_2d_v2\nliveness_2d_score_threshold: 0.5\n");
    const EngineError missing = errorOf([&] { tree_.liveness2D("missing.yml"); });
    EXPECT_EQ(missing.code, 0xb3a7a853u);
    EXPECT_NE(missing.message.find("An error occurred while opening the file: " + tree_.path().string() +
                                   "/conf/vultex/../../share/none.bin. System error description: No such file or "
                                   "directory. \"\") Error code: 0xb3a7a853."),
              std::string::npos)
        << missing.message;
}

// liveness_2d_num_threads wins over every num_threads, with a warning.
TEST_F(Liveness2DV2, DeprecatedThreadCountWinsWithAWarning) {
    // The file sets both fields, the deprecated one to 0 and num_threads to 2, and each half of
    // the test overrides one of them.
    tree_.write("threads.yml", "liveness_2d_impl_name: the_two\nliveness_2d_data: share/vultex/models/liveness_2d_v2.bin\n"
                               "liveness_2d_impl: liveness_2d_v2\nliveness_2d_score_threshold: 0.5\n"
                               "liveness_2d_num_threads: 0\nnum_threads: 2\n");
    testing::internal::CaptureStdout();
    // num_threads is a valid 2 here, so a refusal of the thread count can only come from the -2 in
    // the deprecated field. The code is the one that a count of -1 gives in ConfigurationChecks.
    EXPECT_EQ(errorOf([&] { tree_.liveness2D("threads.yml", {"liveness_2d_num_threads"}, {-2}); }).code, 0x4e38771cu);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: 'liveness_2d_num_threads' field is deprecated, use 'num_threads' instead\n");
    testing::internal::CaptureStdout();
    // The deprecated field is still in the file with the value 0, yet no warning is printed: 0
    // counts as not set, and num_threads applies.
    EXPECT_NE(tree_.liveness2D("threads.yml", {"num_threads"}, {3}), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
