#pragma once
// The RF face detector: class-1 boxes of the shared Mask R-CNN detector that pass a score
// threshold, a minimum width and a maximum height, each shrunk to its inner face rectangle.
// Adapters with equal keys (model path, key name, runtime settings) share one detector
// through the process-wide cache; their runs are serialised by the detector's lock.
#include "detector/engine_cache.h"
#include "detector/face_detector.h"
#include "utils/saturating_cast.h"

#include <string>
#include <vector>

namespace qel::detector {
class MRCNNDetector;
struct MRCNNBox;

cv::Ptr<MRCNNDetector> loadMRCNNDetector(const EngineKey& key);

// The records of the boxes kept: score >= scoreThreshold (NaN too), class 1, width >=
// minSize, height <= maxSize; rectangle (x + 0.1 w, y + 0.1 h, 0.75 w, 0.75 h), score 1.
std::vector<DetectedRect> rfFaceRecords(const std::vector<MRCNNBox>& boxes, int minSize, int maxSize, float scoreThreshold);
}  // namespace qel::detector

namespace qel {

class RFDetector : public QelFaceDetector, public detector::FaceDetector {
public:
    RFDetector(const std::string& modelPath, const std::string& keyName, const cnn::RuntimeSettings& settings, int minSize,
               int maxSize, float scoreThreshold);
    ~RFDetector() override;

    // Empties `records`, then appends the faces; the flag is not used.
    bool detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<DetectedRect>& records, bool flag) override;
    using QelFaceDetector::detect;
    bool empty() override { return false; }
    void setMinNeighbors(int) override {}
    void setMinSize(double minSize) override { _minSize = qel::utils::truncateToInt32(minSize); }
    void setMaxSize(int maxSize) override { _maxSize = maxSize; }
    void setScaleFactor(double) override {}
    void setThreshold(double threshold) override { _scoreThreshold = static_cast<float>(threshold); }
    void resetHistory() override {}

    // The same faces as records; params (base angle included) and mask are not used.
    std::vector<detector::DetectedFace> detect(const std::shared_ptr<imaget::ImageT>& image,
                                               const detector::DetectionParams& params, const cv::Mat& mask) override;

private:
    int _minSize;
    int _maxSize;
    float _scoreThreshold;
    detector::EngineHandle<detector::MRCNNDetector, detector::EngineKey, &detector::loadMRCNNDetector> _engine;
};

}  // namespace qel
