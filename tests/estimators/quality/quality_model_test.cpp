// The quality models' shared steps: gradations, standardized input, the network runner and
// its load checks, prepare's image check and flare detection on the portrait.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "inference/network/load_network.h"
#include "quality_test_support.h"
#include "support/engine_error.h"

namespace {

using qel::QualityModel;
using qel::QualityModelV1;
using qel::QualityModelV2;
using qel::QualityModelV3;
using vultex_test::EngineError;
using vultex_test::errorOf;
using namespace quality_test;

// The expected grades follow floor(n * x) + 1, held to 1..n. For n = 5, 0.19 gives 0.95 and grade
// 1, 0.2 gives 1.0 and grade 2, and 1.0 would give 6 and is held to 5. Scores of 1e30 are far
// outside the int range, so they have to be limited before any conversion to int. NaN takes the
// worst grade, not the best.
TEST(QualityGradation, ScoresToGradations) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        int n;
        float x;
        int expected;
    } cases[] = {{5, 0.0f, 1},  {5, 0.19f, 1}, {5, 0.2f, 2},     {5, 0.5f, 3},      {5, 0.8f, 5},   {5, 1.0f, 5},
                 {5, 7.0f, 5},  {5, -0.3f, 1}, {5, -1e30f, 1},   {5, 1e30f, 5},     {5, nan, 5},    {100, 0.0f, 1},
                 {100, 0.5f, 51}, {100, 0.999f, 100}, {100, 1.0f, 100}, {100, -2.0f, 1}};
    for (const Case& c : cases) EXPECT_EQ(QualityModel::toGradation(c.n, c.x), c.expected) << c.n << " " << c.x;
}

// The mean is taken over the values of all channels, (10 + 20 + 30 + 30 + 40 + 50) / 6 = 30, but
// is subtracted from the first channel only. All three channels are then divided by the one
// deviation.
TEST(QualityStandardize, MeanFromTheFirstChannelOverAllChannelsDeviation) {
    cv::Mat crop(1, 2, CV_8UC3);
    crop.at<cv::Vec3b>(0, 0) = {10, 20, 30};
    crop.at<cv::Vec3b>(0, 1) = {30, 40, 50};
    // mean 30; squares 400, 100, 0, 0, 100, 400: deviation sqrt(1000 / 6).
    const float deviation = std::sqrt(1000.0f / 6);
    EXPECT_EQ(QualityModel::meanIntensity(crop), 30.0f);
    // The mean is passed in, and the squares are divided by the 6 values, not by 5.
    EXPECT_FLOAT_EQ(QualityModel::intensityDeviation(crop, 30.0f), deviation);
    const cv::Mat input = QualityModel::standardize(crop);
    ASSERT_EQ(input.type(), CV_32FC3);
    const cv::Vec3f first = input.at<cv::Vec3f>(0, 0);
    EXPECT_FLOAT_EQ(first[0], (10 - 30) / deviation);
    // Still 20 and not 20 - 30: the second and third channels keep their offset. Subtracting the
    // mean from all channels would change what the networks receive.
    EXPECT_FLOAT_EQ(first[1], 20 / deviation);
    EXPECT_FLOAT_EQ(first[2], 30 / deviation);
    // A crop of one colour has no deviation: a zero input, not a division by zero.
    const cv::Mat flat = QualityModel::standardize(cv::Mat(4, 4, CV_8UC3, cv::Scalar(9, 9, 9)));
    // countNonZero takes one channel only, so the three channels are laid out as one.
    EXPECT_EQ(cv::countNonZero(flat.reshape(1)), 0);
    // Fails on NaN or infinity, which a division by a zero deviation would leave.
    EXPECT_TRUE(cv::checkRange(flat));
}

TEST(QualityHelpers, DistinctValuesAndValueSum) {
    const cv::Mat m = (cv::Mat_<float>(2, 3) << 3, 1, 3, 2, 1, 0);
    // Unsorted, the values come in the order of their first appearance, row by row.
    EXPECT_EQ(QualityModel::distinctValues(m, false), (std::vector<float>{3, 1, 2, 0}));
    EXPECT_EQ(QualityModel::distinctValues(m, true), (std::vector<float>{0, 1, 2, 3}));
    EXPECT_EQ(errorOf([] { QualityModel::distinctValues(cv::Mat(2, 2, CV_32FC3), true); }),
              (EngineError{0xf15ce51a, "Assertion failed (This method works only with 1-channel Mat), error code: 0xf15ce51a."}));
    cv::Mat img(2, 2, CV_8UC3, cv::Scalar(10, 200, 40));
    // Four pixels times 200, the brightest channel here; adding up all channels would give 4 * 250
    // = 1000.
    EXPECT_EQ(QualityModel::valueSum(img), 800.0);
}

// The runner takes the network as an argument, so a network loaded on its own can be passed. Size,
// type and continuity of the input each have their own error code.
TEST(QualityNetworks, RunnerChecksItsInput) {
    auto model = v2(0.25f);
    const cv::Ptr<qel::cnn::Module> net = qel::cnn::loadNetwork(writeNetwork("n", 200, 200, 0.25f), kSettings);
    // The network's output is constant, so the result is 0.25 whatever the input holds.
    EXPECT_FLOAT_EQ(model->runNetwork(net, cv::Mat(200, 200, CV_32FC3, cv::Scalar(1, 2, 3))), 0.25f);
    // A 200-column view of this matrix has the right size and type, but its rows are 300 pixels
    // apart in memory, so only the continuity check can refuse it.
    const cv::Mat wide(200, 300, CV_32FC3, cv::Scalar::all(0));
    struct Case {
        cv::Mat input;
        EngineError error;
    } cases[] = {
        {cv::Mat(100, 200, CV_32FC3),
         {0x3f024ca6, "Assertion 'img.rows == model->input_size().rows && img.cols == model->input_size().cols' failed, error code: 0x3f024ca6."}},
        {cv::Mat(200, 200, CV_8UC3), {0x299b0c58, "Assertion 'img.type() == CV_32FC3' failed, error code: 0x299b0c58."}},
        {cv::Mat(200, 200, CV_32FC1), {0x299b0c58, ""}},
        {wide.colRange(0, 200), {0x7df2ffbb, "Assertion 'img.isContinuous()' failed, error code: 0x7df2ffbb."}},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf([&] { model->runNetwork(net, c.input); }), c.error);

    QualityModelV1 v1(writeNetwork("noise", 200, 200, 0), writeNetwork("light", 200, 200, 0), kSettings);
    // V1 compares with its own input_size and words the message differently, under the same code.
    EXPECT_EQ(errorOf([&] { v1.runNetwork(net, cv::Mat(112, 112, CV_32FC3)); }),
              (EngineError{0x3f024ca6, "Assertion 'img.rows == input_size && img.cols == input_size' failed, error code: 0x3f024ca6."}));
}

// Each case spoils one argument of an otherwise accepted model, and the code tells which check
// refused it: noise network, lighting network, watermark network, gradations or file.
TEST(QualityNetworks, LoadRefusesNetworksOfAnotherInput) {
    // These three have the accepted inputs: 200x200 for V1 and V2, 112x112 for V3's noise and
    // 90x68 for its watermark.
    const std::string n200 = writeNetwork("n200", 200, 200, 0), n112 = writeNetwork("n112", 112, 112, 0),
                      w = writeNetwork("w", 90, 68, 0);
    // The one-channel network needs just one weight. The turned 68x90 network would pass if rows
    // and columns were mixed up.
    const std::string n300 = writeNetwork("n300", 300, 300, 0), gray200 = writeNetwork("g200", 200, 200, 0, {0}, 1),
                      w_turned = writeNetwork("wt", 68, 90, 0);
    struct Case {
        const char* what;
        // Kept as a function so that the constructor runs inside errorOf and its error is caught
        // there.
        std::function<void()> build;
        std::uint32_t code;
    } cases[] = {
        {"V1 noise 3x300x300", [&] { QualityModelV1(n300, n200, kSettings); }, 0x5b1e7c20},
        {"V1 lighting 1x200x200", [&] { QualityModelV1(n200, gray200, kSettings); }, 0x6c2f8d31},
        {"V2 noise 3x112x112", [&] { QualityModelV2(n112, "", 5, kSettings); }, 0x5b1e7c20},
        {"V2 noise 1x200x200", [&] { QualityModelV2(gray200, "", 5, kSettings); }, 0x5b1e7c20},
        {"V3 noise 3x200x200", [&] { QualityModelV3(n200, w, 5, kSettings); }, 0x5b1e7c20},
        {"V3 watermark 3x68x90", [&] { QualityModelV3(n112, w_turned, 5, kSettings); }, 0x7d3a9e42},
        {"V2 no gradations", [&] { QualityModelV2(n200, "", 0, kSettings); }, 0x8e4baf53},
        {"V3 negative gradations", [&] { QualityModelV3(n112, w, -3, kSettings); }, 0x8e4baf53},
        {"V2 missing file", [&] { QualityModelV2(n200 + ".missing", "", 5, kSettings); }, 0x23192bcf},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.build), (EngineError{c.code, ""})) << c.what;
    // The unspoiled arguments load, so the refusals above come from the changed one. Zero
    // gradations are refused by the models although the factory accepts 0 in a configuration, so
    // the factory has to replace it first.
    EXPECT_NO_THROW(QualityModelV1(n200, n200, kSettings));
    EXPECT_NO_THROW(QualityModelV3(n112, w, 5, kSettings));
}

TEST(QualityPrepare, ImageTypes) {
    auto model = v2();
    const Face face = portrait();
    // Wrong in turn by four channels, by 16-bit depth and by two channels. One 8-bit channel is
    // the exception tested below.
    for (const int type : {CV_8UC4, CV_16UC1, CV_8UC2}) {
        const cv::Mat image(face.bgr.size(), type, cv::Scalar::all(0));
        EXPECT_EQ(errorOf([&] { model->prepare(image, portraitLandmarks()); }),
                  (EngineError{0xb84a9997, "Assertion 'rgb_img.type() == CV_8UC3' failed, error code: 0xb84a9997."}))
            << type;
    }
    // A gray image is taken as its three-channel copy.
    cv::Mat gray, gray3;
    cv::cvtColor(face.bgr, gray, cv::COLOR_BGR2GRAY);
    cv::cvtColor(gray, gray3, cv::COLOR_GRAY2BGR);
    model->prepare(gray, portraitLandmarks());
    // Cloned because the next prepare may write into the same buffer, and the crop would then be
    // compared with itself.
    const cv::Mat from_gray = model->_crop.clone();
    model->prepare(gray3, portraitLandmarks());
    EXPECT_EQ(cv::norm(from_gray, model->_crop, cv::NORM_INF), 0.0);
    EXPECT_EQ(model->_crop.size(), cv::Size(200, 200));
    // cv::Size is width by height: the reduced crop has 120 columns and 160 rows.
    EXPECT_EQ(model->cropped_image_reduced.size(), cv::Size(120, 160));
    EXPECT_EQ(model->_crop_transform.size(), cv::Size(3, 3));
    // The transform takes the eyes into the crop's upper half, level.
    const cv::Matx33d m = model->_crop_transform;
    const cv::Vec3d l = m * cv::Vec3d(face.left.x, face.left.y, 1), r = m * cv::Vec3d(face.right.x, face.right.y, 1);
    // Level to within 6 pixels, with the left eye still on the left and above row 100, the middle
    // of the 200-pixel crop.
    EXPECT_NEAR(l[1], r[1], 6);
    EXPECT_LT(l[0], r[0]);
    EXPECT_LT(l[1], 100);
}

// The portrait with white discs drawn on its left cheek.
template <class Model>
cv::Point2d cropToImage(const Model& model, cv::Point2d crop_point) {
    // _crop_transform leads from the image to the crop, so its inverse leads back. prepare has to
    // have run on the model. Dividing by the third coordinate turns the homogeneous result into
    // pixels.
    const cv::Vec3d p = cv::Matx33d(model._crop_transform).inv() * cv::Vec3d(crop_point.x, crop_point.y, 1);
    return {p[0] / p[2], p[1] / p[2]};
}

// A V2 model already prepared on the portrait, so that a test can paint over its reduced crop and
// call detectFlare directly.
struct FlareScene {
    std::unique_ptr<Probe<QualityModelV2>> model = v2();
    FlareScene() { model->prepare(portrait().bgr, portraitLandmarks()); }
};

TEST(QualityFlare, WhiteDiscsOnTheCheekMappedBackToTheImage) {
    Probe<QualityModelV1> v1(writeNetwork("noise", 200, 200, 0), writeNetwork("light", 200, 200, 0), kSettings);
    auto v2_model = v2();
    v2_model->prepare(portrait().bgr, portraitLandmarks());
    const cv::Point2d cheek = cropToImage(*v2_model, {72, 125});
    // The radius is in pixels of the photo. A disc of radius 8 is found as one region, one of
    // radius 3 is too small to count.
    struct Case {
        int radius;
        std::size_t regions;
    } cases[] = {{8, 1}, {3, 0}};
    for (const Case& c : cases) {
        cv::Mat photo = portrait().bgr;
        cv::circle(photo, cv::Point(cvRound(cheek.x), cvRound(cheek.y)), c.radius, cv::Scalar::all(255), -1, cv::LINE_AA);
        for (QualityModel* model : std::initializer_list<QualityModel*>{v2_model.get(), &v1}) {
            // The portrait's landmarks are used again, so the disc cannot shift the crop.
            model->prepare(photo, portraitLandmarks());
            QualityModel::Regions regions;
            const float share = model->detectFlare(regions);
            ASSERT_EQ(regions.size(), c.regions) << c.radius;
            if (c.regions == 0) continue;
            EXPECT_GT(share, 0.0f);
            // The zeroth moment is the area and the first moments divided by it give the centroid.
            // Its closeness to the disc's centre shows that regions come back in image
            // coordinates, not in those of the crop.
            const cv::Moments moments = cv::moments(regions[0]);
            const cv::Point2d centre(moments.m10 / moments.m00, moments.m01 / moments.m00);
            EXPECT_LT(cv::norm(centre - cv::Point2d(cvRound(cheek.x), cvRound(cheek.y))), 2.0) << centre << " " << cheek;
        }
    }
    QualityModel::Regions none;
    // The portrait without a disc has no region, so the ones found above are due to the disc.
    v2_model->prepare(portrait().bgr, portraitLandmarks());
    v2_model->detectFlare(none);
    EXPECT_TRUE(none.empty());
}

TEST(QualityFlare, BrightnessLimitsAndGrayLikeThreshold) {
    FlareScene scene;
    // A reference into the model, so painting on it changes what detectFlare reads. Another
    // prepare would put the portrait back.
    cv::Mat& region = scene.model->cropped_image_reduced;
    QualityModel::Regions regions;
    // Blue at 255 everywhere is dark in gray (29): nothing, whatever the channels hold.
    region.setTo(cv::Scalar(255, 0, 0));
    EXPECT_EQ(scene.model->detectFlare(regions), 0.0f);
    EXPECT_TRUE(regions.empty());
    // Gray at most 170 (166 here) with a brighter channel (175): nothing either.
    region.setTo(cv::Scalar(175, 165, 165));
    EXPECT_EQ(scene.model->detectFlare(regions), 0.0f);

    // Gray-like: plateaus at 250 and 235 (0.94 of the brightest); only the first passes the
    // factor 0.97. With one pixel tinted the factor is 0.9 and both count in the share, but the
    // 235 plateau is too dim (not above 235) to be a region.
    double areas[2] = {};
    for (const bool tinted : {false, true}) {
        region.setTo(cv::Scalar::all(60));
        cv::rectangle(region, cv::Rect(30, 40, 20, 20), cv::Scalar::all(250), -1);
        cv::rectangle(region, cv::Rect(70, 100, 20, 20), cv::Scalar::all(235), -1);
        // One unequal channel in one pixel is enough to end the gray-like case. The limit then
        // falls from 0.97 * 250 = 242.5 to 0.9 * 250 = 225, and 235 lies between the two.
        if (tinted) region.at<cv::Vec3b>(80, 60) = {60, 61, 60};
        regions.clear();
        // The share is relative to the reduced crop, so multiplying by its 120 * 160 pixels gives
        // an area.
        areas[tinted] = scene.model->detectFlare(regions) * 120.0 * 160.0;
        EXPECT_EQ(regions.size(), 1u) << tinted;
    }
    EXPECT_GT(areas[0], 100);
    EXPECT_LE(areas[0], 400);
    // Each plateau has at most 400 pixels. Counting both nearly doubles the area, and 1.8 leaves
    // some room at the edges.
    EXPECT_GT(areas[1], 1.8 * areas[0]);

}

}  // namespace
