// The FDA file of the build tree's set: its network equals the public mesh model run on the
// crop doubled by OpenCV's bilinear resize, read through the FDA layout, and its check value
// is pinned (also in the set's fitter_hashes, and as part 0 of the recognizers that read it in
// recognizer_hashes).
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "inference/network/load_network.h"
#include "model_set/fda_directions.h"
#include "model_set/fda_file.h"
#include "model_set/model_set.h"
#include "models/fitter_hashes.h"
#include "models/recognizer_hashes.h"
#include "tools/model_set/model_set_test_support.h"

namespace {

using namespace model_set_test;
using qel::tools::model_set::kFdaMeshPoints;

// The loaded network and both hash tables are compared with this one number, so a new FDA file
// means changing all of them together.
constexpr std::int32_t kFdaCheckValue = 0x0a115d1e;

// The mesh is a flat list of x, y, z triples, so point 2 starts at element 6. Indices 468 and 469
// stand for no mesh point but for the mean of four points of one eye; those are all below 468, so
// the recursion ends after one step.
cv::Point2d meshPoint(const std::vector<float>& mesh, int index) {
    if (index >= 468) {
        const int eye[2][4] = {{160, 158, 144, 153}, {385, 387, 380, 373}};
        cv::Point2d sum;
        for (const int i : eye[index - 468]) sum += meshPoint(mesh, i);
        return sum / 4;
    }
    return {mesh[3 * index], mesh[3 * index + 1]};
}

cv::Vec3d meshAxes(const std::vector<float>& mesh, int index) {  // (x, depth, up)
    // Image y grows downwards, so it is negated to point up.
    return {mesh[3 * index], mesh[3 * index + 2], -mesh[3 * index + 1]};
}

TEST(ModelSetFdaFile, MeshModelOnTheDoubledCropInTheFdaLayout) {
    KeyedFile file("fitter_fda.bin", "fitter-0");
    const cv::Ptr<qel::cnn::Module> network = qel::cnn::loadNetwork(file.stream, {});
    // Loading must use up the whole stream; leftover bytes would mean that the file and the reader
    // disagree on the format.
    EXPECT_EQ(file.stream.remainingBytes(), 0u);
    EXPECT_EQ(network->hash(), kFdaCheckValue);
    EXPECT_EQ(qel::models::findFitterHash(0), kFdaCheckValue);
    ASSERT_EQ(network->input_size(), (qel::cnn::Size{1, 96, 96}));
    ASSERT_EQ(network->output_size(), (qel::cnn::Size{70, 1, 1}));

    const cv::Mat photo = cv::imread(photoPath("portrait.jpg"), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(photo.empty());
    cv::Mat crop;
    cv::resize(photo(cv::Rect(184, 52, 320, 320)), crop, {96, 96}, 0, 0, cv::INTER_AREA);
    crop.convertTo(crop, CV_32F, 1 / 255.0);
    qel::cnn::Tensor input;
    input.resize({1, 96, 96});
    std::copy(crop.ptr<float>(), crop.ptr<float>() + 96 * 96, input.data());
    const std::vector<float> fda = run(*network, input);

    cv::Mat doubled, rgb;
    cv::resize(crop, doubled, {192, 192}, 0, 0, cv::INTER_LINEAR);
    // The crop holds 0 to 1 and the mesh model is fed -1 to 1, so 0.75 becomes 0.5. The gray is
    // repeated in three channels.
    cv::cvtColor(doubled * 2 - 1, rgb, cv::COLOR_GRAY2RGB);
    const std::vector<float> mesh = directRun("face_landmark.tflite", rgb);
    // 468 points of three coordinates make 1404 values; the last one, index 1404, is the face
    // score used at the end.
    ASSERT_EQ(mesh.size(), 1405u);
    for (int p = 0; p < 21; ++p) {
        const auto [first, second] = kFdaMeshPoints[static_cast<std::size_t>(p)];
        // A negative second index means that the FDA point is a single mesh point; otherwise it is
        // the midpoint of two.
        const cv::Point2d u = second < 0 ? meshPoint(mesh, first) : (meshPoint(mesh, first) + meshPoint(mesh, second)) / 2;
        // This maps the doubled crop back to the 96-pixel one with pixel centres aligned: (u +
        // 0.5) / 2 - 0.5 = 0.5 u - 0.25, so 100 becomes 49.75.
        EXPECT_NEAR(fda[2 * p], 0.5 * u.x - 0.25, 0.02) << p;
        EXPECT_NEAR(fda[2 * p + 1], 0.5 * u.y - 0.25, 0.02) << p;
        // The 70 outputs are 42 point coordinates, two directions of three values from 42, one
        // constant 3 per point from 48, and the visibility at 69.
        EXPECT_FLOAT_EQ(fda[48 + p], 3.f);
    }
    // Forehead - chin, cheek - cheek, nose tip - the cheeks' midpoint.
    const cv::Vec3d d[3] = {meshAxes(mesh, 10) - meshAxes(mesh, 152), meshAxes(mesh, 454) - meshAxes(mesh, 234),
                            meshAxes(mesh, 1) - 0.5 * (meshAxes(mesh, 454) + meshAxes(mesh, 234))};
    const double* coefficients[] = {qel::tools::model_set::kFdaTopCoefficients,
                                    qel::tools::model_set::kFdaFrontCoefficients};
    for (int k = 0; k < 2; ++k) {
        const cv::Vec3d expected = coefficients[k][0] * d[0] + coefficients[k][1] * d[1] + coefficients[k][2] * d[2];
        // The directions are not normalised, so the tolerance scales with the expected vector's
        // length.
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(fda[42 + 3 * k + c], expected[c], 2e-3 * cv::norm(expected)) << k << c;
    }
    // The score is shifted so that its sign decides: 25 gives 0, and 30 gives 1.
    EXPECT_NEAR(fda[69], 0.2 * (mesh[1404] - 25), 0.02);
    EXPECT_GT(mesh[1404], 25.f);  // a face: visible
}

TEST(ModelSetFdaFile, RecognizersReadingItHoldItsCheckValueAsPartZero) {
    const auto& names = qel::tools::model_set::fdaFitterRecognizers();
    EXPECT_EQ(names.size(), 21u);
    for (const std::string& name : names) {
        EXPECT_EQ(qel::models::findRecognizerPartHash(name, 0), kFdaCheckValue) << name;
        // A missing part 1 shows that the tables list nothing after the fitter for these
        // recognizers.
        EXPECT_FALSE(qel::models::findRecognizerPartHash(name, 1).has_value()) << name;
    }
}

}  // namespace
