#pragma once
// The depth liveness variant "the_one": the depths of an elliptic face region around the eyes
// become points in millimetres (through the depth camera's fields of view); pixels too far or
// on a depth edge are dropped, the points of a band behind the nearest one kept and centred. A
// plane or a quadric surface that fits them closer than its threshold (root-mean-square error,
// millimetres) means FAKE; neither means REAL; too few points, NOT_ENOUGH_DATA.
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "liveness/depth_ir_estimators.h"

namespace murn::vultex {

class ConfigWithOverrides;

class DepthLivenessEstimatorSimple : public DepthLivenessEstimator {
public:
    // A face point: x (right of the optical axis), depth, y (above it), millimetres.
    struct FacePoint {
        float x, depth, y;
    };

    // Keys (all required): min_face_depth, max_face_depth, max_face_depth_range,
    // plane_error_threshold, sqsurf_error_threshold (> 0), min_face_points (>= 50),
    // min_valid_depth_proportion (> 0.4), max_face_threshold_neighbours (> 1). No model file.
    DepthLivenessEstimatorSimple(const ConfigWithOverrides& config, const std::string& root);

    Verdict estimateLiveness(const RawSample& sample, const DepthMap& depth_map) const override;
    bool estimatesConcurrently() const override { return true; }

    // The kept, centred face points of the eyes (depth-map coordinates) and the number N of
    // face-ellipse pixels; exposed for tests and benchmarks.
    std::vector<FacePoint> facePoints(const DepthMap& depth_map, const cv::Point2f& left_eye,
                                      const cv::Point2f& right_eye, int& ellipse_pixels) const;

    static float planeFitError(const std::vector<FacePoint>& points);
    static float quadricFitError(const std::vector<FacePoint>& points);
    // Least-squares solution of a (m x n, CV_32F) x = b (m x 1, CV_32F) through column-scaled
    // normal equations solved by singular value decomposition.
    static std::vector<float> solveLeastSquares(const cv::Mat& a, const cv::Mat& b);

private:
    float _max_face_threshold_neighbours = 0;
    float _max_face_depth = 0;
    float _min_face_depth = 0;
    float _max_face_depth_range = 0;
    float _plane_error_threshold = 0;
    float _sqsurf_error_threshold = 0;
    std::int32_t _min_face_points = 0;
    float _min_valid_depth_proportion = 0;
};

}  // namespace murn::vultex
