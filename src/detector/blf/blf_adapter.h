#pragma once
// The BLF detector through both detector interfaces: the engine's faces above the score
// threshold with their six key points. Adapters of equal keys share one engine.
#include <string>

#include "config/runtime_settings.h"
#include "detector/blf/blf_detector.h"
#include "detector/face_detector.h"

namespace qel {

class BlfAdapter : public QelFaceDetector, public detector::FaceDetector {
public:
    // Acquires the engine (loading it when no adapter holds it; the loader's errors pass through).
    BlfAdapter(const std::string& path, const std::string& key_id, const cnn::RuntimeSettings& settings,
               float coarse_score_threshold, float nms_iou_threshold, float score_threshold);

    using QelFaceDetector::detect;
    bool detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<DetectedRect>& records, bool flag) override;
    bool empty() override { return false; }
    void setMinNeighbors(int) override {}
    void setMinSize(double min_size) override;  // kept, not used
    void setMaxSize(int max_size) override { max_size_ = max_size; }  // kept, not used
    void setScaleFactor(double) override {}
    void setThreshold(double threshold) override { score_threshold_ = static_cast<float>(threshold); }

    // Turned by the options' base angle; the eyes are copied (turned-frame coordinates) with
    // `eyes_flag` false. The mask is not used.
    std::vector<detector::DetectedFace> detect(const std::shared_ptr<imaget::ImageT>& image,
                                               const detector::DetectionParams& params, const cv::Mat& mask) override;

private:
    detector::BlfEngineHandle engine_;
    std::int32_t min_size_ = 0;
    std::int32_t max_size_ = 0;
    float coarse_score_threshold_;
    float nms_iou_threshold_;
    float score_threshold_;
};

}  // namespace qel
