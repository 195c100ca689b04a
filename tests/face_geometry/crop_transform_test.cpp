/*
 * Pins the 2 x 3 float matrix of getCropTransform, which maps crop pixels to image points, on
 * point sets whose answer can be worked out by hand. Template crops get points already in their
 * template places, the mask crop is judged by where its eye and mouth lines land, and the side
 * crops of a projected face model by centre, scale, turn and mirroring. The last test lists bad
 * arguments with the code and message that each must raise.
 */
#include "face_geometry/crop_transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <opencv2/core.hpp>

#include "support/engine_error.h"

using namespace qel::crop_by_fda;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Stands in for the directions in template and mask crops, whose expected results do not depend on
// them.
const cv::Point3f kNone(0, 0, 0);

cv::Point2f mapped(const cv::Mat& m, cv::Point2f p) {
    return {m.at<float>(0, 0) * p.x + m.at<float>(0, 1) * p.y + m.at<float>(0, 2),
            m.at<float>(1, 0) * p.x + m.at<float>(1, 1) * p.y + m.at<float>(1, 2)};
}

// 21 points with the five template points of a crop of side `size` in place, others spread.
std::vector<cv::Point2f> templateFace(int size) {
    std::vector<cv::Point2f> points;
    // Filler values; the five template points then overwrite their own entries, so reading a wrong
    // index would spoil the identity.
    for (int i = 0; i < 21; ++i) points.emplace_back(5.f * i, 3.f * i);
    const float k = size / 112.f;
    points[7] = {38.3f * k, 51.7f * k};
    points[10] = {73.53f * k, 51.5f * k};
    points[14] = {56.0f * k, 71.7f * k};
    points[17] = {41.55f * k, 92.37f * k};
    points[19] = {70.73f * k, 92.2f * k};
    return points;
}

TEST(CropTransform, FivePointCropOfTheTemplateIsTheIdentity) {
    for (int size : {112, 224}) {
        const cv::Mat m = getCropTransform(templateFace(size), std::vector<float>(21, 0.f), kNone, kNone, size, 0,
                                           FACE_CROP_INSIGHTFACE, false);
        ASSERT_EQ(m.size(), cv::Size(3, 2));
        // Points already in their template places need no motion, so crop and image coordinates
        // must agree at both sizes.
        EXPECT_LT(cv::norm(m, cv::Mat(cv::Matx23f(1, 0, 0, 0, 1, 0)), cv::NORM_INF), 1e-3) << size;
    }
    // The same five points taken from a 470-point mesh.
    std::vector<cv::Point2f> mesh(470, cv::Point2f(1, 1));
    const std::vector<cv::Point2f> face = templateFace(112);
    mesh[468] = face[7];
    mesh[469] = face[10];
    mesh[1] = face[14];
    mesh[78] = face[17];
    mesh[308] = face[19];
    // The last argument asks for the FDA points to be built from the mesh, and with it the
    // visibilities may be empty; without it both counts would have to be 21.
    const cv::Mat m = getCropTransform(mesh, {}, kNone, kNone, 112, 0, FACE_CROP_INSIGHTFACE, true);
    EXPECT_LT(cv::norm(m, cv::Mat(cv::Matx23f(1, 0, 0, 0, 1, 0)), cv::NORM_INF), 1e-3);
}

TEST(CropTransform, MaskCropPicksTheMouthByVisibility) {
    // Level eyes at y 100: the crop's mouth line lands at the height of the chosen mouth point.
    std::vector<cv::Point2f> points(21, cv::Point2f(60, 150));
    points[7] = {40, 100};
    points[10] = {80, 100};
    points[17] = {45, 200};
    points[18] = {60, 210};
    points[19] = {75, 230};
    const struct {
        // Scores 0.6 and 0.9 give the mean of points 17, 18 and 19, (200 + 210 + 230) / 3. The two
        // lower pairs give a single point: 17 when its score is higher, 19 on a tie.
        float vis17, vis19, mouth_y;
    } cases[] = {{0.6f, 0.9f, 640.f / 3}, {0.3f, 0.3f, 230}, {0.5f, 0.4f, 200}};
    for (const auto& c : cases) {
        std::vector<float> vis(21, 1.f);
        vis[17] = c.vis17;
        vis[19] = c.vis19;
        const cv::Mat m = getCropTransform(points, vis, kNone, kNone, 112, 0, MASK_CROP, false);
        EXPECT_NEAR(mapped(m, {56.0f, 92.2f}).y, c.mouth_y, 0.01) << c.vis17 << " " << c.vis19;
        EXPECT_NEAR(mapped(m, {56.0f, 51.5f}).y, 100, 0.01);
    }
}

// A frontal upright face: the face model projected with scale 1.5, y down.
std::vector<cv::Point2f> uprightFace() {
    const float model[21][3] = {
        {-52.82f, 2.35f, 59.0f},  {-35.17f, -8.34f, 65.2f}, {-16.14f, -12.2f, 59.88f}, {16.14f, -12.2f, 59.88f},
        {35.17f, -8.34f, 65.2f},  {52.82f, 2.35f, 59.0f},   {-49.08f, 6.86f, 44.74f},  {-34.12f, -2.64f, 44.92f},
        {-19.73f, -0.27f, 43.7f}, {19.73f, -0.27f, 43.7f},  {34.12f, -2.64f, 44.92f},  {49.08f, 6.86f, 44.74f},
        {-72.89f, 45.18f, 4.57f}, {-17.21f, -24.43f, 5.94f}, {0.0f, -42.69f, 8.87f},   {17.21f, -24.43f, 5.94f},
        {72.89f, 45.18f, 4.57f},  {-26.69f, -11.26f, -27.76f}, {0.0f, -26.34f, -26.91f}, {26.69f, -11.26f, -27.76f},
        {0.0f, -23.58f, -62.17f}};
    std::vector<cv::Point2f> points;
    // The second model coordinate is depth and drops out; the third becomes image height, negated
    // because image y points down. Point 7 goes to (1.5 * -34.12 + 300, -1.5 * 44.92 + 250) =
    // (248.82, 182.62).
    for (const auto& m : model) points.emplace_back(1.5f * m[0] + 300, -1.5f * m[2] + 250);
    return points;
}

// Directions as the callers pass them, (x, z, -y): top (0, -1, 0) and front (0, 0, -1) of an
// upright frontal face.
const cv::Point3f kUprightTop(0, 0, 1), kUprightFront(0, -1, 0);

TEST(CropTransform, SideCropsCentreOnTheVisibleFaceAtTheFittedScale) {
    const std::vector<cv::Point2f> points = uprightFace();
    const cv::Point3f top = kUprightTop, front = kUprightFront;
    const int base = 200;

    std::vector<float> vis(21, 1.f);
    cv::Point2f centre(0, 0);
    // The expected centre is the plain mean of the fifteen points 6 to 20; points 0 to 5 stay out.
    // It is worked out for equal visibilities, so the full crop has to be made before vis changes
    // below.
    for (int i = 6; i <= 20; ++i) centre += points[i];
    centre /= 15.f;
    const cv::Mat full = getCropTransform(points, vis, top, front, base, 0, FACE_CROP_FULL, false);
    const cv::Point2f at_centre = mapped(full, {100, 100});
    EXPECT_NEAR(at_centre.x, centre.x, 1e-3);
    EXPECT_NEAR(at_centre.y, centre.y, 1e-3);
    // A column's length is the image distance covered by one crop pixel: 1.5 * 170 / 200 = 1.275,
    // so the crop spans 255 image pixels.
    EXPECT_NEAR(cv::norm(full.col(0)), 1.5 * 170 / base, 1e-4);

    // The eye crop centres on the more visible eye.
    vis[9] = vis[10] = vis[11] = 0.2f;
    const cv::Mat eye = getCropTransform(points, vis, top, front, base, 0, FACE_CROP_EYE, false);
    // With points 9 to 11 lowered to 0.2 the other eye wins, and its centre is the midpoint of
    // points 7 and 1, about (248.0, 167.4).
    const cv::Point2f left_eye = (points[7] + points[1]) / 2.f;
    EXPECT_NEAR(cv::norm(mapped(eye, {100, 100}) - left_eye), 0, 1e-3);
    EXPECT_NEAR(cv::norm(eye.col(1)), 1.5 * 60 / base, 1e-4);
}

// Types 0 to 2 turn the crop of an upright face by 45 degrees (|F| = |G| = S / sqrt 2), and mirror
// it when the side sign E is 1 (the left side more visible): deliberate, and the same crop at
// enrolment and at matching.
TEST(CropTransform, UprightFaceGivesACropTurnedByFortyFiveDegreesAndMirroredOnTheLeftSide) {
    const std::vector<cv::Point2f> points = uprightFace();
    const int base = 200;
    struct Case {
        const char* side;
        float right_visibility;
        cv::Matx22f linear;  // in units of 1.5 * S / (base * sqrt 2)
    };
    const Case cases[] = {
        {"E = -1, both sides equally visible", 1.f, {1, -1, 1, 1}},  // a turn: determinant > 0
        {"E = 1, left side more visible", 0.2f, {-1, 1, 1, 1}},     // a mirror: determinant < 0
    };
    for (const CropType type : {FACE_CROP_FULL, FACE_CROP_EYE, FACE_CROP_LOWER}) {
        const float extent = type == FACE_CROP_FULL ? 170.f : type == FACE_CROP_EYE ? 60.f : 100.f;
        // Both entries of a column are plus or minus unit, so its length is unit * sqrt 2. For the
        // full crop unit is about 0.902, which gives the length 1.275 again.
        const float unit = 1.5f * extent / (base * std::sqrt(2.f));
        for (const Case& c : cases) {
            std::vector<float> vis(21, 1.f);
            // These are the nine points with positive x in the model. Points 14, 18 and 20, at x =
            // 0, keep full visibility, so only the balance between the sides changes.
            for (int i : {3, 4, 5, 9, 10, 11, 15, 16, 19}) vis[i] = c.right_visibility;
            const cv::Mat m = getCropTransform(points, vis, kUprightTop, kUprightFront, base, 0, type, false);
            const cv::Matx22f linear(m.at<float>(0, 0), m.at<float>(0, 1), m.at<float>(1, 0), m.at<float>(1, 1));
            // Only the linear part is compared, and the tolerance scales with unit to hold all
            // three extents to the same relative accuracy.
            EXPECT_LT(cv::norm(linear - c.linear * unit, cv::NORM_INF), 1e-4 * unit) << c.side << ", type " << type;
        }
    }
}

// Arguments not under test are kept acceptable, or another check could answer with its own code.
// The lambdas hold the vectors by reference and run in the loop at the end, while those are still
// alive.
TEST(CropTransform, RefusesBadArguments) {
    const std::vector<cv::Point2f> p21(21, cv::Point2f(1, 2));
    const std::vector<float> v21(21, 1.f);
    const cv::Point3f up(0, 0, 1), ahead(0, -1, 0);
    // Building FDA points lifts the two count checks of 21, so those cases fail further on: 50
    // points have no construction, and 31 points with empty visibilities stop at vis.size() > 19.
    const struct {
        const char* name;
        std::function<void()> call;
        EngineError error;
    } cases[] = {
        {"base", [&] { getCropTransform(p21, v21, up, ahead, 0, 0, 3, false); },
         {0xb90dcb06, "Assertion 'base_crop_size > 0' failed, error code: 0xb90dcb06."}},
        {"border", [&] { getCropTransform(p21, v21, up, ahead, 112, -1, 3, false); },
         {0x0c69a195, "Assertion 'crop_border_size >= 0' failed, error code: 0x0c69a195."}},
        {"points", [&] { getCropTransform({p21.begin(), p21.end() - 1}, v21, up, ahead, 112, 0, 3, false); },
         {0x027cf904, "Assertion 'points.size() == 21 || construct_fda_kps' failed, error code: 0x027cf904."}},
        {"visibilities", [&] { getCropTransform(p21, {1.f}, up, ahead, 112, 0, 3, false); },
         {0x127c4cf3, "Assertion 'points_visibility.size() == 21 || construct_fda_kps' failed, error code: 0x127c4cf3."}},
        {"mask size", [&] { getCropTransform(p21, v21, up, ahead, 224, 0, MASK_CROP, false); },
         {0xe0b8111a, "Assertion 'base_crop_size == 112' failed, error code: 0xe0b8111a."}},
        {"mask border", [&] { getCropTransform(p21, v21, up, ahead, 112, 2, MASK_CROP, false); },
         {0x5299d325, "Assertion 'crop_border_size == 0' failed, error code: 0x5299d325."}},
        {"template border", [&] { getCropTransform(p21, v21, up, ahead, 112, 2, FACE_CROP_INSIGHTFACE, false); },
         {0x25e473bb, "Assertion 'crop_border_size == 0' failed, error code: 0x25e473bb."}},
        {"construct side crop", [&] { getCropTransform(p21, v21, up, ahead, 112, 0, FACE_CROP_FULL, true); },
         {0x3317b367, "Assertion failed (Construct fda kps supported only for FACE_CROP_INSIGHTFACE and MASK_CROP), "
                      "error code: 0x3317b367."}},
        {"type", [&] { getCropTransform(p21, v21, up, ahead, 112, 0, 5, false); },
         {0x8c46c545, "Assertion 'false' failed, error code: 0x8c46c545."}},
        {"construct from 50", [&] { getCropTransform(std::vector<cv::Point2f>(50), {}, up, ahead, 112, 0, 3, true); },
         {0x6a0e3c5d, "Assertion 'construction != nullptr' failed (no FDA points can be built from 50 points), "
                      "error code: 0x6a0e3c5d."}},
        {"mask without visibilities", [&] { getCropTransform(std::vector<cv::Point2f>(31), {}, up, ahead, 112, 0, MASK_CROP, true); },
         {0x1f6b8d27, "Assertion 'vis.size() > 19' failed, error code: 0x1f6b8d27."}},
        {"no visible points", [&] { getCropTransform(p21, std::vector<float>(21, 0.f), up, ahead, 112, 0, FACE_CROP_FULL, false); },
         {0x2b9e41d6, ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.call), c.error) << c.name;
}

}  // namespace
