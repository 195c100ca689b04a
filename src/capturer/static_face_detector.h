#pragma once
// A face detector for images whose face sits at a known place: on every image of the one
// configured size it reports the configured rectangle (unclipped), and it refuses every
// run-time setter. It keeps nothing between calls.
#include <memory>
#include <vector>

#include "detector/face_detector.h"

namespace murn::vultex {
class ConfigWithOverrides;
}

namespace qel {

class StaticFaceDetector : public QelFaceDetector {
public:
    StaticFaceDetector(const cv::Size& image_size, const cv::Rect& face_rect);

    using QelFaceDetector::detect;
    // Keeps exactly one record (a default one when `records` is empty) and sets its id, rectangle
    // and eye flag; fails on an image of another size, leaving `records` unchanged.
    bool detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<DetectedRect>& records, bool flag) override;
    bool empty() override { return false; }
    void setMinNeighbors(int) override;
    void setMinSize(double) override;
    void setMaxSize(int) override;
    void setScaleFactor(double) override;
    void setThreshold(double) override;

private:
    const cv::Size _image_size;
    const cv::Rect _face_rect;
};

// From `image_width`, `image_height`, `rect_x`, `rect_y`, `rect_width`, `rect_height`; the
// rectangle must overlap the image.
cv::Ptr<QelFaceDetector> buildStaticFaceDetector(const murn::vultex::ConfigWithOverrides& config);

}  // namespace qel
