/*
 * Turns the point lists of several layouts into one form, in which a point may carry a feature
 * identifier and feature2index leads from a feature back to its point. The from... functions pick
 * a layout table and pass through build, which labels the points, has setPoints derive the index
 * and ends with check. Lookups by feature rely on that index, so points and index must change
 * together, as setPoints does.
 */
#include "keypoints/qel_keypoints.h"

#include <cmath>

#include <opencv2/core.hpp>

#include "keypoints/feature_tables.h"
#include "utils/rassert/error.h"

// A check whose message quotes `text` in place of the tested expression.
#define QEL_ASSERT_QUOTED(text, expr, code) \
    do { if (!(expr)) ::qel::utils::rassert::failAssertion((text), (code)); } while (0)

namespace qel::fitter {
namespace {

using feature_tables::Table;

// The overloads let makePoints serve flat and spatial input alike; flat points get depth 0.
double depthOf(const cv::Point2f&) { return 0; }
double depthOf(const cv::Point2d&) { return 0; }
double depthOf(const cv::Point3f& p) { return p.z; }

template <typename InputPoint>
std::vector<QelKeyPoints::Point> makePoints(const std::vector<InputPoint>& points,
                                            const std::vector<float>& points_visibility) {
    // Scores come one per point or not at all.
    QEL_ASSERT(points_visibility.size() == points.size() || points_visibility.empty(), 0xbff17954);
    std::vector<QelKeyPoints::Point> result(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        result[i].x = points[i].x;
        result[i].y = points[i].y;
        result[i].z = depthOf(points[i]);
        // Without scores each point gets -1, which lies outside 0 to 1 and so passes setPoints
        // only while with_points_visibility is off.
        result[i].visibility_score = points_visibility.empty() ? -1.f : points_visibility[i];
    }
    return result;
}

template <typename InputPoint>
QelKeyPoints build(std::int32_t source, const Table& table, const std::vector<InputPoint>& input,
                   const std::vector<float>& points_visibility = {}) {
    std::vector<QelKeyPoints::Point> points = makePoints(input, points_visibility);
    for (std::int32_t feature = 0; feature < QelKeyPoints::FEATURES_COUNT; ++feature) {
        const std::int32_t index = table[feature];
        // An index past the end is skipped, not refused. The 68-point table places features 10 and
        // 11 at 68 and 69, so 68 points leave both unassigned and 70 points fill them.
        if (index >= 0 && static_cast<std::size_t>(index) < points.size()) points[index].feature = feature;
    }
    QelKeyPoints result;
    result.points_source = source;
    // Must follow the labelling above, since the index is built from the labels, and precede
    // check, which compares the two.
    result.setPoints(points);
    result.check();
    return result;
}

// |norm - 1| of a direction: the norm in double precision, compared in single precision.
float unitNormError(const cv::Point3f& direction) {
    return std::abs(static_cast<float>(cv::norm(direction) - 1.f));
}

}  // namespace

QelKeyPoints QelKeyPoints::fromEyes(const cv::Point2f& left_eye, const cv::Point2f& right_eye) {
    // The left eye becomes point 0 with feature 10, the right eye point 1 with feature 11. The
    // source is the same as for fromEsrPoints, so it does not tell the two apart.
    return build(PS_ESR, feature_tables::kEyes, std::vector<cv::Point2f>{left_eye, right_eye});
}

QelKeyPoints QelKeyPoints::fromEsrPoints(const std::vector<cv::Point2d>& points) {
    // The number of points is not fixed here, nor for the two LBF layouts: a shorter list only has
    // fewer features available.
    return build(PS_ESR, feature_tables::kEsr, points);
}

QelKeyPoints QelKeyPoints::fromLbf29Points(const std::vector<cv::Point2d>& points) {
    return build(PS_LBF29, feature_tables::kLbf29, points);
}

QelKeyPoints QelKeyPoints::fromLbf68Points(const std::vector<cv::Point2d>& points) {
    return build(PS_LBF68, feature_tables::kLbf68, points);
}

QelKeyPoints QelKeyPoints::fromFdaPoints(const std::vector<cv::Point2f>& points,
                                         const std::vector<float>& points_visibility) {
    // The table's highest index is 20, so with 21 points each feature it names is assigned.
    QEL_ASSERT(points.size() == 21, 0x956233db);
    return build(PS_FDA, feature_tables::kFda, points, points_visibility);
}

QelKeyPoints QelKeyPoints::fromIrisPoints(const std::vector<cv::Point2f>& points,
                                          const std::vector<float>& points_visibility) {
    // Features 10 and 11 sit on points 0 and 20.
    QEL_ASSERT(points.size() == 40, 0xe3f1aa79);
    return build(PS_IRIS, feature_tables::kIris, points, points_visibility);
}

QelKeyPoints QelKeyPoints::fromMeshPoints(const std::vector<cv::Point3f>& points,
                                          const std::vector<float>& points_visibility) {
    // Features 10 and 11 sit on the last two points, 468 and 469.
    QEL_ASSERT(points.size() == 470, 0x956233db);
    return build(PS_MESH, feature_tables::kMesh, points, points_visibility);
}

// A feature that no point carries is an error here; ask isAvailable first when it may be absent.
// Depth is dropped.
cv::Point2d QelKeyPoints::getPoint(std::int32_t _feature) const {
    QEL_ASSERT(_feature >= 0 && _feature < FEATURES_COUNT, 0x74ab09fa);
    const std::int32_t index = feature2index[_feature];
    QEL_ASSERT(index >= 0, 0xf8e44365);
    QEL_ASSERT(index < (int) points.size(), 0xb240888c);
    return {points[index].x, points[index].y};
}

bool QelKeyPoints::isAvailable(std::int32_t feature) const {
    // An identifier out of range is an error, not an unavailable feature.
    QEL_ASSERT(feature >= 0 && feature < FEATURES_COUNT, 0x5e8bfa02);
    return feature2index[feature] >= 0;
}

std::vector<cv::Point2d> QelKeyPoints::getPoints2d() const {
    std::vector<cv::Point2d> result;
    result.reserve(points.size());
    for (const Point& p : points) result.emplace_back(p.x, p.y);
    return result;
}

std::vector<cv::Point3d> QelKeyPoints::getPoints3d() const {
    std::vector<cv::Point3d> result;
    result.reserve(points.size());
    for (const Point& p : points) result.emplace_back(p.x, p.y, p.z);
    return result;
}

void QelKeyPoints::setPoints(const std::vector<Point>& new_points) {
    points = new_points;
    // Starting from an empty index keeps entries of the previous points from surviving.
    feature2index = makeUnindexed();
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Point& p = points[i];
        // with_points_visibility must already have its final value when the points are set, as it
        // decides whether scores are tested.
        QEL_ASSERT((p.visibility_score >= 0 && p.visibility_score <= 1) || !with_points_visibility, 0xa43c0b21);
        if (p.feature == -1) continue;
        QEL_ASSERT(p.feature >= 0 && p.feature < FEATURES_COUNT, 0x9378433e);
        // A feature may belong to one point only: if points 4 and 9 both carry feature 12, the
        // check fails at point 9.
        QEL_ASSERT(feature2index[p.feature] == -1, 0x947ba12b);
        feature2index[p.feature] = static_cast<std::int32_t>(i);
    }
}

void QelKeyPoints::check() const {
    // An object without points is accepted whatever its other fields hold.
    if (points.empty()) return;
    QEL_ASSERT(points_source >= -1, 0x85b81a18);
    QEL_ASSERT(points_source < PS_COUNT, 0xdc64400e);
    QEL_ASSERT((face_visibility_score >= 0 && face_visibility_score <= 1) || !with_face_visibility, 0x09024451);
    // A length of 1.0005 passes and 1.002 does not; with_directions off accepts both.
    QEL_ASSERT_QUOTED("std::abs<float>(cv::norm(top_direction) - 1.f) < 0.001f || !with_directions",
                      unitNormError(top_direction) < 0.001f || !with_directions, 0x944a45d1);
    QEL_ASSERT_QUOTED("std::abs<float>(cv::norm(front_direction) - 1.f) < 0.001f || !with_directions",
                      unitNormError(front_direction) < 0.001f || !with_directions, 0x544941f5);
    for (const Point& p : points) {
        QEL_ASSERT(p.feature >= -1 && p.feature < FEATURES_COUNT, 0x89e0063d);
        QEL_ASSERT((p.visibility_score >= 0 && p.visibility_score <= 1) || !with_points_visibility, 0x5ddba1f7);
    }
    for (std::int32_t i = 0; i < FEATURES_COUNT; ++i) {
        // The cast keeps the comparison signed. Against an unsigned size, the -1 of an absent
        // feature would become a huge number and fail.
        QEL_ASSERT(feature2index[i] < (int) points.size(), 0x5083923e);
        // Tests from index to point; the other direction, that a labelled point is indexed, comes
        // from setPoints.
        QEL_ASSERT(feature2index[i] < 0 || points[feature2index[i]].feature == i, 0x35d84ecb);
    }
}

}  // namespace qel::fitter
