#pragma once
// The ULD detector through both detector interfaces over three engines: the first always,
// the second for a smallest face of 120 pixels or less, the third for 60 or less; their
// boxes merged once more, and the parts of faces (boxes lying mostly inside a larger face's
// box, detector::dropPartsOfFaces) dropped.
// Handles of equal keys share one engine. On three threads or more, when several engines run,
// the one with the largest input takes all threads but a quarter (at least one) while the
// others run one after another on the rest: small networks use many threads poorly.
#include <memory>
#include <string>

#include "config/runtime_settings.h"
#include "detector/face_detector.h"
#include "detector/uld/uld_detector.h"

namespace qel {

namespace tflite {
class WorkerPool;
}

class UldAdapter : public QelFaceDetector, public detector::FaceDetector {
public:
    // Acquires the three engines in order (the loader's errors pass through). `min_size`:
    // pixels above 1, else a fraction of the image width. `use_old_type_nms` nonzero merges
    // overlapping boxes by their weighted mean instead of keeping the strongest.
    UldAdapter(const std::string& path1, const std::string& path2, const std::string& path3, const std::string& key_id1,
               const std::string& key_id2, const std::string& key_id3, const cnn::RuntimeSettings& settings,
               int use_old_type_nms, float coarse_score_threshold, float nms_iou_threshold, float mask_score_threshold,
               float score_threshold, float min_size);
    ~UldAdapter() override;

    using QelFaceDetector::detect;
    bool detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<DetectedRect>& records, bool flag) override;
    bool empty() override { return false; }
    void setMinNeighbors(int) override {}
    void setMinSize(double min_size) override { min_size_ = static_cast<float>(min_size); }
    void setMaxSize(int max_size) override { max_size_ = max_size; }  // kept, not used
    void setScaleFactor(double) override {}
    void setThreshold(double threshold) override { score_threshold_ = static_cast<float>(threshold); }

    // Turned by the options' base angle; the mask is not used.
    std::vector<detector::DetectedFace> detect(const std::shared_ptr<imaget::ImageT>& image,
                                               const detector::DetectionParams& params, const cv::Mat& mask) override;

private:
    // Declared in acquisition order; destroyed third first.
    detector::UldEngineHandle first_;
    detector::UldEngineHandle second_;
    detector::UldEngineHandle third_;
    int threads_;                                // the settings' count, at most the machine's cores
    std::unique_ptr<tflite::WorkerPool> sides_;  // the largest engine and the others side by side
    float min_size_;
    std::int32_t max_size_ = 0;
    float nms_iou_threshold_;
    float coarse_score_threshold_;
    float mask_score_threshold_;
    float score_threshold_;
    int nms_type_;
};

}  // namespace qel
