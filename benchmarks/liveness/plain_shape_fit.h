/*
 * Fits one affine camera per frame and one shared set of 3D points to 2D tracks by alternating
 * least squares, each pass holding one side fixed while it solves for the other. An entry call
 * resets all state from the tracks, then repeats cameras, points and, for the curved variant, a
 * quadratic depth surface until the mean reprojection error stops falling. The passes communicate
 * only through the stored observations, cameras, shape and surface, so the reset must come first.
 * Each pass builds rows of residual and derivatives, solves them for a full step and adds only a
 * fraction of it.
 */
#pragma once
// The affine shape fit's steps written plainly, the benchmark's peer: each solve builds its
// matrix of scaled derivative rows and forms the normal equations with cv::mulTransposed,
// solving them with cv::solve (Cholesky, then SVD).
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

namespace vultex_test {

class PlainShapeFit {
public:
    using Data = std::vector<std::vector<cv::Point2d>>;

    // Picks one of three models: use_z frees each point's depth and makes fit_surface irrelevant,
    // fit_surface alone ties depth to the quadratic, and neither leaves every z at 1, a plane.
    // Data must hold at least one frame, and each frame at least as many points as the first, in
    // the same order.
    float fitError(const Data& data, bool use_z, bool fit_surface) {
        init(data);
        double previous = 1e9;
        int misses = 0;
        float error = 0;
        for (int i = 0; i < 100; ++i) {
            cameras(0.4f);
            points(use_z, 0.4f);
            if (fit_surface && !use_z) surface(0.4f);
            error = meanError();
            // An iteration that gains less than 1e-5 is a miss: 0.499995 after 0.5 counts. Misses
            // add up over the whole run without being reset, the third ends it, and the error
            // returned is the last one, not the smallest.
            if (static_cast<double>(error) + 1e-5 > previous) ++misses;
            if (misses > 2) break;
            previous = error;
        }
        return error;
    }

private:
    // Rows: residual in column 0, derivatives after it.
    static cv::Mat solve(const cv::Mat& rows) {
        const int k = rows.cols - 1;
        // colRange is only a view, so the clone keeps the scaling below out of the caller's rows.
        cv::Mat j = rows.colRange(1, rows.cols).clone();
        const cv::Mat r = rows.col(0);
        cv::Mat scales(1, k, CV_32F);
        for (int c = 0; c < k; ++c) {
            const double length = std::sqrt(static_cast<float>(cv::sum(j.col(c).mul(j.col(c)))[0]));
            // Brings each column to unit length for conditioning: (3, 4) has length 5 and becomes
            // (0.6, 0.8). The 1e-9 keeps an all-zero column from dividing by zero.
            scales.at<float>(c) = static_cast<float>(1.0 / (length + 1e-9));
            j.col(c) *= scales.at<float>(c);
        }
        // Both sides summed in double and rounded to float, as cv::mulTransposed forms the
        // left side (a float product goes to the system BLAS, whose summation order varies).
        cv::Mat a, b, x, j64, r64;
        cv::mulTransposed(j, a, true);
        j.convertTo(j64, CV_64F);
        r.convertTo(r64, CV_64F);
        // The minus sign makes x the step that reduces the residual, so callers add it.
        cv::Mat(-(j64.t() * r64)).convertTo(b, CV_32F);
        // Cholesky reports failure on a singular matrix, such as one from an all-zero depth
        // column. SVD then gives the minimum-norm answer, which has no step along that column.
        if (!cv::solve(a, b, x, cv::DECOMP_CHOLESKY)) cv::solve(a, b, x, cv::DECOMP_SVD);
        // Undoes the column scaling: an unknown solved as 5 against a column scaled by 0.2 is
        // really 1.
        return x.mul(scales.t());
    }

    void init(const Data& data) {
        obs_.clear();
        for (const auto& frame : data) {
            cv::Point2d c(0, 0);
            for (const auto& p : frame) c += p;
            c *= 1.0 / static_cast<double>(frame.size());
            double m = 0;
            for (const auto& p : frame) m += cv::norm(p - c);
            // Centres each frame and scales it to a mean distance of 10 from its centroid, so a
            // mean of 4 gives a factor of 2.5. Errors are therefore in these units, not pixels.
            // The points of a frame must not all coincide, as their mean distance is the divisor.
            const double s = 10 / (m / static_cast<double>(frame.size()));
            std::vector<cv::Point2f> n;
            for (const auto& p : frame) n.emplace_back(static_cast<float>((p.x - c.x) * s), static_cast<float>((p.y - c.y) * s));
            obs_.push_back(n);
        }
        // Each camera starts as u = x, v = y, and the shape as the mean of the normalised frames.
        cams_.assign(data.size(), {1, 0, 0, 0, 0, 1, 0, 0});
        shape_.assign(data[0].size(), cv::Point3f(0, 0, 1));
        for (std::size_t j = 0; j < shape_.size(); ++j) {
            float sx = 0, sy = 0;
            for (const auto& f : obs_) sx += f[j].x, sy += f[j].y;
            shape_[j].x = static_cast<float>(sx * (1.0 / static_cast<double>(data.size())));
            shape_[j].y = static_cast<float>(sy * (1.0 / static_cast<double>(data.size())));
        }
        // The constant term 1 matches the starting z of every point.
        surf_ = {0, 0, 0, 0, 0, 1};
    }

    void cameras(float rate) {
        for (std::size_t f = 0; f < cams_.size(); ++f) {
            auto& p = cams_[f];
            // Zero-filled because each row writes only five of its nine columns: u depends on the
            // first four parameters and v on the last four.
            cv::Mat rows(static_cast<int>(2 * shape_.size()), 9, CV_32F, cv::Scalar(0));
            for (std::size_t j = 0; j < shape_.size(); ++j) {
                const auto& s = shape_[j];
                float* u = rows.ptr<float>(static_cast<int>(2 * j));
                float* v = rows.ptr<float>(static_cast<int>(2 * j + 1));
                u[0] = p[0] * s.x + p[1] * s.y + p[2] * s.z + p[3] - obs_[f][j].x;
                v[0] = p[4] * s.x + p[5] * s.y + p[6] * s.z + p[7] - obs_[f][j].y;
                u[1] = v[5] = s.x, u[2] = v[6] = s.y, u[3] = v[7] = s.z, u[4] = v[8] = 1;
            }
            const cv::Mat d = solve(rows);
            for (int c = 0; c < 8; ++c) p[c] += rate * d.at<float>(c);
        }
    }

    void points(bool use_z, float rate) {
        for (std::size_t j = 0; j < shape_.size(); ++j) {
            auto& s = shape_[j];
            cv::Mat rows(static_cast<int>(2 * cams_.size()), 4, CV_32F);
            for (std::size_t f = 0; f < cams_.size(); ++f) {
                const auto& p = cams_[f];
                float* u = rows.ptr<float>(static_cast<int>(2 * f));
                float* v = rows.ptr<float>(static_cast<int>(2 * f + 1));
                u[0] = p[0] * s.x + p[1] * s.y + p[2] * s.z + p[3] - obs_[f][j].x;
                v[0] = p[4] * s.x + p[5] * s.y + p[6] * s.z + p[7] - obs_[f][j].y;
                // Without use_z the depth column is zero, so solve leaves s.z unchanged.
                u[1] = p[0], u[2] = p[1], u[3] = use_z ? p[2] : 0.f;
                v[1] = p[4], v[2] = p[5], v[3] = use_z ? p[6] : 0.f;
            }
            const cv::Mat d = solve(rows);
            s.x += rate * d.at<float>(0), s.y += rate * d.at<float>(1), s.z += rate * d.at<float>(2);
        }
    }

    float depth(float x, float y) const {
        return surf_[0] * x * x + surf_[1] * y * y + surf_[2] * x * y + surf_[3] * x + surf_[4] * y + surf_[5];
    }

    void surface(float rate) {
        // The surface is shared, so all points in all frames form one system: 30 frames of 470
        // points give 28200 rows.
        cv::Mat rows(static_cast<int>(2 * cams_.size() * shape_.size()), 7, CV_32F);
        int i = 0;
        for (std::size_t j = 0; j < shape_.size(); ++j) {
            const float x = shape_[j].x, y = shape_[j].y, z = depth(x, y);
            // The order of these terms must match the coefficients in depth.
            const float t[6] = {x * x, y * y, x * y, x, y, 1};
            for (std::size_t f = 0; f < cams_.size(); ++f, i += 2) {
                const auto& p = cams_[f];
                float* u = rows.ptr<float>(i);
                float* v = rows.ptr<float>(i + 1);
                u[0] = p[0] * x + p[1] * y + p[2] * z + p[3] - obs_[f][j].x;
                v[0] = p[4] * x + p[5] * y + p[6] * z + p[7] - obs_[f][j].y;
                // Chain rule: a coefficient moves z by t[c], and z moves u by p[2] and v by p[6].
                for (int c = 0; c < 6; ++c) u[c + 1] = p[2] * t[c], v[c + 1] = p[6] * t[c];
            }
        }
        const cv::Mat d = solve(rows);
        for (int c = 0; c < 6; ++c) surf_[c] += rate * d.at<float>(c);
        // Writes the depths back, since the camera pass and meanError read z from the shape.
        for (auto& s : shape_) s.z = depth(s.x, s.y);
    }

    float meanError() const {
        float sum = 0;
        for (std::size_t f = 0; f < cams_.size(); ++f)
            for (std::size_t j = 0; j < shape_.size(); ++j) {
                const auto& p = cams_[f];
                const auto& s = shape_[j];
                const float du = p[0] * s.x + p[1] * s.y + p[2] * s.z + p[3] - obs_[f][j].x;
                const float dv = p[4] * s.x + p[5] * s.y + p[6] * s.z + p[7] - obs_[f][j].y;
                sum += std::sqrt(du * du + dv * dv);
            }
        return sum / (static_cast<float>(cams_.size()) * static_cast<float>(shape_.size()));
    }

    std::vector<std::vector<cv::Point2f>> obs_;
    std::vector<std::array<float, 8>> cams_;
    std::vector<cv::Point3f> shape_;
    std::array<float, 6> surf_{};
};

}  // namespace vultex_test
