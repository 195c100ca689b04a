#pragma once
// Construction of an FLD capturer's parts from its configuration: the face detector of each
// `detector_type` joined with the landmark fitters of `fitter_type` into one
// face-and-landmarks detector, and the iris fitter. Files are named relative to the
// installation root `root`, which is prepended as it is.
#include <cstdint>
#include <string>

#include "detector/face_detector.h"
#include "fitter/iris_fitter.h"

namespace murn::vultex {

class ConfigWithOverrides;

// The face-and-landmarks detector of `detector_type`; profile capturer types get no fitters.
// An unknown type fails with 0x89dd94c8.
cv::Ptr<qel::FaceAndLandmarksDetector> buildFaceAndLandmarksDetector(const std::string& detector_type,
                                                                     std::int32_t capturer_type,
                                                                     const ConfigWithOverrides& config,
                                                                     const std::string& root);

// The face detector of `detector_type` alone (every type but "cc4_with_angles", which has
// none of its own).
cv::Ptr<qel::QelFaceDetector> buildFaceDetector(const std::string& detector_type, const ConfigWithOverrides& config,
                                                const std::string& root);

// `face_detector` with the fitters of `fitter_type` (frontal capturers only) and the
// maximum processed size.
cv::Ptr<qel::FaceAndLandmarksDetector> initFld(const cv::Ptr<qel::QelFaceDetector>& face_detector,
                                               std::int32_t capturer_type, const ConfigWithOverrides& config,
                                               const std::string& root);

// The iris fitter of the iris configuration file `iris_config_filepath`.
cv::Ptr<qel::fitter::IrisFitter> buildIrisFitter(const ConfigWithOverrides& config, const std::string& root,
                                                 std::uint32_t missing_file_code = 0x8a47181d);

}  // namespace murn::vultex
