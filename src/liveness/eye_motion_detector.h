#pragma once
// Eyelid-like motion over the consecutive samples of one tracked face. Each sample's eye
// region is cut into a 100 x 60 gray crop with the eye centres at (27.5, 30) and (72.5, 30);
// the dense flow from the previous crop is freed of what one homography explains (a picture
// moved as a whole), and the vertical motion left near the eyes is scored. A swing of the
// last six scores (with zero) above one crop pixel counts an event. One object per track,
// one thread at a time.
#include <cstdint>
#include <deque>
#include <memory>

#include <opencv2/core/mat.hpp>

#include "keypoints/qel_keypoints.h"

namespace imaget {
class ImageT;
}

namespace qel {

class EyeMotionDetector {
public:
    struct EyeCrop {
        cv::Mat image;                   // CV_8UC1, 60 x 100; empty when no crop was made
        fitter::QelKeyPoints keypoints;  // the landmarks in crop pixels
    };

    static constexpr int kCropWidth = 100;
    static constexpr int kCropHeight = 60;
    static constexpr double kMinEyeDistance = 45.0;  // frame pixels between the eye centres

    EyeMotionDetector() = default;

    void process(const std::shared_ptr<imaget::ImageT>& image, const fitter::QelKeyPoints& keypoints);
    std::int32_t eventsCount() const { return _events_count; }
    // The scores kept since the last reset or event, oldest first.
    const std::deque<float>& scores() const { return _scores; }

    // Empty when the eye centres (features 0, 1 and 7, 6) are less than 45 px apart.
    static EyeCrop cropEyes(const std::shared_ptr<imaget::ImageT>& image, const fitter::QelKeyPoints& keypoints);
    // Farneback flow from data1's crop to data2's (CV_32FC2, the crops' size).
    static cv::Mat denseFlow(const EyeCrop& data1, const EyeCrop& data2);
    // The flow less the homography (least median of squares) that carries the displaced points
    // back onto the grid, at each earlier pixel.
    static cv::Mat residualFlow(const cv::Mat& flow);

private:
    void reset();

    bool _has_previous = false;
    EyeCrop _previous;
    std::int32_t _events_count = 0;
    std::deque<float> _scores;
};

}  // namespace qel
