#pragma once
// What a calibrator's accepted views determine. One assessment serves both calibrate and getTip:
// it calibrates the views with OpenCV's calib3d and either keeps the result or refuses it,
// naming what to add; getTip asks for that, and has nothing more to ask exactly when calibrate
// accepts.
//
// Views are refused when they leave the focal lengths undetermined:
// - boards whose planes all turn less than 5 degrees from each other (a board turned in its own
//   plane or slid across the picture), measured by a nominal camera (focal length the image's
//   larger side, principal point at its centre) before the calibration and by the calibrated
//   poses after it, as a lens's distortion makes slid boards look tilted to the nominal camera;
// - a calibration whose fx or fy OpenCV gives a standard deviation above 2 % of its value;
// - boards of which none is tilted 25 degrees or more about the horizontal axis, or about the
//   vertical one, by the calibrated poses (boards that face the camera, as a hand holds them,
//   fit a false focal length about as well as the true one; the nominal camera reads a lens's
//   distortion near the picture's sides as tilts of tens of degrees);
// - a calibration no camera has (camera_parameters.h's bounds).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "calibration/camera_parameters.h"

namespace murn::vultex {

// The axis in the image plane about which a board is tilted.
enum class TiltAxis { kHorizontal, kVertical };

// The views' calibration kept, or refused with the code and explanation calibrate raises and
// the tilt getTip then asks for.
struct ViewAssessment {
    // The calibrated camera; before a calibration ran, the nominal camera matrix and no
    // distortion coefficients.
    CameraParameters parameters;
    double rms = 0;
    struct Refusal {
        std::uint32_t code;
        std::string explanation;
        TiltAxis tip_axis;
    };
    std::optional<Refusal> refusal;
};

// Refuses fewer than max(`least`, 3) views (the assessment asks for 3).
std::optional<ViewAssessment::Refusal> tooFewViews(std::size_t views, std::size_t least);

// The unit normal of the pattern plane `points` show, by the nominal camera; zero for a
// degenerate view.
cv::Vec3d nominalPlaneNormal(const std::vector<cv::Point3f>& plane, const std::vector<cv::Point2f>& points,
                             cv::Size size);

// Calibrates `views` of `plane` (OpenCV's calibration `flags`) unless their nominal `normals`
// already show them in one plane, and keeps or refuses the result.
ViewAssessment assessViews(const std::vector<std::vector<cv::Point2f>>& views, const std::vector<cv::Vec3d>& normals,
                           const std::vector<cv::Point3f>& plane, cv::Size size, int flags);

// The pattern's points as the assessed camera matrix (the nominal one before a calibration) sees
// them on its axis without distortion, as large as `last` and tilted 35 degrees about `axis`.
std::vector<cv::Point2f> tiltedTip(const std::vector<cv::Point3f>& plane, const std::vector<cv::Point2f>& last,
                                   const ViewAssessment& assessment, TiltAxis axis);

}  // namespace murn::vultex
