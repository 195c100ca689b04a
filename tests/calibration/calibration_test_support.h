#pragma once
// What the calibrator's tests share: the camera-parameter form written field by field (each
// field can be changed to damage it), synthetic chessboard views with their true corners, and
// views of chessboards and circle grids rendered through a known camera.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "support/byte_writer.h"

namespace calibration_test {

// The form's fields, by default those of opencv-doc's left camera (left_intrinsics.yml).
struct Form {
    std::int32_t begin = 0x50434d56, version = 1, width = 640, height = 480, rows = 3, cols = 3, type = 5;
    std::array<float, 9> k{535.915733f, 0.f, 342.283154f, 0.f, 535.915733f, 235.570829f, 0.f, 0.f, 1.f};
    std::int32_t count = 5;
    std::vector<float> d{-0.266372609f, -0.0385888989f, 0.00178319470f, -0.000281221004f, 0.238391530f};
    std::int32_t end = 0x45434d56;

    std::string bytes() const {
        vultex_test::Bytes b;
        for (std::int32_t v : {begin, version, width, height, rows, cols, type}) b.i32(v);
        for (float v : k) b.f32(v);
        b.i32(count);
        for (float v : d) b.f32(v);
        b.i32(end);
        return b.data;
    }
    cv::Mat cameraMatrix() const { return cv::Mat(3, 3, CV_32F, const_cast<float*>(k.data())).clone(); }
    cv::Mat coefficients() const {
        return cv::Mat(1, static_cast<int>(d.size()), CV_32F, const_cast<float*>(d.data())).clone();
    }
};

// A white 8-bit gray image with a chessboard of `inner` inner corners, squares of `square`
// pixels, its outer top-left corner at `origin`.
inline cv::Mat chessboardView(cv::Size image, cv::Point origin, int square, cv::Size inner = {9, 6}) {
    cv::Mat view(image, CV_8UC1, cv::Scalar(255));
    for (int i = 0; i <= inner.height; ++i)
        for (int j = 0; j <= inner.width; ++j)
            if ((i + j) % 2 == 0)
                cv::rectangle(view, cv::Rect(origin.x + j * square, origin.y + i * square, square, square),
                              cv::Scalar(0), cv::FILLED);
    return view;
}

// The inner corners of that board (pixel centres at integer coordinates).
inline std::vector<cv::Point2f> chessboardCorners(cv::Point origin, int square, cv::Size inner = {9, 6}) {
    std::vector<cv::Point2f> corners;
    for (int i = 1; i <= inner.height; ++i)
        for (int j = 1; j <= inner.width; ++j)
            corners.emplace_back(static_cast<float>(origin.x + j * square) - 0.5f,
                                 static_cast<float>(origin.y + i * square) - 0.5f);
    return corners;
}

// The largest distance from a true corner to the nearest of `found` (count pairs).
inline float worstCornerError(const std::vector<cv::Point2f>& truth, const float* found, int count) {
    float worst = 0;
    for (const cv::Point2f& t : truth) {
        float best = 1e9f;
        for (int i = 0; i < count; ++i)
            best = std::min(best, static_cast<float>(cv::norm(t - cv::Point2f(found[2 * i], found[2 * i + 1]))));
        worst = std::max(worst, best);
    }
    return worst;
}

// A pinhole camera with OpenCV's distortion (k1, k2, p1, p2, k3).
struct Camera {
    cv::Size size;
    cv::Matx33d k;
    cv::Matx<double, 1, 5> d;
};

// The planar patterns the calibrator finds, in units of the pattern's step: chessboard inner
// corners (j, i), symmetric circles (j, i), asymmetric circles (2j + i % 2, i).
enum class Pattern { kChessboard, kSymmetricCircles, kAsymmetricCircles };

inline cv::Point2d patternPoint(Pattern pattern, int i, int j) {
    return {pattern == Pattern::kAsymmetricCircles ? 2.0 * j + i % 2 : double(j), double(i)};
}

inline std::vector<cv::Point3f> patternPlane(Pattern pattern, cv::Size points) {
    std::vector<cv::Point3f> plane;
    for (int i = 0; i < points.height; ++i)
        for (int j = 0; j < points.width; ++j) {
            const cv::Point2d p = patternPoint(pattern, i, j);
            plane.emplace_back(float(p.x), float(p.y), 0.0f);
        }
    return plane;
}

// A pattern drawn black on a white sheet, `texel` pixels a unit, two units of margin beyond
// its points (chessboards: one white unit beyond the outer squares). The points span `low` to
// `high`; the unit point (u, v) is drawn at pixel ((u - origin.x) x texel, (v - origin.y) x texel).
struct PatternSheet {
    cv::Mat image;
    cv::Point2d low, high, origin;
};

inline PatternSheet drawPatternSheet(Pattern pattern, cv::Size points, int texel) {
    constexpr int margin_units = 2;
    PatternSheet sheet;
    sheet.low = sheet.high = patternPoint(pattern, 0, 0);
    for (int i = 0; i < points.height; ++i)
        for (int j = 0; j < points.width; ++j) {
            const cv::Point2d p = patternPoint(pattern, i, j);
            sheet.high = {std::max(sheet.high.x, p.x), std::max(sheet.high.y, p.y)};
        }
    sheet.origin = sheet.low - cv::Point2d(margin_units, margin_units);
    const cv::Size units(int(sheet.high.x - sheet.low.x) + 2 * margin_units,
                         int(sheet.high.y - sheet.low.y) + 2 * margin_units);
    sheet.image = cv::Mat(units * texel, CV_8UC1, cv::Scalar(255));
    const auto at = [&](double u, double v) {
        return cv::Point(int((u - sheet.origin.x) * texel), int((v - sheet.origin.y) * texel));
    };
    if (pattern == Pattern::kChessboard) {
        for (int i = -1; i < points.height; ++i)
            for (int j = -1; j < points.width; ++j)
                if ((i + j + 2) % 2 == 0)
                    cv::rectangle(sheet.image, cv::Rect(at(j, i), at(j + 1, i + 1)), 0, cv::FILLED);
    } else {
        for (int i = 0; i < points.height; ++i)
            for (int j = 0; j < points.width; ++j) {
                const cv::Point2d p = patternPoint(pattern, i, j);
                cv::circle(sheet.image, at(p.x, p.y), texel * 3 / 10, 0, cv::FILLED, cv::LINE_AA);
            }
    }
    return sheet;
}

// The sheet's pattern with its middle at `centre` (camera frame, units), turned by the Rodrigues
// vector `turn`: pattern units (u, v, 1) to camera coordinates.
inline cv::Matx33d patternPlacement(const PatternSheet& sheet, cv::Vec3d turn, cv::Vec3d centre) {
    const cv::Point2d middle = (sheet.low + sheet.high) * 0.5;
    cv::Matx33d r;
    cv::Rodrigues(turn, r);
    const cv::Vec3d shift = centre - r * cv::Vec3d(middle.x, middle.y, 0);
    return {r(0, 0), r(0, 1), shift[0], r(1, 0), r(1, 1), shift[1], r(2, 0), r(2, 1), shift[2]};
}

// Views of planar patterns through a camera: for each pixel of a view, where it lies on an
// undistorted canvas (computed once, as the costliest part).
class Renderer {
public:
    explicit Renderer(const Camera& camera) : camera_(camera), margin_(camera.size.width / 2) {
        std::vector<cv::Point2f> pixels, ideal;
        for (int y = 0; y < camera.size.height; ++y)
            for (int x = 0; x < camera.size.width; ++x) pixels.emplace_back(float(x), float(y));
        cv::undistortPoints(pixels, ideal, camera.k, camera.d, cv::noArray(), camera.k,
                            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-9));
        map_ = cv::Mat(camera.size, CV_32FC2, ideal.data()).clone();
        map_ += cv::Scalar(margin_, margin_);
    }

    // An 8-bit gray view of `pattern` (`points` per row and column): the pattern's centre at
    // `centre` (camera frame, pattern units), turned by the Rodrigues vector `turn`. The pattern
    // is drawn on a sheet, projected onto the undistorted canvas, then moved to where the
    // camera's distortion puts each pixel.
    cv::Mat render(Pattern pattern, cv::Size points, cv::Vec3d turn, cv::Vec3d centre) const {
        constexpr int texel = 24;
        const PatternSheet sheet = drawPatternSheet(pattern, points, texel);
        // Sheet pixel -> pattern units -> camera frame -> canvas pixel.
        const cv::Matx33d to_units(1.0 / texel, 0, sheet.origin.x, 0, 1.0 / texel, sheet.origin.y, 0, 0, 1);
        const cv::Matx33d plane = patternPlacement(sheet, turn, centre);
        const cv::Matx33d to_canvas(1, 0, margin_, 0, 1, margin_, 0, 0, 1);
        cv::Mat canvas, view;
        cv::warpPerspective(sheet.image, canvas, cv::Mat(to_canvas * camera_.k * plane * to_units),
                            camera_.size + cv::Size(2 * margin_, 2 * margin_), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                            255);
        cv::remap(canvas, view, map_, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, 255);
        cv::GaussianBlur(view, view, cv::Size(3, 3), 0.7);
        return view;
    }

private:
    Camera camera_;
    int margin_;
    cv::Mat map_;
};

// The tilt of a view: a turn of `degrees` about the axis (x, y) in the image plane.
inline cv::Vec3d tilt(double degrees, double x, double y) {
    const double radians = degrees * CV_PI / 180 / std::hypot(x, y);
    return {x * radians, y * radians, 0};
}

// A pattern of `inner` points per row and column (chessboard inner corners, or asymmetric
// circles) drawn with `texel` pixels a unit on a sheet, seen by a distortion-free camera of
// focal length `focal` at `distance` units, turned by `turn`, its centre at `shift` units from
// the optical axis; the view has a gray background. `truth` receives the points' positions.
inline cv::Mat renderView(cv::Size size, Pattern pattern, cv::Size inner, int texel, double focal,
                          cv::Vec3d turn, cv::Vec2d shift, double distance, std::vector<cv::Point2f>& truth) {
    const PatternSheet sheet = drawPatternSheet(pattern, inner, texel);
    // Sheet pixel coordinates to units: a square's edge lies between two pixels, half a pixel
    // before the first it fills; a circle's centre lies on the pixel it is drawn around.
    const double edge = pattern == Pattern::kChessboard ? 0.5 / texel : 0.0;
    const cv::Matx33d to_units(1.0 / texel, 0, sheet.origin.x + edge, 0, 1.0 / texel, sheet.origin.y + edge, 0, 0, 1);
    const cv::Matx33d plane = patternPlacement(sheet, turn, {shift[0], shift[1], distance});
    const cv::Matx33d k(focal, 0, (size.width - 1) / 2.0, 0, focal, (size.height - 1) / 2.0, 0, 0, 1);
    cv::Mat view;
    cv::warpPerspective(sheet.image, view, cv::Mat(k * plane * to_units), size, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                        150);
    cv::GaussianBlur(view, view, cv::Size(3, 3), 0.7);
    truth.clear();
    for (int i = 0; i < inner.height; ++i)
        for (int j = 0; j < inner.width; ++j) {
            const cv::Point2d p = patternPoint(pattern, i, j);
            const cv::Vec3d seen = k * plane * cv::Vec3d(p.x, p.y, 1);
            truth.emplace_back(float(seen[0] / seen[2]), float(seen[1] / seen[2]));
        }
    return view;
}

// opencv-doc's left camera (left_intrinsics.yml): a lens of strong barrel distortion.
inline Camera leftCamera() {
    const Form form;
    cv::Matx33d k;
    for (int i = 0; i < 9; ++i) k(i / 3, i % 3) = form.k[static_cast<std::size_t>(i)];
    cv::Matx<double, 1, 5> d;
    for (int i = 0; i < 5; ++i) d(0, i) = form.d[static_cast<std::size_t>(i)];
    return {{form.width, form.height}, k, d};
}

// A camera with every coefficient of the five-coefficient model, its principal point off the
// image centre and unequal focal lengths, so that each calibration flag changes the result.
inline const Camera kTestCamera{{640, 480}, {620, 0, 331, 0, 600, 226, 0, 0, 1}, {-0.22, 0.08, 0.003, -0.002, -0.04}};

// Seven views of a 9 x 6 chessboard 20 squares before the camera at the image centre that
// differ only in tilt: none, +-30 degrees about the horizontal, +-25 about the vertical and
// about a diagonal.
inline std::vector<cv::Mat> tiltedCentreViews(const Renderer& renderer) {
    std::vector<cv::Mat> views;
    for (const cv::Vec3d& turn : {tilt(0, 1, 0), tilt(30, 1, 0), tilt(-30, 1, 0), tilt(25, 0, 1), tilt(-25, 0, 1),
                                 tilt(25, 1, 1), tilt(-25, 1, 1)})
        views.push_back(renderer.render(Pattern::kChessboard, {9, 6}, turn, {0, 0, 20}));
    return views;
}

}  // namespace calibration_test
