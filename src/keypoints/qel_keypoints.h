#pragma once
// The landmark set of one face: the points a fitter, detector or tracker placed, tagged with the
// layout that produced them, optional head directions and visibility scores. Each layout's
// fixed table gives some points one of 20 shared feature identifiers; `feature2index` finds
// the point of a feature (the eyes, say) without knowing the layout.
//
// A plain value with public fields (fitters set the directions and visibility fields after
// building a set). Invariant, kept by setPoints and verified by check: every point's feature
// is -1 or 0..19, no feature is carried twice, and feature2index[f] is the index of the point
// carrying f, or -1. Copies are independent; one thread at a time per object.
#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

namespace qel::fitter {

struct QelKeyPoints {
    enum PointsSource : std::int32_t {
        PS_UNDEFINED = -1,
        PS_ESR = 0,       // ESR layout (47 points), also the two-point eye set
        PS_LBF29 = 1,     // 29 LBF points and the two eyes
        PS_LBF68 = 2,     // 68 LBF points and the two eyes
        PS_LBF68_29 = 3,  // the PS_LBF68 points followed by the PS_LBF29 points
        PS_FDA = 4,       // 21 FDA points
        PS_MESH = 5,      // 470 mesh points with depth
        PS_IRIS = 6,      // 40 iris points in two groups of 20
        PS_COUNT = 7,
    };
    static constexpr std::int32_t FEATURES_COUNT = 20;
    static constexpr std::int32_t FF_LEFT_EYE = 10;
    static constexpr std::int32_t FF_RIGHT_EYE = 11;

    struct Point {
        std::int32_t feature = -1;
        double x = 0;
        double y = 0;
        double z = 0;
        float visibility_score = -1.f;

        cv::Point2f toPoint2f() const { return {static_cast<float>(x), static_cast<float>(y)}; }
    };

    std::int32_t points_source = -2;  // unset
    bool with_directions = false;
    cv::Point3f top_direction{0, 0, 0};
    cv::Point3f front_direction{0, 0, 0};
    bool with_face_visibility = false;
    float face_visibility_score = -1.f;
    bool with_points_visibility = false;
    std::vector<Point> points;
    std::array<std::int32_t, FEATURES_COUNT> feature2index = makeUnindexed();

    // Builders: one point per input point, features from the layout's table, then check().
    static QelKeyPoints fromEyes(const cv::Point2f& left_eye, const cv::Point2f& right_eye);
    static QelKeyPoints fromEsrPoints(const std::vector<cv::Point2d>& points);
    static QelKeyPoints fromLbf29Points(const std::vector<cv::Point2d>& points);
    static QelKeyPoints fromLbf68Points(const std::vector<cv::Point2d>& points);
    // Exactly 21 points; visibilities empty or one per point.
    static QelKeyPoints fromFdaPoints(const std::vector<cv::Point2f>& points, const std::vector<float>& points_visibility);
    // Exactly 40 points.
    static QelKeyPoints fromIrisPoints(const std::vector<cv::Point2f>& points, const std::vector<float>& points_visibility);
    // Exactly 470 points; z keeps each point's depth.
    static QelKeyPoints fromMeshPoints(const std::vector<cv::Point3f>& points, const std::vector<float>& points_visibility);

    // The point carrying `_feature` (0..19); fails when no point carries it.
    cv::Point2d getPoint(std::int32_t _feature) const;
    bool isAvailable(std::int32_t feature) const;
    bool empty() const { return points.empty(); }
    std::vector<Point> getPoints() const { return points; }
    std::vector<cv::Point2d> getPoints2d() const;
    std::vector<cv::Point3d> getPoints3d() const;

    // Replaces the points and rebuilds feature2index. On failure the new points stay, with the
    // features of the points before the failing one indexed.
    void setPoints(const std::vector<Point>& points);
    // Verifies the whole set; fails on the first violation.
    void check() const;

private:
    static std::array<std::int32_t, FEATURES_COUNT> makeUnindexed() {
        std::array<std::int32_t, FEATURES_COUNT> unindexed{};
        unindexed.fill(-1);
        return unindexed;
    }
};

}  // namespace qel::fitter
