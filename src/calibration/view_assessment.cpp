#include "calibration/view_assessment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include <opencv2/calib3d.hpp>

namespace murn::vultex {
namespace {

using Refusal = ViewAssessment::Refusal;

constexpr std::size_t kLeastViews = 3;

// The nominal camera: focal length the image's larger side, principal point at its centre.
cv::Matx33d nominalCamera(cv::Size size) {
    const double f = std::max(size.width, size.height);
    return {f, 0, size.width / 2.0, 0, f, size.height / 2.0, 0, 0, 1};
}

CameraParameters parametersOf(cv::Size size, const cv::Matx33d& k, const cv::Mat& distortion) {
    CameraParameters p;
    p.width = size.width;
    p.height = size.height;
    for (int i = 0; i < 9; ++i) p.camera_matrix[static_cast<std::size_t>(i)] = static_cast<float>(k(i / 3, i % 3));
    // Five coefficients (k1, k2, p1, p2, k3), of any layout OpenCV gives them in.
    const cv::Mat d = distortion.clone();
    for (int i = 0; i < static_cast<int>(d.total()) && i < 5; ++i)
        p.distortion.push_back(static_cast<float>(d.at<double>(i)));
    if (!d.empty()) p.distortion.resize(5, 0.0f);
    return p;
}

// Refuses parameters no camera has, which views that leave the calibration open can give.
std::optional<Refusal> noCamera(const CameraParameters& p) {
    const auto fault = findCameraParametersFault(p);
    if (!fault) return std::nullopt;
    return Refusal{fault->code,
                   std::string("CameraCalibrator::calibrate: the accepted views give parameters no camera has (") +
                       fault->explanation +
                       "), which leaves the calibration undetermined: add views of the board tilted some 35 degrees "
                       "about each axis, as getTip shows them",
                   TiltAxis::kHorizontal};
}

// Boards whose planes all turn less than this from each other leave the focal length
// undetermined: a board turned in its own plane, or moved across the picture without a tilt,
// shows the same plane to any focal length.
constexpr double kLeastBoardTiltDegrees = 5;

// The largest angle between two of the planes' normals, in degrees (degenerate ones left out).
double largestTilt(const std::vector<cv::Vec3d>& normals) {
    double smallest_cosine = 1;
    for (std::size_t i = 0; i < normals.size(); ++i)
        for (std::size_t j = i + 1; j < normals.size(); ++j)
            if (normals[i] != cv::Vec3d() && normals[j] != cv::Vec3d())
                smallest_cosine = std::min(smallest_cosine, std::abs(normals[i].dot(normals[j])));
    return std::acos(std::min(smallest_cosine, 1.0)) * 180 / CV_PI;
}

std::optional<Refusal> boardsInOnePlane(const std::vector<cv::Vec3d>& normals) {
    if (largestTilt(normals) >= kLeastBoardTiltDegrees) return std::nullopt;
    return Refusal{0x65c1d4b4,
                   "CameraCalibrator::calibrate: the accepted views' boards lie in planes turned less than 5 "
                   "degrees from each other, which leaves the focal length undetermined (turning the board in its "
                   "own plane or moving it across the picture does not tell it): add views of the board tilted "
                   "toward or away from the camera",
                   TiltAxis::kHorizontal};
}

// The normals of the pattern planes in the camera frame of a calibration's poses.
std::vector<cv::Vec3d> posedNormals(const std::vector<cv::Mat>& rotations) {
    std::vector<cv::Vec3d> normals;
    normals.reserve(rotations.size());
    for (const cv::Mat& rotation : rotations) {
        cv::Matx33d r;
        cv::Rodrigues(rotation, r);
        normals.emplace_back(r(0, 2), r(1, 2), r(2, 2));
    }
    return normals;
}

// The largest standard deviation of a focal length that a calibration keeps, as a share of the
// focal length: an accepted calibration is to hold the focal length to a few per cent. Views that
// tell both focal lengths give 0.07 to 0.9 % (opencv-doc's eleven views of its left camera
// 0.28 %), 1.3 % where the model does not fit them (a fixed aspect ratio for unequal focal
// lengths); a few boards that face the camera 2 to 12 %. OpenCV's deviations come from a
// pseudo-inverse, which drops a direction the views leave wholly open: the tilt checks catch those.
constexpr double kMostFocalDeviation = 0.02;

std::string percent(double share) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", 100 * share);
    return text;
}

// Refuses a calibration whose focal lengths its views leave uncertain. `deviations` holds the
// intrinsics' standard deviations as OpenCV gives them (fx, fy first; 0 for a fixed one). A
// board tilted about the vertical axis tells fx, one tilted about the horizontal axis fy.
std::optional<Refusal> focalLengthsUncertain(const cv::Matx33d& k, const cv::Mat& deviations) {
    const double fx = deviations.at<double>(0) / k(0, 0), fy = deviations.at<double>(1) / k(1, 1);
    if (fx <= kMostFocalDeviation && fy <= kMostFocalDeviation) return std::nullopt;
    return Refusal{0x3c8e51d7,
                   "CameraCalibrator::calibrate: the accepted views leave the focal length undetermined (standard "
                   "deviations of fx " +
                       percent(fx) + " and fy " + percent(fy) + ", above " + percent(kMostFocalDeviation) +
                       "): boards tilted about one axis tell only one focal length; add views of the board tilted "
                       "about the other axis too",
                   fx > fy ? TiltAxis::kVertical : TiltAxis::kHorizontal};
}

// Boards that face the camera, slid across the picture and tilted only as a hand holds them, can
// leave the focal length to a false minimum that fits them about as well as the true one, with a
// small standard deviation (opencv-doc's lens, boards held up to 15 degrees off facing it: fx 889
// and 1,067 for 536, deviations of 1.8 and 2.3 %). A view counts as tilted about an axis when its
// board turns this far about it, by the calibrated pose.
constexpr double kLeastAxisTiltDegrees = 25;
// How far the tip asks the board to be tilted.
constexpr double kTipTiltDegrees = 35;

// How far the plane of `normal` turns about `axis` from facing the camera, in degrees.
double tiltAbout(const cv::Vec3d& normal, TiltAxis axis) {
    const double across = axis == TiltAxis::kHorizontal ? normal[1] : normal[0];
    return std::atan2(std::abs(across), std::abs(normal[2])) * 180 / CV_PI;
}

std::string degrees(double value) { return std::to_string(static_cast<int>(value)) + " degrees"; }

std::optional<Refusal> axisUntilted(const std::vector<cv::Vec3d>& normals) {
    for (const TiltAxis axis : {TiltAxis::kHorizontal, TiltAxis::kVertical}) {
        if (std::any_of(normals.begin(), normals.end(),
                        [&](const cv::Vec3d& n) { return tiltAbout(n, axis) >= kLeastAxisTiltDegrees; }))
            continue;
        return Refusal{0x5b2e9c71,
                       "CameraCalibrator::calibrate: no accepted view's board is tilted " +
                           degrees(kLeastAxisTiltDegrees) + " or more about the " +
                           (axis == TiltAxis::kHorizontal ? "horizontal" : "vertical") +
                           " axis, which leaves the focal length undetermined (boards that face the camera fit a "
                           "false focal length as well as the true one): add views of the board tilted some " +
                           degrees(kTipTiltDegrees) + " about each axis, as getTip shows them",
                       axis};
    }
    return std::nullopt;
}

struct Calibration {
    double rms = std::numeric_limits<double>::infinity();
    cv::Mat k, d, deviations;
    std::vector<cv::Mat> rotations;
};

Calibration calibrateFrom(const std::vector<std::vector<cv::Point3f>>& planes,
                          const std::vector<std::vector<cv::Point2f>>& views, cv::Size size, int flags,
                          std::optional<double> focal_guess) {
    Calibration c;
    c.k = cv::Mat::eye(3, 3, CV_64F);
    if (focal_guess) {
        c.k = (cv::Mat_<double>(3, 3) << *focal_guess, 0, (size.width - 1) / 2.0, 0, *focal_guess,
               (size.height - 1) / 2.0, 0, 0, 1);
        flags |= cv::CALIB_USE_INTRINSIC_GUESS;
    }
    std::vector<cv::Mat> translations;
    c.rms = cv::calibrateCamera(planes, views, size, c.k, c.d, c.rotations, translations, c.deviations, cv::noArray(),
                                cv::noArray(), flags);
    return c;
}

// Starting focal lengths, in shares of the image's larger side, of the calibrations tried beside
// OpenCV's own start (which assumes no distortion): from it, a lens of strong barrel distortion
// can settle in a false minimum (fx 786 and 1,012 for 536 at k1 -0.42, RMS 0.18 and 0.34 px)
// while the true one fits better (RMS 0.08 px).
constexpr std::array<double, 3> kFocalGuessShares{0.5, 0.9, 1.5};
// Another start replaces OpenCV's only when it fits this much better: both settle in the same
// minimum a little apart.
constexpr double kBetterFit = 0.9;

// The calibration of the views from OpenCV's start, or from a guessed focal length when that
// fits clearly better.
Calibration bestCalibration(const std::vector<std::vector<cv::Point3f>>& planes,
                            const std::vector<std::vector<cv::Point2f>>& views, cv::Size size, int flags) {
    Calibration guessed;
    const double side = std::max(size.width, size.height);
    for (const double share : kFocalGuessShares) {
        Calibration other = calibrateFrom(planes, views, size, flags, share * side);
        if (other.rms < guessed.rms) guessed = std::move(other);
    }
    Calibration own = calibrateFrom(planes, views, size, flags, std::nullopt);
    return guessed.rms < kBetterFit * own.rms || !std::isfinite(own.rms) ? guessed : own;
}

}  // namespace

std::optional<Refusal> tooFewViews(std::size_t views, std::size_t least) {
    if (views >= std::max<std::size_t>(least, kLeastViews)) return std::nullopt;
    return Refusal{0xd716cf18,
                   "CameraCalibrator::calibrate: not enough accepted views (at least max(n, 3) needed): add views "
                   "of the pattern, as getTip shows them",
                   TiltAxis::kHorizontal};
}

cv::Vec3d nominalPlaneNormal(const std::vector<cv::Point3f>& plane, const std::vector<cv::Point2f>& points,
                             cv::Size size) {
    std::vector<cv::Point2f> flat;
    flat.reserve(plane.size());
    for (const cv::Point3f& p : plane) flat.emplace_back(p.x, p.y);
    const cv::Mat h = cv::findHomography(flat, points, 0);
    if (h.empty()) return {};
    // The plane's homography gives its first two axes.
    const cv::Matx33d axes = nominalCamera(size).inv() * cv::Matx33d(h);
    const cv::Vec3d first(axes(0, 0), axes(1, 0), axes(2, 0)), second(axes(0, 1), axes(1, 1), axes(2, 1));
    const cv::Vec3d normal = first.cross(second);
    const double length = cv::norm(normal);
    return std::isfinite(length) && length > 0 ? normal / length : cv::Vec3d();
}

ViewAssessment assessViews(const std::vector<std::vector<cv::Point2f>>& views, const std::vector<cv::Vec3d>& normals,
                           const std::vector<cv::Point3f>& plane, cv::Size size, int flags) {
    ViewAssessment assessment;
    assessment.parameters = parametersOf(size, nominalCamera(size), cv::Mat());
    // A calibration of boards in one plane by the nominal camera can run away.
    assessment.refusal = tooFewViews(views.size(), kLeastViews);
    if (!assessment.refusal) assessment.refusal = boardsInOnePlane(normals);
    if (assessment.refusal) return assessment;
    const Calibration c =
        bestCalibration(std::vector<std::vector<cv::Point3f>>(views.size(), plane), views, size, flags);
    assessment.rms = c.rms;
    assessment.parameters = parametersOf(size, cv::Matx33d(c.k), c.d);
    const std::vector<cv::Vec3d> posed = posedNormals(c.rotations);
    // In this order: the narrower causes first.
    for (const auto& refusal : {boardsInOnePlane(posed), focalLengthsUncertain(cv::Matx33d(c.k), c.deviations),
                                axisUntilted(posed), noCamera(assessment.parameters)})
        if (refusal) {
            assessment.refusal = refusal;
            break;
        }
    return assessment;
}

std::vector<cv::Point2f> tiltedTip(const std::vector<cv::Point3f>& plane, const std::vector<cv::Point2f>& last,
                                   const ViewAssessment& assessment, TiltAxis axis) {
    cv::Point3f middle(0, 0, 0);
    for (const cv::Point3f& p : plane) middle += p;
    middle *= 1.0f / static_cast<float>(plane.size());
    cv::Point2f seen(0, 0);
    for (const cv::Point2f& p : last) seen += p;
    seen *= 1.0f / static_cast<float>(last.size());
    double units = 0, pixels = 0;
    for (std::size_t i = 0; i < plane.size(); ++i) {
        units += cv::norm(plane[i] - middle);
        pixels += cv::norm(last[i] - seen);
    }
    const auto& m = assessment.parameters.camera_matrix;
    const cv::Matx33d k(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    const double distance = std::sqrt(k(0, 0) * k(1, 1)) * units / pixels;
    const double angle = kTipTiltDegrees * CV_PI / 180;
    const cv::Vec3d turn = axis == TiltAxis::kHorizontal ? cv::Vec3d(angle, 0, 0) : cv::Vec3d(0, angle, 0);
    std::vector<cv::Point3f> centred;
    centred.reserve(plane.size());
    for (const cv::Point3f& p : plane) centred.push_back(p - middle);
    std::vector<cv::Point2f> tip;
    // Without the distortion, which the views may not tell yet: the tip lies about the picture's
    // centre, where a lens bends it least.
    cv::projectPoints(centred, turn, cv::Vec3d(0, 0, distance), k, cv::noArray(), tip);
    return tip;
}

}  // namespace murn::vultex
