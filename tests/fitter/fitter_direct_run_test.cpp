// The mesh and iris fits against their networks run directly on crops the test cuts itself,
// and the installed model files against test-built ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "inference/network/load_network.h"
#include "face_geometry/aligned_crop.h"
#include "fitter/cnn_fitter.h"
#include "fitter/fitter_models.h"
#include "fitter/iris_fitter.h"
#include "fitter/photo_marks.h"
#include "image/image_builders.h"
#include "models/fitter_hashes.h"
#include "models/model_keys.h"
#include "models/models_directory.h"

using namespace qel::fitter;
using namespace fitter_test;

namespace {


// Runs the network once and returns its whole output as a flat list. The pixels are read through
// one pointer, so the rows must lie without gaps, as they do in the fresh outputs of warpAffine
// and resize. A scale of 2 / 255 maps byte 0 to -1 and byte 255 to 1.
std::vector<float> runNetwork(const std::string& plain_network, const cv::Mat& rgb_square, float scale) {
    std::istringstream bytes(plain_network);
    const cv::Ptr<qel::cnn::Module> network = qel::cnn::loadNetwork(bytes, {});
    qel::cnn::Tensor input, output;
    input.resize(network->input_size());
    const std::uint8_t* pixels = rgb_square.ptr<std::uint8_t>();
    for (std::uint64_t i = 0; i < input.size().total(); ++i) input.data()[i] = pixels[i] * scale - 1.f;
    network->forward(input, output);
    return {output.data(), output.data() + output.size().total()};
}

// GoogleTest builds a new fixture for each test, so the tests do not share a model folder.
class FitterDirectRun : public ::testing::Test {
protected:
    ModelFolder folder;
    const cv::Mat portrait = loadPhoto("portrait.jpg");
    const ImagePtr image = imaget::fromMat(portrait, false, true);
};

TEST_F(FitterDirectRun, MeshPointsAreTheNetworkOutputsOnTheCrop) {
    const std::string network = meshNetwork();
    CNNFitter fitter(1, folder.install(1, network, "mesh.bin"), false, false);
    const cv::Rect& box = kPortraitFace.box;
    const auto shape = fitter.fit(image, box, {}, 0.f).dynamicCast<CNNFitterBase::Shape>();

    // The crop of a face without key points: 1.5 times the larger side, 0.85 as wide, raised
    // by a tenth of the side.
    const float side = std::max(box.width, box.height), q = 1.5f * side / 192;
    const cv::Point2f centre(box.x + box.width / 2.f, box.y + box.height / 2.f - 0.1f * side);
    // Maps crop pixels to photo pixels, with q photo pixels per crop row: a side of 256 gives 1.5
    // * 256 / 192 = 2. The centre of 192 pixels numbered from 0 is 95.5, hence the offsets.
    const cv::Matx23f map(0.85f * q, 0, centre.x - 95.5f * 0.85f * q, 0, q, centre.y - 95.5f * q);
    cv::Mat rgb, crop;
    cv::cvtColor(portrait, rgb, cv::COLOR_BGR2RGB);
    // WARP_INVERSE_MAP makes OpenCV take the map as leading from crop to photo; without it the map
    // would be inverted first.
    cv::warpAffine(rgb, crop, map, {192, 192}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    const std::vector<float> out = runNetwork(network, crop, 2.f / 255);

    // Takes the fitted points back into the crop, where they can be compared with the raw outputs.
    cv::Matx23f back;
    cv::invertAffineTransform(map, back);
    const std::vector<cv::Point3f> points = shape->getPoints3d();
    for (int i = 0; i < 468; ++i) {
        const cv::Point2f raw = back * cv::Vec3f(points[i].x, points[i].y, 1);
        ASSERT_LT(cv::norm(raw - cv::Point2f(out[3 * i], out[3 * i + 1])), 1e-3) << i;
        // Depth is not touched by the crop's map, so it must equal the output exactly, while x and
        // y carry rounding from the way there and back.
        ASSERT_EQ(points[i].z, out[3 * i + 2]) << i;
    }
    // The 468 points take 468 * 3 = 1404 values, so the next one is the score before the logistic
    // function; a raw 0 would give 0.5.
    EXPECT_FLOAT_EQ(shape->score, 1 / (1 + std::exp(-out[1404])));
}

TEST_F(FitterDirectRun, IrisPointsAreTheNetworkOutputsOnTheEyeSquares) {
    const std::string network = irisNetwork();
    IrisFitter fitter(2, folder.install(2, network, "iris.bin"), qel::cnn::RuntimeSettings(), false);
    // Only entries 7, 10, 14, 17 and 19 get places of their own; the others share one point.
    std::vector<cv::Point2f> fda(21, {340, 250});
    fda[7] = kPortraitFace.left_pupil;
    fda[10] = kPortraitFace.right_pupil;
    fda[14] = {340, 230};
    fda[17] = {300, 280};
    fda[19] = {380, 280};
    const QelKeyPoints keypoints = QelKeyPoints::fromFdaPoints(fda, std::vector<float>(21, 1.f));
    const std::vector<cv::Point2f> points = fitter.fit(image, cv::RotatedRect(), keypoints, 0.f)->getPoints();
    // The face crop enlarges this face, so smoothing changes nothing: the fitter that cuts
    // the whole crop gives the same points as the one that cuts the eye squares alone.
    IrisFitter smoothing(2, folder.path("iris.bin"), qel::cnn::RuntimeSettings(), true);
    EXPECT_EQ(smoothing.fit(image, cv::RotatedRect(), keypoints, 0.f)->getPoints(), points);

    // The face crop and the eye squares as the fitter cuts them.
    cv::Mat rgb, map;
    cv::cvtColor(portrait, rgb, cv::COLOR_BGR2RGB);
    const cv::Mat face = qel::crop_by_fda::alignedCrop(rgb, keypoints, 300, qel::crop_by_fda::FACE_CROP_INSIGHTFACE,
                                                       map, true, false);
    // The fitter returns 20 points per eye, so the second eye starts at point 20.
    for (const auto& [block, eye] : {std::pair{0, fda[7]}, std::pair{20, fda[10]}}) {
        // Despite its name, this matrix leads from the face crop to the photo, so its inverse
        // carries the pupil into the crop.
        cv::Matx33d to_face(map.at<double>(0, 0), map.at<double>(0, 1), map.at<double>(0, 2), map.at<double>(1, 0),
                            map.at<double>(1, 1), map.at<double>(1, 2), 0, 0, 1);
        const cv::Vec3d p = to_face.inv() * cv::Vec3d(eye.x, eye.y, 1);
        // The largest square around the pupil that stays inside the 300-pixel crop, but at most
        // 135: a pupil 50 pixels from the nearest edge gives 100, and one 80 pixels away gives 135
        // instead of 160.
        const float side = std::min(2.f * float(std::min({p[0], p[1], 299 - p[0], 299 - p[1]})), 135.f);
        const int x0 = int(p[0] - side / 2), y0 = int(p[1] - side / 2);
        cv::Mat square;
        cv::resize(face(cv::Rect(x0, y0, int(side), int(side))), square, {64, 64}, 0, 0, cv::INTER_LINEAR);
        const std::vector<float> out = runNetwork(network, square, 1.f / 127.5f);
        // The two leading values are lengths that the indexes below rely on: the iris values start
        // at 2 + 211 = 213, and the 15 of them make five points of three values.
        ASSERT_EQ(out[0], 211.f);
        ASSERT_EQ(out[1], 15.f);
        // Image point -> eye-square point.
        const float s = 64 / side;
        const cv::Matx33d to_square = cv::Matx33d(s, 0, -s * x0, 0, s, -s * y0, 0, 0, 1) * to_face.inv();
        // The block is copied into a capture of its own because, before C++20, a lambda cannot
        // capture a structured binding.
        const auto raw = [&, first = block](int position) {
            const cv::Vec3d r = to_square * cv::Vec3d(points[first + position].x, points[first + position].y, 1);
            return cv::Point2f(float(r[0]), float(r[1]));
        };
        for (int k = 0; k < 5; ++k)
            EXPECT_LT(cv::norm(raw(k) - cv::Point2f(out[213 + 3 * k], out[214 + 3 * k])), 1e-3) << block << " iris " << k;
        // After the five iris points come points from the first list of outputs. Two are checked:
        // position 5 is that list's point 0, and position 19 is its point 9, hence the offset of 3
        // * 9 = 27.
        EXPECT_LT(cv::norm(raw(5) - cv::Point2f(out[2], out[3])), 1e-3) << block;
        EXPECT_LT(cv::norm(raw(19) - cv::Point2f(out[2 + 27], out[3 + 27])), 1e-3) << block;
    }
}

TEST(InstalledFitterModels, FitLikeTestBuiltOnes) {
    const std::string installed = qel::models::modelsDirectory();
    // Without installed models there is nothing to compare, so the test is skipped rather than
    // failed.
    if (!std::filesystem::exists(installed + "/fitter_mesh.bin")) GTEST_SKIP() << "no model set in " << installed;
    const cv::Mat portrait = loadPhoto("portrait.jpg");
    const ImagePtr image = imaget::fromMat(portrait, false, true);
    // The mesh fit has to run first, because its rectangle and key points are the input of the
    // iris fit; a difference in the mesh can therefore show up in both results.
    const auto fitPair = [&](CNNFitter& mesh, IrisFitter& iris) {
        const auto shape = mesh.fit(image, kPortraitFace.box, {}, 0.f);
        return std::make_pair(shape->getPoints3d(), iris.fit(image, shape->getRect(), shape->getKeyPoints(), 0.f)->getPoints3d());
    };
    CNNFitter installed_mesh(1, installed + "/fitter_mesh.bin", false, false);
    IrisFitter installed_iris(2, installed + "/fitter_iris.bin", qel::cnn::RuntimeSettings(), false);
    const auto from_installed = fitPair(installed_mesh, installed_iris);

    ModelFolder folder;
    CNNFitter mesh(1, folder.install(1, meshNetwork(), "mesh.bin"), false, false);
    IrisFitter iris(2, folder.install(2, irisNetwork(), "iris.bin"), qel::cnn::RuntimeSettings(), false);
    const auto from_test = fitPair(mesh, iris);
    EXPECT_EQ(from_installed.first, from_test.first);
    EXPECT_EQ(from_installed.second, from_test.second);
}

}  // namespace
