#pragma once
// The RetinaFace detector through both detector interfaces: faces above the score threshold
// with eyes, nose and mouth corners, a roll angle from those points and a rectangle reshaped
// for the roll. The engine is this adapter's own (never shared).
#include <string>

#include "config/runtime_settings.h"
#include "detector/face_detector.h"
#include "detector/retinaface/retinaface_detector.h"

namespace qel {

class RetinafaceAdapter : public QelFaceDetector, public detector::FaceDetector {
public:
    // Loads the engine (the loader's errors pass through). Sizes below 1 are fractions of the
    // image width; a memory_limit of 0 or less sets no limit.
    RetinafaceAdapter(const std::string& path, const std::string& key_id, const cnn::RuntimeSettings& settings,
                      float min_size, float max_size, float coarse_score_threshold, float nms_iou_threshold,
                      float score_threshold, float memory_limit);

    using QelFaceDetector::detect;
    bool detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<DetectedRect>& records, bool flag) override;
    bool empty() override { return false; }
    void setMinNeighbors(int) override {}
    void setMinSize(double min_size) override { min_size_ = static_cast<float>(min_size); }
    void setMaxSize(int max_size) override { max_size_ = static_cast<float>(max_size); }
    void setScaleFactor(double) override {}
    void setThreshold(double threshold) override { score_threshold_ = static_cast<float>(threshold); }

    // Turned by the options' base angle; the mask is not used.
    std::vector<detector::DetectedFace> detect(const std::shared_ptr<imaget::ImageT>& image,
                                               const detector::DetectionParams& params, const cv::Mat& mask) override;

private:
    detector::RetinafaceEngineHandle engine_;
    float min_size_;
    float max_size_;
    float coarse_score_threshold_;
    float nms_iou_threshold_;
    float score_threshold_;
    float memory_limit_;
};

}  // namespace qel
