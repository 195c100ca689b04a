/*
 * Measures how well several frames of the same 2D points agree with one shared 3D shape seen by an
 * affine camera per frame; fitError returns the mean distance left over. init normalizes the
 * frames and sets the starting guess, and each step then adjusts cameras, points and optionally a
 * quadratic depth surface in turn, holding the others fixed. These updates share the scratch
 * buffer _rows, which each refills before calling solveNormalEquations.
 */
#include "liveness/affine_shape_fit.h"

#include <cmath>

#include <opencv2/core.hpp>

#include "utils/rassert/error.h"

namespace qel {

// Moves the centroid to the origin and makes the mean distance from it 10, so position and size in
// the image drop out: (0,0) and (4,0) become (-10,0) and (10,0). The points must not all coincide,
// since that mean distance is a divisor.
std::vector<cv::Point2f> AffineShapeFit::normalizeFrame(const std::vector<cv::Point2d>& points) {
    double cx = 0, cy = 0;
    for (const auto& p : points) {
        cx += p.x;
        cy += p.y;
    }
    const double count = static_cast<double>(points.size());
    cx /= count;
    cy /= count;
    double spread = 0;
    for (const auto& p : points) spread += std::sqrt((p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy));
    const double scale = 10.0 / (spread / count);
    std::vector<cv::Point2f> out;
    out.reserve(points.size());
    for (const auto& p : points)
        out.emplace_back(static_cast<float>((p.x - cx) * scale), static_cast<float>((p.y - cy) * scale));
    return out;
}

void AffineShapeFit::init(const Data& data) {
    QEL_ASSERT(data.size() > 1, 0);
    QEL_ASSERT(data[0].size() > 2, 0);
    for (std::size_t i = 1; i < data.size(); ++i) QEL_ASSERT(data[i].size() == data[0].size(), 0);
    _observations.clear();
    _observations.reserve(data.size());
    for (const auto& frame : data) _observations.push_back(normalizeFrame(frame));
    _points_count = static_cast<int>(data[0].size());
    // Two rows of four numbers, one for each image coordinate: this start passes x and y through
    // and ignores depth.
    _cameras.assign(data.size(), Camera{1, 0, 0, 0, 0, 1, 0, 0});
    const double inverse = 1.0 / static_cast<double>(data.size());
    _shape.assign(static_cast<std::size_t>(_points_count), cv::Point3f(0, 0, 1));
    for (int j = 0; j < _points_count; ++j) {
        float sx = 0, sy = 0;
        for (const auto& frame : _observations) {
            sx += frame[j].x;
            sy += frame[j].y;
        }
        _shape[j].x = static_cast<float>(sx * inverse);
        _shape[j].y = static_cast<float>(sy * inverse);
    }
    // The constant surface 1 matches the depth of 1 given to the points above.
    _surface = {0, 0, 0, 0, 0, 1};
    _use_z_flag = true;
}

// Each row holds a residual and then its k derivatives, with k at most 8 to fit the arrays.
// Columns are scaled to about unit length before solving and the solution is scaled back: a column
// (3, 4) gets the factor 0.2. The 1e-9 keeps an all-zero column from dividing by zero.
void AffineShapeFit::solveNormalEquations(const std::vector<float>& rows, int k, float* corrections) {
    const int stride = k + 1;
    const std::size_t count = rows.size() / static_cast<std::size_t>(stride);
    // Sums of float products in double (each product is exact there), rounded to float once.
    double squares[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < count; ++i) {
        const float* row = rows.data() + i * stride + 1;
        for (int c = 0; c < k; ++c) squares[c] += static_cast<double>(row[c] * row[c]);
    }
    float scales[8];
    for (int c = 0; c < k; ++c)
        scales[c] = static_cast<float>(1.0 / (static_cast<double>(std::sqrt(static_cast<float>(squares[c]))) + 1e-9));

    double sums[64] = {}, right_sums[8] = {};
    double scaled[8];
    for (std::size_t i = 0; i < count; ++i) {
        const float* row = rows.data() + i * stride;
        const double r = row[0];
        for (int c = 0; c < k; ++c) scaled[c] = static_cast<double>(row[c + 1] * scales[c]);
        for (int c = 0; c < k; ++c) {
            const double v = scaled[c];
            for (int d = c; d < k; ++d) sums[c * k + d] += v * scaled[d];
            right_sums[c] += r * v;
        }
    }
    float a[64], b[8];
    for (int c = 0; c < k; ++c) {
        b[c] = static_cast<float>(-right_sums[c]);
        for (int d = c; d < k; ++d) a[c * k + d] = a[d * k + c] = static_cast<float>(sums[c * k + d]);
    }
    const cv::Mat normal(k, k, CV_32F, a), right(k, 1, CV_32F, b);
    cv::Mat result;
    // Cholesky needs a positive definite matrix. An all-zero depth column breaks that, as does the
    // first camera update, where a depth of 1 everywhere duplicates the offset column; SVD still
    // gives a solution.
    if (!cv::solve(normal, right, result, cv::DECOMP_CHOLESKY)) cv::solve(normal, right, result, cv::DECOMP_SVD);
    const int N = k;
    QEL_ASSERT(result.rows == N, 0);
    QEL_ASSERT(result.cols == 1, 0);
    for (int c = 0; c < k; ++c) corrections[c] = result.at<float>(c) * scales[c];
}

void AffineShapeFit::updateCameras(float rate) {
    for (std::size_t f = 0; f < _cameras.size(); ++f) {
        Camera& p = _cameras[f];
        const auto& observed = _observations[f];
        _rows.clear();
        for (int j = 0; j < _points_count; ++j) {
            const cv::Point3f& s = _shape[j];
            // Residuals are prediction minus observation. They are linear in the camera, so a rate
            // of 1 would land on the least-squares camera and 0.4 goes 40 percent of the way.
            const float u = p[0] * s.x + p[1] * s.y + p[2] * s.z + p[3] - observed[j].x;
            const float v = p[4] * s.x + p[5] * s.y + p[6] * s.z + p[7] - observed[j].y;
            _rows.insert(_rows.end(), {u, s.x, s.y, s.z, 1.f, 0.f, 0.f, 0.f, 0.f});
            _rows.insert(_rows.end(), {v, 0.f, 0.f, 0.f, 0.f, s.x, s.y, s.z, 1.f});
        }
        float delta[8];
        solveNormalEquations(_rows, 8, delta);
        for (int c = 0; c < 8; ++c) p[c] += rate * delta[c];
    }
}

void AffineShapeFit::updatePoints(float rate) {
    // A factor of 0 empties the third column, so z gets no correction and only x and y move.
    const float depth = _use_z_flag ? 1.f : 0.f;
    for (int j = 0; j < _points_count; ++j) {
        cv::Point3f& s = _shape[j];
        _rows.clear();
        for (std::size_t f = 0; f < _cameras.size(); ++f) {
            const Camera& p = _cameras[f];
            const cv::Point2f& o = _observations[f][j];
            const float u = p[0] * s.x + p[1] * s.y + p[2] * s.z + p[3] - o.x;
            const float v = p[4] * s.x + p[5] * s.y + p[6] * s.z + p[7] - o.y;
            _rows.insert(_rows.end(), {u, p[0], p[1], depth * p[2]});
            _rows.insert(_rows.end(), {v, p[4], p[5], depth * p[6]});
        }
        float delta[3];
        solveNormalEquations(_rows, 3, delta);
        s.x += rate * delta[0];
        s.y += rate * delta[1];
        s.z += rate * delta[2];
    }
}

float AffineShapeFit::surfaceDepth(float x, float y) const {
    const auto& c = _surface;
    return c[0] * x * x + c[1] * y * y + c[2] * x * y + c[3] * x + c[4] * y + c[5];
}

void AffineShapeFit::updateSurface(float rate) {
    QEL_ASSERT(!_use_z_flag, 0);
    _rows.clear();
    for (int j = 0; j < _points_count; ++j) {
        const float x = _shape[j].x, y = _shape[j].y;
        // Computed anew, because updatePoints has moved x and y since s.z was stored.
        const float z = surfaceDepth(x, y);
        // Must keep the coefficient order of surfaceDepth; z is linear in the coefficients, so
        // p[2] and p[6] times these terms are the derivatives.
        const float terms[6] = {x * x, y * y, x * y, x, y, 1.f};
        for (std::size_t f = 0; f < _cameras.size(); ++f) {
            const Camera& p = _cameras[f];
            const cv::Point2f& o = _observations[f][j];
            const float u = p[0] * x + p[1] * y + p[2] * z + p[3] - o.x;
            const float v = p[4] * x + p[5] * y + p[6] * z + p[7] - o.y;
            _rows.push_back(u);
            for (float t : terms) _rows.push_back(p[2] * t);
            _rows.push_back(v);
            for (float t : terms) _rows.push_back(p[6] * t);
        }
    }
    float delta[6];
    solveNormalEquations(_rows, 6, delta);
    for (int c = 0; c < 6; ++c) _surface[c] += rate * delta[c];
    for (auto& s : _shape) s.z = surfaceDepth(s.x, s.y);
}

// With use_z each point has its own depth and fit_surface has no effect. With neither, the depths
// stay at the 1 set by init and the fitted shape is flat.
void AffineShapeFit::step(bool use_z, bool fit_surface, float rate) {
    _use_z_flag = use_z;
    updateCameras(rate);
    updatePoints(rate);
    if (fit_surface && !use_z) updateSurface(rate);
}

std::pair<float, float> AffineShapeFit::meanError() const {
    float sum = 0;
    for (std::size_t f = 0; f < _cameras.size(); ++f) {
        const Camera& p = _cameras[f];
        for (int j = 0; j < _points_count; ++j) {
            const cv::Point3f& s = _shape[j];
            const cv::Point2f& o = _observations[f][j];
            const float du = p[0] * s.x + p[1] * s.y + p[2] * s.z + p[3] - o.x;
            const float dv = p[4] * s.x + p[5] * s.y + p[6] * s.z + p[7] - o.y;
            sum += std::sqrt(du * du + dv * dv);
        }
    }
    const float terms = static_cast<float>(_cameras.size()) * static_cast<float>(_points_count);
    return {sum / terms, terms};
}

float AffineShapeFit::fitError(const Data& data, bool use_z, bool fit_surface) {
    init(data);
    double previous = 1e9;
    int misses = 0;
    float error = 0;
    _steps_taken = 0;
    for (int i = 0; i < 100; ++i) {
        step(use_z, fit_surface, 0.4f);
        ++_steps_taken;
        error = meanError().first;
        // A miss is a step that lowers the error by less than 1e-5. Misses need not follow one
        // another, and the third ends the loop; the error returned is that of the last step, not
        // the lowest.
        if (static_cast<double>(error) + 1e-5 > previous) ++misses;
        if (misses > 2) break;
        previous = error;
    }
    return error;
}

}  // namespace qel
