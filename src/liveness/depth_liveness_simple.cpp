/*
 * Decides from one depth map whether the face in it is a solid head or a flat or evenly curved
 * copy. estimateLiveness checks the map, carries the eyes from image to depth-map coordinates and
 * hands them to facePoints, which returns centred points in millimetres and counts the ellipse's
 * pixels. The points then go through a plane fit and, if that is poor, a quadric fit, both built
 * on solveLeastSquares. Beyond the thresholds read at construction no state is kept, so calls may
 * come in any order.
 */
#include "liveness/depth_liveness_simple.h"

#include <cmath>
#include <cstdlib>

#include <opencv2/core.hpp>

#include "config/config_with_overrides.h"
#include "liveness/face_ellipse.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

using qel::fitter::QelKeyPoints;

// Sum of |v - w| over the 3 x 3 neighbourhood of (j, i): a row outside the map is replaced by
// row i, a column outside it left out.
std::int32_t neighbourSum(const cv::Mat& depth, int j, int i, std::int32_t v) {
    // The centre adds nothing, and on the first or last row its own row counts twice: with v =
    // 1000 and a left neighbour of 1003 there, that neighbour adds 6. A neighbour without depth
    // (0) adds the whole of v, so pixels beside holes score like pixels on an edge.
    std::int32_t sum = 0;
    for (int di = -1; di <= 1; ++di) {
        const int row = i + di < 0 || i + di >= depth.rows ? i : i + di;
        const std::uint16_t* r = depth.ptr<std::uint16_t>(row);
        for (int dj = -1; dj <= 1; ++dj) {
            const int col = j + dj;
            if (col < 0 || col >= depth.cols) continue;
            sum += std::abs(v - static_cast<std::int32_t>(r[col]));
        }
    }
    return sum;
}

// Divides by the number of points, not by the degrees of freedom: residuals 3 and 4 give sqrt(25 /
// 2), about 3.54. `a` must have at least one row.
float rmsResidual(const cv::Mat& a, const cv::Mat& b, const std::vector<float>& c) {
    float sum = 0;
    for (int i = 0; i < a.rows; ++i) {
        const float* row = a.ptr<float>(i);
        float fit = 0;
        for (int k = 0; k < a.cols; ++k) fit += c[static_cast<std::size_t>(k)] * row[k];
        const float r = b.at<float>(i) - fit;
        sum += r * r;
    }
    return std::sqrt(sum / static_cast<float>(a.rows));
}

}  // namespace

DepthLivenessEstimatorSimple::DepthLivenessEstimatorSimple(const ConfigWithOverrides& config, const std::string&) {
    _min_face_depth = static_cast<float>(config.getDouble("min_face_depth"));
    _max_face_depth = static_cast<float>(config.getDouble("max_face_depth"));
    _max_face_depth_range = static_cast<float>(config.getDouble("max_face_depth_range"));
    _plane_error_threshold = static_cast<float>(config.getDouble("plane_error_threshold"));
    _sqsurf_error_threshold = static_cast<float>(config.getDouble("sqsurf_error_threshold"));
    _min_face_points = config.getInt("min_face_points");
    _min_valid_depth_proportion = static_cast<float>(config.getDouble("min_valid_depth_proportion"));
    _max_face_threshold_neighbours = static_cast<float>(config.getDouble("max_face_threshold_neighbours"));
    // Each check is written so that NaN fails it too.
    QEL_ASSERT(_min_face_depth > 0, 0xb56fbeae);
    QEL_ASSERT(_max_face_depth > 0, 0xc23a14bd);
    QEL_ASSERT(_max_face_depth_range > 0, 0x365b4b90);
    QEL_ASSERT(_plane_error_threshold > 0, 0xab33c72c);
    QEL_ASSERT(_sqsurf_error_threshold > 0, 0xab6d5be0);
    // Fifty points keep even the six-term quadric far from fitting its input merely for lack of
    // data.
    QEL_ASSERT(_min_face_points >= 50, 0xdebba16a);
    QEL_ASSERT(_min_valid_depth_proportion > 0.4f, 0xa9e6f3c6);
    QEL_ASSERT(_max_face_threshold_neighbours > 1.0f, 0x50af7b08);
}

// Works in two passes, because the depth band hangs on the nearest point, which is known only
// after the whole ellipse has been scanned.
std::vector<DepthLivenessEstimatorSimple::FacePoint> DepthLivenessEstimatorSimple::facePoints(
    const DepthMap& map, const cv::Point2f& left_eye, const cv::Point2f& right_eye, int& ellipse_pixels) const {
    const cv::Mat& depth = map.depth;
    const float unit = map.depth_unit_in_millimeters;
    const float half_cols = static_cast<float>(depth.cols) / 2, half_rows = static_cast<float>(depth.rows) / 2;
    const float to_radians = static_cast<float>(M_PI / 180.0);
    // Millimetres sideways per pixel and per millimetre of depth. With 640 columns and a 60 degree
    // field, tan(30) / 320 is about 0.0018, so a pixel 100 columns right of the centre at 500 mm
    // has x of about 90 mm.
    const float kx = std::tan(0.5f * (map.horizontal_fov * to_radians)) / half_cols;
    const float ky = std::tan(0.5f * (map.vertical_fov * to_radians)) / half_rows;

    // For eyes 60 pixels apart the foci lie 24 pixels above and 60 below the midpoint, and the
    // ellipse is 150 pixels long and about 124 wide.
    const qel::liveness::FaceEllipse ellipse(left_eye, right_eye, 0.4f, 1.0f, 2.5f);
    const cv::Range rows = ellipse.rows(depth.rows), cols = ellipse.cols(depth.cols);
    std::vector<FacePoint> points;
    ellipse_pixels = 0;
    for (int i = rows.start; i < rows.end; ++i) {
        const std::uint16_t* row = depth.ptr<std::uint16_t>(i);
        for (int j = cols.start; j < cols.end; ++j) {
            if (!ellipse.contains(j, i)) continue;
            // Counted before the depth tests, so that holes, far pixels and edges all lower the
            // valid proportion the caller computes.
            ++ellipse_pixels;
            const std::int32_t v = row[j];
            if (v == 0) continue;
            const float z = static_cast<float>(v) * unit;
            if (z > _max_face_depth) continue;
            // The limit is in millimetres and applies to the sum over the neighbourhood, not to a
            // single step.
            if (unit * static_cast<float>(neighbourSum(depth, j, i, v)) > _max_face_threshold_neighbours) continue;
            points.push_back({kx * (static_cast<float>(j) - half_cols) * z, z, ky * (half_rows - static_cast<float>(i)) * z});
        }
    }

    // With the nearest point at 400 and a range of 150, depths below 550 stay; both ends of the
    // band are exclusive.
    float nearest = 1e9f;
    for (const FacePoint& p : points) nearest = std::min(nearest, p.depth);
    std::vector<FacePoint> kept;
    for (const FacePoint& p : points)
        if (p.depth > _min_face_depth && p.depth < nearest + _max_face_depth_range) kept.push_back(p);
    // Guards the division by the count below.
    if (kept.empty()) return kept;
    float sx = 0, sd = 0, sy = 0;
    for (const FacePoint& p : kept) {
        sx += p.x;
        sd += p.depth;
        sy += p.y;
    }
    const float inverse = 1.0f / static_cast<float>(kept.size());
    const FacePoint mean{sx * inverse, sd * inverse, sy * inverse};
    // Centring leaves the fit errors unchanged in exact arithmetic, since both surfaces have a
    // constant and all lower terms to absorb a shift, but it keeps the squared terms small enough
    // for float.
    for (FacePoint& p : kept) p = {p.x - mean.x, p.depth - mean.depth, p.y - mean.y};
    return kept;
}

DepthLivenessEstimator::Verdict DepthLivenessEstimatorSimple::estimateLiveness(const RawSample& sample,
                                                                               const DepthMap& map) const {
    const cv::Mat& depth = map.depth;
    const std::int32_t depth_map_rows = depth.rows, depth_map_cols = depth.cols;
    const std::size_t depth_data_stride_in_bytes = depth.step[0];
    const void* depth_data = depth.data;
    QEL_ASSERT(depth_map_rows > 0, 0x5f012548);
    QEL_ASSERT(depth_map_cols > 0, 0xfc004902);
    QEL_ASSERT(map.depth_map_2_image_scale_x > 0, 0x827a5cc8);
    QEL_ASSERT(map.depth_map_2_image_scale_y > 0, 0x56978f2c);
    QEL_ASSERT(map.horizontal_fov > 0, 0xedc422f9);
    QEL_ASSERT(map.vertical_fov > 0, 0x0db64537);
    QEL_ASSERT(map.depth_unit_in_millimeters > 0, 0xa7396d9c);
    QEL_ASSERT(depth_data, 0x7e12df77);
    // The column count was checked to be positive above; a negative one would turn into a huge
    // unsigned number here.
    QEL_ASSERT(depth_data_stride_in_bytes >= depth_map_cols * sizeof(uint16_t), 0xb3e15d0a);
    QEL_ASSERT(depth_data_stride_in_bytes % sizeof(uint16_t) == 0, 0x60a94c76);
    checkFiniteGeometry(map, true);

    const QelKeyPoints original_keypoints = sample.keypointsInOriginalImage();
    QEL_ASSERT(original_keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_LEFT_EYE), 0x8c7fe8d8);
    QEL_ASSERT(original_keypoints.isAvailable(qel::fitter::QelKeyPoints::FF_RIGHT_EYE), 0x4f9758a8);
    // Inverts image = offset + scale * depth pixel: with offset 20 and scale 2, image x 320
    // becomes 150.
    const auto toDepth = [&](const cv::Point2d& p) {
        return cv::Point2f(
            (static_cast<float>(p.x) - map.depth_map_2_image_offset_x) / map.depth_map_2_image_scale_x,
            (static_cast<float>(p.y) - map.depth_map_2_image_offset_y) / map.depth_map_2_image_scale_y);
    };
    const cv::Point2f left = toDepth(original_keypoints.getPoint(QelKeyPoints::FF_LEFT_EYE));
    const cv::Point2f right = toDepth(original_keypoints.getPoint(QelKeyPoints::FF_RIGHT_EYE));

    int n = 0;
    const std::vector<FacePoint> points = facePoints(map, left, right, n);
    const auto k = static_cast<std::int32_t>(points.size());
    // An empty ellipse makes the quotient NaN, which passes the first comparison; the point count
    // of 0 then gives NOT_ENOUGH_DATA.
    if (static_cast<float>(k) / static_cast<float>(n) < _min_valid_depth_proportion || k < _min_face_points)
        return Verdict::NOT_ENOUGH_DATA;
    // The plane goes first, as it settles flat pictures without the larger fit. With thresholds 4
    // and 2, a plane error of 6 and a quadric error of 1.5 mean FAKE, a quadric error of 2.5 REAL.
    if (planeFitError(points) < _plane_error_threshold) return Verdict::FAKE;
    return quadricFitError(points) < _sqsurf_error_threshold ? Verdict::FAKE : Verdict::REAL;
}

namespace {

// The root-mean-square residual of the least-squares fit of depth by the `n` terms of
// `terms`(point, row) over the points; a solution of another size fails with `code`.
template <class Terms>
float surfaceFitError(const std::vector<DepthLivenessEstimatorSimple::FacePoint>& points, int n, Terms terms,
                      std::uint32_t code) {
    const int m = static_cast<int>(points.size());
    cv::Mat a(m, n, CV_32F), b(m, 1, CV_32F);
    for (int i = 0; i < m; ++i) {
        // The matrix starts uninitialised, so `terms` must write all n entries of the row.
        terms(points[static_cast<std::size_t>(i)], a.ptr<float>(i));
        b.at<float>(i) = points[static_cast<std::size_t>(i)].depth;
    }
    const std::vector<float> solution = DepthLivenessEstimatorSimple::solveLeastSquares(a, b);
    if (solution.size() != static_cast<std::size_t>(n)) qel::utils::rassert::failAssertion("solution.size() == n", code);
    return rmsResidual(a, b, solution);
}

}  // namespace

// Fits depth = c0 + c1 x + c2 y; the error is measured along the depth axis, so a tilted flat
// picture still fits closely.
float DepthLivenessEstimatorSimple::planeFitError(const std::vector<FacePoint>& points) {
    return surfaceFitError(
        points, 3,
        [](const FacePoint& p, float* row) {
            row[0] = 1;
            row[1] = p.x;
            row[2] = p.y;
        },
        0x92c40f44);
}

// Adds the second-order terms to the plane's, so that a bent sheet such as depth = x * x / 200
// also fits closely.
float DepthLivenessEstimatorSimple::quadricFitError(const std::vector<FacePoint>& points) {
    return surfaceFitError(
        points, 6,
        [](const FacePoint& p, float* row) {
            row[0] = 1;
            row[1] = p.x;
            row[2] = p.y;
            row[3] = p.x * p.y;
            row[4] = p.x * p.x;
            row[5] = p.y * p.y;
        },
        0x8b3b4f45);
}

std::vector<float> DepthLivenessEstimatorSimple::solveLeastSquares(const cv::Mat& a, const cv::Mat& b) {
    QEL_ASSERT(a.rows > 0, 0x684ffdf5);
    QEL_ASSERT(a.rows == b.rows, 0x28d749d0);
    QEL_ASSERT(a.cols > 0, 0x937f0d85);
    QEL_ASSERT(a.type() == CV_32FC1 && b.type() == CV_32FC1 && b.cols == 1, 0x5421ab76);
    const int n = a.cols;
    std::vector<float> scales(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        float sum = 0;
        for (int i = 0; i < a.rows; ++i) sum += a.at<float>(i, k) * a.at<float>(i, k);
        // Brings each column to about unit length, as the normal equations square the condition
        // number and x * x dwarfs the constant column. The 1e-9 keeps a column of zeros from
        // dividing by zero.
        scales[static_cast<std::size_t>(k)] = static_cast<float>(1.0 / std::sqrt(static_cast<double>(sum) + 1e-9));
    }
    cv::Mat scaled(a.rows, n, CV_32F);
    for (int i = 0; i < a.rows; ++i) {
        const float* in = a.ptr<float>(i);
        float* out = scaled.ptr<float>(i);
        for (int k = 0; k < n; ++k) out[k] = in[k] * scales[static_cast<std::size_t>(k)];
    }
    cv::Mat result;
    // DECOMP_NORMAL reduces the system to n x n first, so the decomposition's size does not grow
    // with the number of points.
    const bool success = cv::solve(scaled, b, result, cv::DECOMP_SVD | cv::DECOMP_NORMAL);
    QEL_ASSERT(success, 0x40aace24);
    QEL_ASSERT(result.rows == n, 0xed4547e7);
    QEL_ASSERT(result.cols == 1, 0x91bbd390);
    std::vector<float> c(static_cast<std::size_t>(n));
    // Undoes the scaling: a column of length 50 was multiplied by 0.02, so a solved 10 stands for
    // a coefficient of 0.2.
    for (int k = 0; k < n; ++k) c[static_cast<std::size_t>(k)] = result.at<float>(k) * scales[static_cast<std::size_t>(k)];
    return c;
}

}  // namespace murn::vultex
