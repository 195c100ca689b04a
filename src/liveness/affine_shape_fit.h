#pragma once
// How well a rigid shape seen through one affine camera per frame explains landmark tracks:
// F frames of N points are normalised (centroid at the origin, mean distance 10), then the
// cameras and the shape are fitted by alternating damped Gauss-Newton steps under one of
// three depth models (free depth per point, depth on a quadratic surface, all points at depth
// 1), and the mean reprojection error is returned. Arithmetic is single precision except the
// normalisation, the column scales, the sums of the normal equations (double, rounded to float
// once) and the stopping test. One object per thread.
#include <array>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

namespace qel {

class AffineShapeFit {
public:
    using Data = std::vector<std::vector<cv::Point2d>>;

    AffineShapeFit() = default;

    // Resets every member from F > 1 frames of N > 2 points each (code 0 otherwise).
    void init(const Data& data);
    // One pass: cameras, then points, then (surface model without free depth) the surface.
    void step(bool use_z, bool fit_surface, float rate);
    // (mean reprojection error, number of terms).
    std::pair<float, float> meanError() const;
    // init, then steps at rate 0.4 until the third step that does not improve by 1e-5 (misses
    // are counted in total) or 100 steps; the last mean error.
    float fitError(const Data& data, bool use_z, bool fit_surface);

    // The rows hold a residual followed by k derivatives each; the damped Gauss-Newton
    // corrections of the k unknowns (columns scaled to unit length, Cholesky, SVD when the
    // normal matrix is not positive definite).
    static void solveNormalEquations(const std::vector<float>& rows, int k, float* corrections);

    // Steps made by the last fitError.
    int stepsTaken() const { return _steps_taken; }
    const std::vector<cv::Point3f>& shape() const { return _shape; }
    const std::array<float, 6>& surface() const { return _surface; }

private:
    using Camera = std::array<float, 8>;

    static std::vector<cv::Point2f> normalizeFrame(const std::vector<cv::Point2d>& points);
    void updateCameras(float rate);
    void updatePoints(float rate);
    void updateSurface(float rate);
    float surfaceDepth(float x, float y) const;

    bool _use_z_flag = true;
    int _points_count = 0;
    std::array<float, 6> _surface{0, 0, 0, 0, 0, 1};
    std::vector<std::vector<cv::Point2f>> _observations;
    std::vector<cv::Point3f> _shape;
    std::vector<Camera> _cameras;
    std::vector<float> _rows;  // scratch rows of the current solve
    int _steps_taken = 0;
};

}  // namespace qel
