#pragma once
// The build tree's model set and the shared photos, for the tests of the real detectors.
#include <cstdlib>
#include <memory>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "image/image_builders.h"
#include "image/image_t.h"
#include "models/model_keys.h"

namespace detector_test {

inline std::string modelPath(const std::string& file) { return std::string(VULTEX_BINARY_DIR) + "/share/vultex/models/" + file; }

// The lookups read the build tree's key table again (tests of synthetic files point them elsewhere).
inline void useInstalledKeyTable() { qel::models::setModelKeyTablePath(""); }

inline std::string sharedPath(const std::string& relative) {
    const char* dir = std::getenv("VULTEX_SHARED_DIR");
    return std::string(dir ? dir : VULTEX_SHARED_DIR) + "/" + relative;
}

// A photo of data/photos, decoded upright (EXIF orientation applied).
inline cv::Mat photo(const std::string& name) { return cv::imread(sharedPath("data/photos/" + name), cv::IMREAD_COLOR); }

// ORL photo `shot` (1 to 10) of person `person` (1 to 40), gray.
inline cv::Mat orlFace(int person, int shot) {
    return cv::imread(sharedPath("data/orl-faces/s" + std::to_string(person) + "/" + std::to_string(shot) + ".pgm"),
                      cv::IMREAD_GRAYSCALE);
}

inline std::shared_ptr<imaget::ImageT> imageOf(const cv::Mat& bgr_or_gray) {
    return imaget::fromMat(bgr_or_gray.isContinuous() ? bgr_or_gray : bgr_or_gray.clone(), false, false);
}

}  // namespace detector_test
