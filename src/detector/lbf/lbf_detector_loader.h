#pragma once
// Loading LBF detector files and sharing them per path.
#include <string>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "detector/face_detector.h"
#include "utils/cached_loader.h"

namespace qel::lbf_detector_loader {

// A new detector read from `path`; the reader's error when the file is refused.
cv::Ptr<detector::FaceDetector> load_lbf_detector(const std::string& path);

}  // namespace qel::lbf_detector_loader

namespace qel::detector {

// One share of the process-wide LBF detector of a path: the first share loads it, later
// shares of the same path get the same detector.
using LbfDetectorShare = utils::CachedLoader<FaceDetector, std::string, lbf_detector_loader::load_lbf_detector>;

}  // namespace qel::detector
