#pragma once
// Made depth scenes for the depth and infrared liveness tests and benchmarks: a surface 600 mm in
// front of a camera with 60 x 45 degree fields of view, seen as a depth map (1 mm units) of any
// size; the face's eyes 65 mm apart, 20 mm above the surface's centre. Surfaces: a plane facing
// the camera, the plane turned 30 degrees about the vertical, a photo bent on a cylinder of
// radius 150 mm (axis vertical, or turned 45 degrees in the image plane), and a face relief (half ellipsoid 150 x 190 x 160 mm with a 25 mm nose and
// 10 mm eye sockets). Options add 1 mm Gaussian noise, or holes (no depth) as discs 2 to 5
// pixels across covering 10 % of the map. Also an 8-bit Lambertian render lit along the optical
// axis (the infrared frame of the scene).
#include <cmath>
#include <cstdint>
#include <random>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace depth_scenes {

enum class Surface { kPlane, kTiltedPlane, kCylinder, kTurnedCylinder, kFaceRelief };

inline const char* name(Surface s) {
    switch (s) {
        case Surface::kPlane: return "plane";
        case Surface::kTiltedPlane: return "plane tilted 30 degrees";
        case Surface::kCylinder: return "photo on a cylinder";
        case Surface::kTurnedCylinder: return "photo on a cylinder turned 45 degrees";
        case Surface::kFaceRelief: return "face relief";
    }
    return "";
}

constexpr double kDistance = 600, kHorizontalFov = 60, kVerticalFov = 45;
constexpr double kEyeHalfDistance = 32.5, kEyeHeight = 20;

// Per-pixel ray slopes of a map of `size`, as the depth estimators compute them.
struct Rays {
    double kx, ky, half_cols, half_rows;
    explicit Rays(cv::Size size)
        : kx(std::tan(kHorizontalFov * M_PI / 360) / (size.width / 2.0)),
          ky(std::tan(kVerticalFov * M_PI / 360) / (size.height / 2.0)),
          half_cols(size.width / 2.0),
          half_rows(size.height / 2.0) {}
    double tx(double j) const { return kx * (j - half_cols); }
    double ty(double i) const { return ky * (half_rows - i); }
    // Pixel of a point (x right, y up, z depth), millimetres.
    cv::Point2f pixel(double x, double y, double z) const {
        return {static_cast<float>(x / (z * kx) + half_cols), static_cast<float>(half_rows - y / (z * ky))};
    }
};

inline double gaussian(double x, double y, double cx, double cy, double sigma) {
    return std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * sigma * sigma));
}

// Depth of the face relief at (x, y); 0 outside the ellipsoid.
inline double reliefDepth(double x, double y) {
    const double u = x / 75, v = y / 95, r = 1 - u * u - v * v;
    if (r <= 0) return 0;
    const double nose = 25 * gaussian(x, y, 0, -5, 9);
    const double sockets = 10 * (gaussian(x, y, -kEyeHalfDistance, kEyeHeight, 9) +
                                 gaussian(x, y, kEyeHalfDistance, kEyeHeight, 9));
    return kDistance + 80 - 80 * std::sqrt(r) - nose + sockets;
}

// Depth along the optical axis (millimetres) of the ray through pixel (j, i); 0 for no surface.
inline double surfaceDepth(Surface surface, const Rays& rays, double j, double i) {
    const double tx = rays.tx(j), ty = rays.ty(i);
    switch (surface) {
        case Surface::kPlane: return kDistance;
        case Surface::kTiltedPlane: return kDistance / (1 - tx * std::tan(M_PI / 6));
        case Surface::kCylinder:
        case Surface::kTurnedCylinder: {
            // The ray's slope across the axis: along x, or along (1, -1) / sqrt(2) when turned.
            const double t = surface == Surface::kCylinder ? tx : (tx - ty) / std::sqrt(2.0);
            const double r = 150, c = kDistance + r, a = 1 + t * t;
            const double disc = c * c - a * (c * c - r * r);
            return disc < 0 ? 0 : (c - std::sqrt(disc)) / a;
        }
        case Surface::kFaceRelief: {
            double z = kDistance;
            for (int k = 0; k < 30; ++k) {
                const double next = reliefDepth(z * tx, z * ty);
                if (next == 0) return 0;
                z = 0.5 * (z + next);
            }
            return z;
        }
    }
    return 0;
}

struct Options {
    bool noise = false;
    bool holes = false;
    bool pixel_holes = false;  // holes of one pixel instead of discs
    std::uint32_t seed = 7;
};

// The scene's depth map (CV_16U, millimetres).
inline cv::Mat depthMap(Surface surface, cv::Size size, const Options& options = {}) {
    const Rays rays(size);
    std::mt19937 random(options.seed);
    std::normal_distribution<double> noise(0, 1);
    cv::Mat depth(size, CV_16U);
    for (int i = 0; i < size.height; ++i)
        for (int j = 0; j < size.width; ++j) {
            double z = surfaceDepth(surface, rays, j, i);
            if (z > 0 && options.noise) z += noise(random);
            depth.at<std::uint16_t>(i, j) = static_cast<std::uint16_t>(z > 0 ? std::lround(z) : 0);
        }
    if (options.holes || options.pixel_holes) {
        cv::Mat hole(size, CV_8U, cv::Scalar(0));
        std::uniform_int_distribution<int> x(0, size.width - 1), y(0, size.height - 1), across(2, 5);
        while (cv::countNonZero(hole) < size.area() / 10) {
            const cv::Point at(x(random), y(random));
            if (options.pixel_holes) {
                hole.at<std::uint8_t>(at) = 1;
                continue;
            }
            const int d = across(random);
            for (int di = 0; di < d; ++di)
                for (int dj = 0; dj < d; ++dj) {
                    const double rx = dj - (d - 1) / 2.0, ry = di - (d - 1) / 2.0;
                    const cv::Point p(at.x + dj, at.y + di);
                    if (rx * rx + ry * ry <= d * d / 4.0 && p.x < size.width && p.y < size.height)
                        hole.at<std::uint8_t>(p) = 1;
                }
        }
        depth.setTo(0, hole);
    }
    return depth;
}

// The eyes in the pixels of a map of `size`: left on the image's left.
inline std::pair<cv::Point2f, cv::Point2f> eyes(cv::Size size) {
    const Rays rays(size);
    return {rays.pixel(-kEyeHalfDistance, kEyeHeight, kDistance), rays.pixel(kEyeHalfDistance, kEyeHeight, kDistance)};
}

// The scene lit along the optical axis: brightness 230 times the cosine between the surface
// normal and the axis (8-bit), black where there is no surface.
inline cv::Mat lambertian(Surface surface, cv::Size size) {
    const cv::Mat depth = depthMap(surface, size);
    const Rays rays(size);
    cv::Mat points(size, CV_64FC3);
    for (int i = 0; i < size.height; ++i)
        for (int j = 0; j < size.width; ++j) {
            const double z = surfaceDepth(surface, rays, j, i);
            points.at<cv::Vec3d>(i, j) = {z * rays.tx(j), z * rays.ty(i), z};
        }
    cv::Mat image(size, CV_8U, cv::Scalar(0));
    for (int i = 1; i + 1 < size.height; ++i)
        for (int j = 1; j + 1 < size.width; ++j) {
            if (!depth.at<std::uint16_t>(i, j)) continue;
            const cv::Vec3d dx = points.at<cv::Vec3d>(i, j + 1) - points.at<cv::Vec3d>(i, j - 1);
            const cv::Vec3d dy = points.at<cv::Vec3d>(i - 1, j) - points.at<cv::Vec3d>(i + 1, j);
            const cv::Vec3d n = cv::normalize(dx.cross(dy));
            image.at<std::uint8_t>(i, j) = cv::saturate_cast<std::uint8_t>(230 * std::abs(n[2]));
        }
    return image;
}

}  // namespace depth_scenes
