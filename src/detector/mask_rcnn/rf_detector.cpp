/*
 * Turns the boxes of a shared detector into face rectangles. The record form of detect runs the
 * engine and passes its boxes through rfFaceRecords; the face form calls the record form and wraps
 * each rectangle. Size limits and score threshold live in the adapter and stay out of the engine
 * key, so adapters that differ only in them still share a detector.
 */
#include "detector/mask_rcnn/rf_detector.h"

#include "detector/mask_rcnn/mrcnn_detector.h"
#include "utils/rassert/error.h"

#include <cmath>

namespace qel::detector {

cv::Ptr<MRCNNDetector> loadMRCNNDetector(const EngineKey& key) {
    return cv::makePtr<MRCNNDetector>(key.path, key.key_id, key.settings);
}

std::vector<DetectedRect> rfFaceRecords(const std::vector<MRCNNBox>& boxes, int minSize, int maxSize, float scoreThreshold) {
    std::vector<DetectedRect> records;
    for (const MRCNNBox& box : boxes) {
        // The limits apply to different sides: minSize to the width, maxSize to the height. A NaN
        // score compares false and is therefore kept.
        if (box.score < scoreThreshold || box.class_id != 1 || box.width < minSize || box.height > maxSize) continue;
        const float x = static_cast<float>(box.x), y = static_cast<float>(box.y);
        const float width = static_cast<float>(box.width), height = static_cast<float>(box.height);
        DetectedRect record;
        // Conversion to int drops the fraction. A box at (100, 50) of 200 x 80 gives (120, 58) and
        // 150 x 60; a width of 33 gives 24.75, hence 24.
        record.rect = cv::Rect(static_cast<int>(std::fma(0.1f, width, x)), static_cast<int>(std::fma(0.1f, height, y)),
                               static_cast<int>(0.75f * width), static_cast<int>(0.75f * height));
        records.push_back(record);
    }
    return records;
}

}  // namespace qel::detector

namespace qel {

RFDetector::RFDetector(const std::string& modelPath, const std::string& keyName, const cnn::RuntimeSettings& settings,
                       int minSize, int maxSize, float scoreThreshold)
    : _minSize(minSize), _maxSize(maxSize), _scoreThreshold(scoreThreshold), _engine({modelPath, keyName, settings}) {}

RFDetector::~RFDetector() = default;

bool RFDetector::detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<DetectedRect>& records, bool) {
    // Cleared before the engine is touched, so a run that throws leaves no faces of an earlier
    // picture behind.
    records.clear();
    QEL_ASSERT_BARE(_engine.engine(), 0x2af73ec5);
    records = detector::rfFaceRecords(_engine.engine()->run(image), _minSize, _maxSize, _scoreThreshold);
    // True means the run completed, even when no face was found.
    return true;
}

std::vector<detector::DetectedFace> RFDetector::detect(const std::shared_ptr<imaget::ImageT>& image,
                                                       const detector::DetectionParams&, const cv::Mat&) {
    std::vector<DetectedRect> records;
    detect(image, records, false);
    std::vector<detector::DetectedFace> faces;
    for (const DetectedRect& record : records) {
        // Only the rectangle is carried over; the other fields keep what the constructor of
        // DetectedFace gives them.
        detector::DetectedFace face;
        face.rect = record.rect;
        faces.push_back(face);
    }
    QEL_ASSERT_BARE(faces.size() == records.size(), 0xc139b03e);
    return faces;
}

}  // namespace qel
