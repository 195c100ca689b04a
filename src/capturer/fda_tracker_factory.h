#pragma once
// The FDA tracker built from a component configuration: its fitter, optional iris fitter,
// detector or fake detections, and settings.
#include <string>

#include <opencv2/core/cvstd_wrapper.hpp>

namespace murn::vultex {
class ConfigWithOverrides;
}

namespace qel::fdatracker {

class FDATracker;

// `single_face_rerun_allowed`: the tracking capturer's single-face mode may be configured.
cv::Ptr<FDATracker> createFDATracker(const murn::vultex::ConfigWithOverrides& config, const std::string& root,
                                     bool single_face_rerun_allowed);

}  // namespace qel::fdatracker
