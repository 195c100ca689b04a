#pragma once
// The legacy multi-face tracker as an FLD capturer's face-and-landmarks detector ("qel_tracker"):
// a face detector of `detector_sub_type`, a fitter of `fitter_type` and the tracker settings
// from the configuration.
#include <cstdint>
#include <memory>
#include <string>

#include "detector/face_detector.h"
#include "detector/lbf/lbf_detector_loader.h"

namespace murn::vultex {

class ConfigWithOverrides;

// `capturer_type` must be frontal. For "lbf" `detector_loader` receives the share of the
// engine that the tracker's detector uses.
cv::Ptr<qel::FaceAndLandmarksDetector> createTrackerDetector(std::int32_t capturer_type,
                                                             const ConfigWithOverrides& config, const std::string& root,
                                                             std::unique_ptr<qel::detector::LbfDetectorShare>& detector_loader);

}  // namespace murn::vultex
