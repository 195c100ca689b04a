/*
 * Runs the fitter end to end with networks that give the same outputs for any image, so the
 * expected results can be worked out by hand. The helpers lay out the raw outputs for the two
 * kinds of fitter, the fixture installs them as network files, and each fit maps the fixed crop
 * points back into the image. Where those points land reveals the crop region the fitter chose.
 * The remaining tests cover refused network sizes, refused input values and the mesh score.
 */
#include "fitter/cnn_fitter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "cnn/labels.h"
#include "fitter/fitter_models.h"
#include "image/image_builders.h"
#include "support/engine_error.h"

using namespace qel::fitter;
using Shape = CNNFitterBase::Shape;
using vultex_test::EngineError;
using vultex_test::errorOf;
namespace nw = qel::tools::network_writer;

namespace {


// FDA outputs of a network that ignores its input: points at `points` (crop pixels), the
// given raw visibility and face values, directions top (0, 0, 1) and front (0, -1, 0).
std::vector<float> fdaOutputs(const std::vector<cv::Point2f>& points, float visibility = 0.f) {
    // Fills all 70 outputs first; the 42 coordinates and 6 direction values then overwrite the
    // front, which leaves the raw visibility in the last 22, 48 to 69: one for each point and one
    // for the face.
    std::vector<float> o(70, visibility);
    for (int i = 0; i < 21; ++i) {
        // Past the end of the list the last point is repeated. The list must not be empty, as
        // size() - 1 would then wrap round to a huge index.
        const cv::Point2f p = points[std::min<std::size_t>(i, points.size() - 1)];
        o[2 * i] = p.x;
        o[2 * i + 1] = p.y;
    }
    const float directions[6] = {0, 0, 1, 0, -1, 0};
    std::copy(directions, directions + 6, o.begin() + 42);
    return o;
}

// Mesh outputs: point i at points[i] (the last one repeated), depth 0, the given score.
std::vector<float> meshOutputs(const std::vector<cv::Point2f>& points, float score) {
    // 1405 is 468 points of three values plus the face flag at index 1404. The fitted shape has
    // 470 points, two more than the network gives.
    std::vector<float> o(1405, 0.f);
    for (int i = 0; i < 468; ++i) {
        const cv::Point2f p = points[std::min<std::size_t>(i, points.size() - 1)];
        o[3 * i] = p.x;
        o[3 * i + 1] = p.y;
    }
    o[1404] = score;
    return o;
}

// Every pick is -1, so the network returns the biases, here the wanted outputs, whatever the crop
// holds.
std::string constantFitterNetwork(int fitter_id, const std::vector<float>& outputs) {
    const std::vector<std::int32_t> input = fitter_id == 0 ? std::vector<std::int32_t>{1, 96, 96}
                                                           : std::vector<std::int32_t>{3, 192, 192};
    return fitter_test::probeNetwork(input, 0, 4, std::vector<int>(outputs.size(), -1), outputs);
}

// The grey level has no effect on the results, since the networks used here ignore their input;
// only the image size is chosen by the tests.
ImagePtr grayImage(int rows, int cols) { return imaget::fromMat(cv::Mat(rows, cols, CV_8UC1, cv::Scalar(90)), false, true); }

class CnnFitterTest : public ::testing::Test {
protected:
    std::unique_ptr<CNNFitter> fitterOf(int fitter_id, const std::string& network) {
        // The counter gives each network its own file name. Fitter networks are shared by id and
        // path, so a reused name could hand a second fitter the first one's network.
        return std::make_unique<CNNFitter>(fitter_id, folder.install(fitter_id, network, "net" + std::to_string(files++)),
                                           false, false);
    }
    fitter_test::ModelFolder folder;
    int files = 0;
};

TEST_F(CnnFitterTest, NetworkSizesMustMatchTheRecord) {
    // The weights are all zero: only the sizes count, because the fitter is refused before it can
    // run.
    const auto linear = [](int in, int out) {
        return nw::ModuleRecord{qel::cnn::labels::linear, {in, 1, 1}, {out, 1, 1}, {in, out},
                                {{{out, in}, std::vector<float>(std::size_t(in) * out)}, {{out}, std::vector<float>(out)}}, {}, {}};
    };
    // A view only rearranges values, so both sizes must hold the same number: {1, 64, 96} becomes
    // 6144 values.
    const auto view = [](std::vector<std::int32_t> in, std::vector<std::int32_t> out) {
        return nw::ModuleRecord{qel::cnn::labels::view, in, out, {}, {}, {}, {}};
    };
    struct Case {
        std::string network;
        EngineError error;
    };
    // Sizes are channels, rows, columns, and id 0 wants {1, 96, 96} in and {70, 1, 1} out. Each
    // case breaks one of these. The two {35, ...} cases still hold 70 values in total, so checking
    // the total alone would let them through.
    const Case cases[] = {
        {fitter_test::networkOf({1, 64, 96}, {70, 1, 1}, {view({1, 64, 96}, {6144, 1, 1}), linear(6144, 70)}),
         {0x98ec165d, "Assertion 'the_cnn.input_size().rows == fitter_params.cnn_input_size' failed, error code: 0x98ec165d."}},
        {fitter_test::networkOf({1, 96, 64}, {70, 1, 1}, {view({1, 96, 64}, {6144, 1, 1}), linear(6144, 70)}),
         {0xc9ae0657, ""}},
        {fitter_test::networkOf({2, 96, 96}, {70, 1, 1}, {view({2, 96, 96}, {18432, 1, 1}), linear(18432, 70)}),
         {0x394d7df1, ""}},
        {fitter_test::networkOf({1, 96, 96}, {35, 2, 1},
                                {view({1, 96, 96}, {9216, 1, 1}), linear(9216, 70), view({70, 1, 1}, {35, 2, 1})}),
         {0xc3f04434, "Assertion 'the_cnn.output_size().rows == 1' failed, error code: 0xc3f04434."}},
        {fitter_test::networkOf({1, 96, 96}, {35, 1, 2},
                                {view({1, 96, 96}, {9216, 1, 1}), linear(9216, 70), view({70, 1, 1}, {35, 1, 2})}),
         {0x9fe6446d, ""}},
        {fitter_test::networkOf({1, 96, 96}, {71, 1, 1}, {view({1, 96, 96}, {9216, 1, 1}), linear(9216, 71)}),
         {0xc62b0b52, ""}},
    };
    // The fitter is built inside the closure because its constructor raises the error.
    for (const Case& c : cases) EXPECT_EQ(errorOf([&] { fitterOf(0, c.network); }), c.error);
}

TEST_F(CnnFitterTest, FdaCropSpansTheRectangleAndTurnsWithIt) {
    // Crop centre, ten pixels along a crop row and ten along a crop column.
    const auto fitter = fitterOf(0, constantFitterNetwork(0, fdaOutputs({{47.5f, 47.5f}, {57.5f, 47.5f}, {47.5f, 57.5f}})));
    // The fitter must report the hash of the network it loaded, so the same network is built again
    // for comparison.
    EXPECT_EQ(fitter->get_cnn_mini_hash(), fitter_test::networkHash(constantFitterNetwork(0, fdaOutputs({{47.5f, 47.5f}, {57.5f, 47.5f}, {47.5f, 57.5f}}))));
    const ImagePtr image = grayImage(300, 400);

    // 140 x 100: two image pixels per crop pixel.
    auto shape = fitter->fit(image, cv::RotatedRect({200, 150}, {140, 100}, 0), 0.f).dynamicCast<Shape>();
    std::vector<cv::Point2f> points = shape->getPoints();
    // 47.5 is the middle of 96 pixels counted from 0, so point 0 lands on the rectangle's centre.
    // The scale is the larger side over 70, 140 / 70 = 2, so ten crop pixels move a point by 20
    // image pixels.
    EXPECT_NEAR(cv::norm(points[0] - cv::Point2f(200, 150)), 0, 1e-3);
    EXPECT_NEAR(cv::norm(points[1] - cv::Point2f(220, 150)), 0, 1e-3);
    EXPECT_NEAR(cv::norm(points[2] - cv::Point2f(200, 170)), 0, 1e-3);
    EXPECT_EQ(shape->getRect().size, cv::Size2f(140, 100));
    // The raw face value is 0, which the logistic function turns into 0.5.
    EXPECT_FLOAT_EQ(shape->score, 0.5f);
    for (float v : shape->points_visibility) EXPECT_FLOAT_EQ(v, 0.5f);
    // The pose's x is the mean over the points: one at 200, one at 220, and 19 copies of the third
    // point, also at 200, which gives 4220 / 21, about 200.95.
    EXPECT_NEAR(shape->getPose().x, (200 + 220 + 19 * 200) / 21.f, 1e-3);
    EXPECT_NEAR(shape->getPose().roll, 0.f, 1e-6);
    // 0.2617994 is 15 degrees in radians.
    EXPECT_NEAR(shape->getPose().pitch, 0.2617994f, 1e-6);
    // The network gave the top direction as (0, 0, 1); the shape holds it in image axes, where y
    // points down, so up is (0, -1, 0).
    EXPECT_EQ(shape->top_direction, cv::Point3f(0, -1, 0));

    // Turned 90 degrees: along a crop row is down the image; the directions turn with it.
    shape = fitter->fit(image, cv::RotatedRect({200, 150}, {140, 100}, 90), 0.f).dynamicCast<Shape>();
    points = shape->getPoints();
    // Ten crop columns now lead 20 pixels down, to (200, 170), and ten crop rows lead 20 pixels
    // left, to (180, 150).
    EXPECT_NEAR(cv::norm(points[1] - cv::Point2f(200, 170)), 0, 1e-3);
    EXPECT_NEAR(cv::norm(points[2] - cv::Point2f(180, 150)), 0, 1e-3);
    EXPECT_NEAR(shape->getPose().roll, fitter_test::kPi / 2, 1e-3);

    // Visibility outputs of 75 and -75 saturate.
    const auto sure = fitterOf(0, constantFitterNetwork(0, fdaOutputs({{47.5f, 47.5f}}, 75.f)));
    EXPECT_FLOAT_EQ(sure->fit(image, cv::Rect(10, 10, 50, 50), {}, 0.f).dynamicCast<Shape>()->score, 1.f);

    EXPECT_EQ(errorOf([&] { fitter->fit(nullptr, cv::RotatedRect({1, 1}, {4, 4}, 0), 0.f); }),
              (EngineError{0x384c47d2, "Assertion 'image' failed, error code: 0x384c47d2."}));
}

TEST_F(CnnFitterTest, FitByEyesAndMeanShape) {
    const auto fitter = fitterOf(0, constantFitterNetwork(0, fdaOutputs({{47.5f, 47.5f}})));
    const auto shape = fitter->fitByEyes(grayImage(300, 300), {100, 100}, {140, 100}, 0.f);
    // Eyes 40 apart give a square of side 100 centred on (120, 120). Point 0 is the crop centre,
    // so it must land there too.
    EXPECT_EQ(shape->getRect().center, cv::Point2f(120, 120));
    EXPECT_NEAR(shape->getPoints()[0].x, 120.f, 1e-3);

    const auto mean = fitter->getMeanShape().dynamicCast<Shape>();
    cv::Point2f left, right;
    mean->getEyes(left, right);
    // The mean shape is in crop pixels: the eyes lie evenly about the middle column, as 34.1276 +
    // 60.8724 = 95 = 2 * 47.5, and the rectangle's side of 70 is the same 70 that sets the crop
    // scale.
    EXPECT_EQ(left, cv::Point2f(34.1276f, 33.0277f));
    EXPECT_EQ(right, cv::Point2f(60.8724f, 33.0277f));
    EXPECT_EQ(mean->getRect().center, cv::Point2f(47.5f, 47.5f));
    EXPECT_EQ(mean->getRect().size, cv::Size2f(70, 70));
    EXPECT_EQ(mean->score, 1.f);
    EXPECT_EQ(fitter->getFitterId(), 0);
    EXPECT_EQ(fitter->getFitterParams().points_count, 21);
}

// The mesh crop region by the key points given: recovered from where two fixed crop points land.
TEST_F(CnnFitterTest, MeshCropRegionFollowsTheKeyPoints) {
    // 95.5 is the middle of 192 pixels, and 105.05 is 1.1 times that. The second point lies ten
    // columns to the right, so the gap between them measures the horizontal scale.
    const cv::Point2f a(95.5f, 105.05f), b(105.5f, 105.05f);
    const auto fitter = fitterOf(1, constantFitterNetwork(1, meshOutputs({a, b}, 75.f)));
    const ImagePtr image = grayImage(400, 400);
    const cv::RotatedRect rect({200, 200}, {100, 80}, 0);
    const auto placed = [&](const QelKeyPoints& keypoints, const ShapePose& pose) {
        const auto points = fitter->fit(image, rect, keypoints, pose)->getPoints();
        return std::make_pair(points[0], points[1].x - points[0].x);  // image point of a, 10 crop columns
    };

    // No key points: 1.5 times the larger side, 0.85 as wide, centre raised by a tenth of the side.
    auto [centre, ten_columns] = placed({}, {});
    const float q = 150.f / 192.f;
    // With a larger side of 100, q is 150 / 192 = 0.78125, so ten columns span about 6.64 image
    // pixels.
    EXPECT_NEAR(ten_columns, 10 * 0.85f * q, 1e-3);
    EXPECT_NEAR(centre.x, 200.f, 1e-3);
    // The raised centre is at 190; the measured point lies 9.55 crop rows lower, about 7.46
    // pixels, so it lands near 197.46.
    EXPECT_NEAR(centre.y, 200.f - 10.f + (105.05f - 95.5f) * q, 1e-3);

    // Two eyes 60 apart: three eye distances.
    std::tie(centre, ten_columns) = placed(QelKeyPoints::fromEyes({170, 190}, {230, 190}), {});
    // The region's side is now 3 * 60 = 180, independent of the rectangle's 100; ten columns span
    // about 7.97 pixels.
    EXPECT_NEAR(ten_columns, 10 * 0.85f * 180.f / 192.f, 1e-3);

    // A mesh set without face visibility: the caller's rectangle, centre on crop row 1.1 r0.
    std::vector<cv::Point3f> mesh(470, {125, 130, 0});
    // Points 0 and 1 are opposite corners of the set and the others lie between them. Counting
    // both end pixels, the box is 50 wide (100 to 149) and 60 high (100 to 159).
    mesh[0] = {100, 100, 0};
    mesh[1] = {149, 159, 0};
    mesh[13] = {120, 130, 0};
    mesh[14] = {120, 136, 0};
    QelKeyPoints previous = QelKeyPoints::fromMeshPoints(mesh, {});
    std::tie(centre, ten_columns) = placed(previous, {});
    // The factor 0.85 doesn't apply here: the full side of 100 is spread over 192 columns.
    EXPECT_NEAR(ten_columns, 10 * 100.f / 192.f, 1e-3);
    EXPECT_NEAR(centre.y, 200.f, 1e-3);

    // With face visibility 0.6 (f = 0.9), yaw 70 degrees (capped to 2/3) and pitch -80 (-8/9):
    // k = 1.5777778, box 100,100 50 x 60 so W = 78, H = trunc(94 + 0.6) = 94, new centre
    // (86 + 39, 83 + 47); s = 0.1 * 100 + 0.9 * 94 = 94.6, centre (132.5, 137).
    previous.with_face_visibility = true;
    previous.face_visibility_score = 0.6f;
    ShapePose pose;
    pose.yaw = 70 * fitter_test::kPi / 180;
    pose.pitch = -80 * fitter_test::kPi / 180;
    std::tie(centre, ten_columns) = placed(previous, pose);
    EXPECT_NEAR(ten_columns, 10 * 94.6f / 192.f, 1e-3);
    // The centre is blended with the same weights as the side: 0.1 * 200 + 0.9 * 125 = 132.5
    // across and 0.1 * 200 + 0.9 * 130 = 137 down.
    EXPECT_NEAR(centre.x, 132.5f, 1e-3);
    EXPECT_NEAR(centre.y, 137.f, 1e-3);

    // An FDA set (it has feature 18) is refused.
    std::vector<cv::Point2f> fda(21, {200, 200});
    EXPECT_EQ(errorOf([&] { placed(QelKeyPoints::fromFdaPoints(fda, {}), {}); }),
              (EngineError{0x7a9ea39e, "Assertion failed (Needs verification ), error code: 0x7a9ea39e."}));
}

// Regions, key points and poses that would give points of NaN or near 1e28, or a refit region
// out of the integer range, are refused before any conversion.
TEST_F(CnnFitterTest, RefusesRegionsKeyPointsAndPosesOutOfRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const ImagePtr image = grayImage(200, 200);
    const cv::RotatedRect good({100, 100}, {80, 80}, 0);
    const EngineError bad_region{0xd58c6ab4, "Assertion 'isUsableRect(rrect)' failed (the face region is not finite or "
                                             "out of range ), error code: 0xd58c6ab4."};
    // Each entry spoils one value of an otherwise usable region. The last, 1e9, is finite and
    // would fit a 32-bit integer, so the accepted range is narrower than that.
    const cv::RotatedRect bad_regions[] = {{{nan, 100}, {80, 80}, 0}, {{100, -inf}, {80, 80}, 0},
                                           {{100, 100}, {inf, 80}, 0}, {{100, 100}, {80, 1e28f}, 0},
                                           {{100, 100}, {80, 80}, nan}, {{1e9f, 100}, {80, 80}, 0}};
    // Both fitters must refuse a bad region with the same code and message.
    for (const int id : {0, 1}) {
        const auto fitter = id == 0 ? fitterOf(0, constantFitterNetwork(0, fdaOutputs({{47.5f, 47.5f}})))
                                    : fitterOf(1, constantFitterNetwork(1, meshOutputs({{95.5f, 95.5f}}, 75.f)));
        for (const cv::RotatedRect& r : bad_regions)
            EXPECT_EQ(errorOf([&] { fitter->fit(image, r, QelKeyPoints(), ShapePose()); }), bad_region)
                << id << ": " << r.center << " " << r.size << " " << r.angle;
        // The control case: the same call with a good region passes, so the errors above come from
        // the region alone.
        EXPECT_FALSE(errorOf([&] { fitter->fit(image, good, QelKeyPoints(), ShapePose()); }).raised) << id;
    }

    const auto mesh_fitter = fitterOf(1, constantFitterNetwork(1, meshOutputs({{95.5f, 95.5f}, {105.5f, 95.5f}}, 75.f)));
    const std::vector<cv::Point3f> mesh(470, {100, 100, 0});
    const auto refit = [&](const QelKeyPoints& keypoints, const ShapePose& pose) {
        return errorOf([&] { mesh_fitter->fit(image, good, keypoints, pose); });
    };
    // A mesh with all its points in one place is still accepted, which makes it a valid base for
    // the broken copies below.
    EXPECT_FALSE(refit(QelKeyPoints::fromMeshPoints(mesh, {}), {}).raised);
    // -3e7 is finite and fits an integer, so this case tests the range limit and not just the
    // check for NaN and infinity.
    for (const float value : {nan, inf, 1e30f, -3e7f}) {
        std::vector<cv::Point3f> broken = mesh;
        // One bad coordinate among 470 points must be enough for a refusal.
        broken[200].y = value;
        EXPECT_EQ(refit(QelKeyPoints::fromMeshPoints(broken, {}), {}).code, 0x5d5ba629u) << value;
        EXPECT_EQ(refit(QelKeyPoints::fromEyes({90, 90}, {value, 90}), {}).code, 0x5d5ba629u) << value;
        ShapePose pose;
        pose.yaw = value;
        // A bad angle has its own code, apart from the one for key points. It is refused even
        // though this set has no face visibility and would use the caller's rectangle.
        EXPECT_EQ(refit(QelKeyPoints::fromMeshPoints(mesh, {}), pose).code, 0xfbe422dfu) << value;
        // Yaw goes back to a valid value so that pitch is the only fault in the next call.
        pose.yaw = 0;
        pose.pitch = value;
        EXPECT_EQ(refit(QelKeyPoints::fromMeshPoints(mesh, {}), pose).code, 0xfbe422dfu) << value;
    }
}

// The score is 1 / (1 + e^-flag): a flag of 2 gives 0.8808 and -3 gives 0.0474. For -90 the exact
// value is about 8e-40, which a float can still hold, but the test expects 0.
TEST_F(CnnFitterTest, MeshScoreIsTheFlagsFaceProbability) {
    const ImagePtr image = grayImage(200, 200);
    for (const auto& [flag, score] :
         {std::pair<float, float>{75.f, 1.f}, {0.f, 0.5f}, {-3.f, 0.047425874f}, {2.f, 0.88079708f}, {-90.f, 0.f}}) {
        const auto fitter = fitterOf(1, constantFitterNetwork(1, meshOutputs({{95.5f, 95.5f}}, flag)));
        const auto shape = fitter->fit(image, cv::Rect(50, 50, 100, 100), {}, 0.f).dynamicCast<Shape>();
        EXPECT_FLOAT_EQ(shape->score, score);
        // The mesh network gives no visibility per point, so all 470 entries repeat the face
        // score; the top direction stays zero.
        EXPECT_EQ(shape->points_visibility, std::vector<float>(470, shape->score));
        EXPECT_EQ(shape->top_direction, cv::Point3f(0, 0, 0));
    }
}

}  // namespace
