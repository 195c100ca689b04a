/*
 * Computes the 2 x 3 map from crop pixels to image pixels for each crop type. getCropTransform
 * checks the input, converts other landmark layouts to the 21-point one and picks a branch. The
 * two template crops fit fixed crop positions to landmarks; the other three project a 3D face
 * model along the head's directions to find the scale, and work out centre and turn themselves.
 * Degenerate input may run into non-finite numbers in a branch, which the check at the end catches
 * for all of them.
 */
#include "face_geometry/crop_transform.h"

#include <cmath>

#include <opencv2/core.hpp>

#include "face_geometry/fda_construction.h"
#include "face_geometry/similarity_fit.h"
#include "utils/rassert/error.h"

namespace qel::crop_by_fda {
namespace {

// The 21 FDA points on a face model: x to the face's right, y depth (negative towards the
// viewer), z up.
const cv::Point3f kFaceModel[21] = {
    {-52.82f, 2.35f, 59.0f},    {-35.17f, -8.34f, 65.2f},  {-16.14f, -12.2f, 59.88f}, {16.14f, -12.2f, 59.88f},
    {35.17f, -8.34f, 65.2f},    {52.82f, 2.35f, 59.0f},    {-49.08f, 6.86f, 44.74f},  {-34.12f, -2.64f, 44.92f},
    {-19.73f, -0.27f, 43.7f},   {19.73f, -0.27f, 43.7f},   {34.12f, -2.64f, 44.92f},  {49.08f, 6.86f, 44.74f},
    {-72.89f, 45.18f, 4.57f},   {-17.21f, -24.43f, 5.94f}, {0.0f, -42.69f, 8.87f},    {17.21f, -24.43f, 5.94f},
    {72.89f, 45.18f, 4.57f},    {-26.69f, -11.26f, -27.76f}, {0.0f, -26.34f, -26.91f}, {26.69f, -11.26f, -27.76f},
    {0.0f, -23.58f, -62.17f},
};

// Eyes, nose tip and mouth corners of a 112 x 112 crop, matched to points 7, 10, 14, 17, 19.
const cv::Point2f kFivePointTemplate[5] = {{38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};
// Eye line and mouth line of a 112 x 112 mask crop.
const cv::Point2f kMaskTemplate[2] = {{56.0f, 51.5f}, {56.0f, 92.2f}};

cv::Mat fivePointCrop(const std::vector<cv::Point2f>& points, int base_crop_size) {
    // The factor is 1/112, the side the template is given for: at size 224 the nose tip (56, 71.7)
    // moves to (112, 143.4).
    const double scale = base_crop_size * 0.008928571428571428;
    std::vector<cv::Point2f> crop_points;
    for (const cv::Point2f& t : kFivePointTemplate) {
        crop_points.emplace_back(static_cast<float>(t.x * scale), static_cast<float>(t.y * scale));
    }
    // The template is the source of the fit, so the map runs from crop to image; the landmarks
    // must stand in the template's order.
    return fitSimilarity(crop_points, {points[7], points[10], points[14], points[17], points[19]}, 10);
}

// Where the line through `p` with slope `s` meets the line through `m` with slope `q`. In
// double precision: with level eyes `q` is near infinite and float rounding of x would move y
// by tens of pixels.
cv::Point2f meet(const cv::Point2f& p, float s, const cv::Point2f& m, float q) {
    // Setting p.y + s(x - p.x) equal to m.y + q(x - m.x) and solving for x. With p = (10, 20), s =
    // 0, m = (15, 40) and q = 1000, x is 14.98 and y is 20.
    const double x = (static_cast<double>(q) * m.x - static_cast<double>(s) * p.x - (static_cast<double>(m.y) - p.y)) /
                     (static_cast<double>(q) - s);
    return {static_cast<float>(x), static_cast<float>(m.y + q * (x - m.x))};
}

cv::Mat maskCrop(const std::vector<cv::Point2f>& points, const std::vector<float>& vis) {
    // With construct_fda_kps the caller leaves the number of visibilities unchecked, and indices
    // up to 19 are read below.
    QEL_ASSERT(vis.size() > 19, 0x1f6b8d27);
    const cv::Point2f e1 = points[7];
    const cv::Point2f e2 = points[10];
    cv::Point2f mouth;
    // A hidden mouth corner would pull the mean away, so unless both score above 0.5 the more
    // visible corner stands for the mouth; a tie goes to point 19.
    if (vis[17] > 0.5f && vis[19] > 0.5f) {
        mouth = (points[17] + points[18] + points[19]) / 3.f;
    } else {
        mouth = vis[17] > vis[19] ? points[17] : points[19];
    }
    const auto s = static_cast<float>(std::tan(static_cast<double>(e2.y - e1.y) / (e2.x - e1.x + 0.000001)));
    // The slope at a right angle to s: s = 0.1 gives q = -10.
    const auto q = static_cast<float>(std::tan(std::atan(s) + 1.5707964));
    cv::Point2f mean(0, 0);
    for (const cv::Point2f& p : points) mean += p;
    mean /= static_cast<float>(points.size());
    // Both targets lie on the line of slope q through the mean of the points, so the eyes and the
    // mouth set just the positions along it, not a sideways shift.
    const cv::Point2f eye_line = meet((e1 + e2) / 2.f, s, mean, q);
    const cv::Point2f mouth_line = meet(mouth, s, mean, q);
    return fitSimilarity({kMaskTemplate[0], kMaskTemplate[1]}, {eye_line, mouth_line}, 5);
}

cv::Point3f normalized(const cv::Point3f& v) {
    // A zero vector divides by zero here; the non-finite result reaches the transform and fails
    // the final check.
    const double length = std::sqrt(static_cast<double>(v.dot(v)));
    return {static_cast<float>(v.x / length), static_cast<float>(v.y / length), static_cast<float>(v.z / length)};
}

// Crop types 0 to 2: a square of the type's extent on the face model, turned by the top
// direction towards the more visible side, scaled by a weighted fit of the projected model.
cv::Mat sideCrop(const std::vector<cv::Point2f>& points, const std::vector<float>& vis, const cv::Point3f& top,
                 const cv::Point3f& front, int base_crop_size, int crop_border_size, int crop_type) {
    float side;
    float extent;
    cv::Point2f centre;
    if (crop_type == FACE_CROP_EYE) {
        // Compares the summed visibilities of the two eyes; side is 1 for points 6 to 8 and -1 for
        // points 9 to 11, also on a tie.
        side = vis[6] + vis[7] + vis[8] > vis[9] + vis[10] + vis[11] ? 1.f : -1.f;
        extent = 60;
        centre = side > 0 ? (points[7] + points[1]) / 2.f : (points[10] + points[4]) / 2.f;
    } else {
        // The six brow and eye points are divided by 3 and so weigh as much as two single points,
        // which keeps them from outvoting the other three. The midline points 14, 18 and 20 favour
        // neither side and are left out.
        const float left = (vis[0] + vis[1] + vis[2] + vis[6] + vis[7] + vis[8]) / 3 + vis[12] + vis[13] + vis[17];
        const float right = (vis[3] + vis[4] + vis[5] + vis[9] + vis[10] + vis[11]) / 3 + vis[15] + vis[16] + vis[19];
        side = left > right ? 1.f : -1.f;
        extent = crop_type == FACE_CROP_FULL ? 170.f : 100.f;
        static constexpr int kFullPoints[] = {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
        static constexpr int kLowerPoints[] = {13, 14, 15, 17, 18, 19};
        cv::Point2f sum(0, 0);
        float weight = 0;
        auto add = [&](int i) {
            sum += vis[i] * points[i];
            weight += vis[i];
        };
        if (crop_type == FACE_CROP_FULL) {
            for (int i : kFullPoints) add(i);
        } else {
            for (int i : kLowerPoints) add(i);
        }
        // The visibility-weighted mean keeps badly seen points from moving the centre. If all the
        // chosen points have visibility 0, this is 0 / 0 and the final check refuses the crop.
        centre = sum / weight;
    }

    // (o, p) is the head's top direction turned by 45 degrees, so the crop's diagonal, not its
    // edge, follows the head. For an upright head, top = (0, 0, 1), and side 1, o = p = 1 and an
    // extent of 100 gives f = g = 70.7; the crop's first pixel then lies straight above the
    // centre.
    const float o = top.z + side * top.x;
    const float p = side * top.z - top.x;
    const double op_length = std::sqrt(static_cast<double>(o * o + p * p));
    const auto f = static_cast<float>(extent * o / op_length);
    const auto g = static_cast<float>(extent * p / op_length);

    const cv::Point3f t = normalized(top);
    // The model's depth axis points away from the viewer, opposite to the front direction, hence
    // the minus. For top (0, 0, 1) and front (0, -1, 0) the cross product below gives (1, 0, 0),
    // the model's x axis.
    const cv::Point3f fr = -normalized(front);
    const cv::Point3f r = normalized(top.cross(front));
    float sw = 0, su = 0, sv = 0, sx = 0, sy = 0, sq = 0, sa = 0;
    for (int i = 0; i < 21; ++i) {
        const cv::Point3f& m = kFaceModel[i];
        // u and v are the x and z components of the turned model point; dropping the depth
        // component makes this a parallel projection.
        const float u = r.x * m.x + fr.x * m.y + t.x * m.z;
        const float v = r.z * m.x + fr.z * m.y + t.z * m.z;
        const float w = vis[i] * vis[i];
        sw += w;
        su += w * u;
        sv += w * v;
        // The names are crossed: sx sums the image y and sy the image x. The formula for k relies
        // on that.
        sx += w * points[i].y;
        sy += w * points[i].x;
        sq += w * (u * points[i].x - v * points[i].y);
        sa += w * (u * u + v * v);
    }
    // Least-squares scale k, in image pixels per model unit, of x = k u + cx and y = -k v + cy,
    // with the offsets cx and cy eliminated. The minus comes from v pointing up while image y
    // points down.
    const float k = (sq * sw - sy * su + sv * sx) / (sa * sw - su * su - sv * sv);
    const float a = k / static_cast<float>(base_crop_size);

    // The border moves the centre but not the scale, which uses the base size alone: size 112 with
    // border 8 puts crop pixel (64, 64) on the centre, and the border shows additional image.
    const float d = static_cast<float>(base_crop_size) / 2 + static_cast<float>(crop_border_size);
    // The determinant has the sign of -side, so side 1 yields a mirrored crop and side -1 a plain
    // one; both halves of a face come out the same way round.
    const float m00 = -side * f * a, m01 = g * a, m10 = side * g * a, m11 = f * a;
    return (cv::Mat_<float>(2, 3) << m00, m01, centre.x - d * (m00 + m01), m10, m11, centre.y - d * (m10 + m11));
}

}  // namespace

cv::Mat getCropTransform(const std::vector<cv::Point2f>& points, const std::vector<float>& points_visibility,
                         const cv::Point3f& top_direction, const cv::Point3f& front_direction, int base_crop_size,
                         int crop_border_size, int crop_type, bool construct_fda_kps) {
    QEL_ASSERT(base_crop_size > 0, 0xb90dcb06);
    QEL_ASSERT(crop_border_size >= 0, 0x0c69a195);
    QEL_ASSERT(points.size() == 21 || construct_fda_kps, 0x027cf904);
    QEL_ASSERT(points_visibility.size() == 21 || construct_fda_kps, 0x127c4cf3);
    // A set that already has 21 points is taken as it stands, even when construction is asked for.
    const std::vector<cv::Point2f> fda_points =
        construct_fda_kps && points.size() != 21 ? constructFdaPoints(points) : points;

    cv::Mat transform;
    if (crop_type == MASK_CROP) {
        // The mask template is not scaled, so its coordinates hold for a 112 crop without border
        // and nothing else.
        QEL_ASSERT(base_crop_size == 112, 0xe0b8111a);
        QEL_ASSERT(crop_border_size == 0, 0x5299d325);
        transform = maskCrop(fda_points, points_visibility);
    } else if (crop_type == FACE_CROP_INSIGHTFACE) {
        QEL_ASSERT(crop_border_size == 0, 0x25e473bb);
        transform = fivePointCrop(fda_points, base_crop_size);
    } else {
        QEL_ASSERT_EXPLAINED_NOEXPR(!construct_fda_kps, 0x3317b367, "Construct fda kps supported only for",
                                    "FACE_CROP_INSIGHTFACE and MASK_CROP");
        const bool side_crop = crop_type == FACE_CROP_FULL || crop_type == FACE_CROP_EYE || crop_type == FACE_CROP_LOWER;
        if (!side_crop) QEL_ASSERT(false, 0x8c46c545);
        transform = sideCrop(fda_points, points_visibility, top_direction, front_direction, base_crop_size,
                             crop_border_size, crop_type);
    }
    QEL_ASSERT_EXPLAINED(cv::checkRange(transform), 0x2b9e41d6, "the crop transform is not finite",
                         "(degenerate points, visibilities or directions)");
    return transform;
}

}  // namespace qel::crop_by_fda
