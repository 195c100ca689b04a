#pragma once
// Capturer-side face detectors that run an engine-side detector with stored detection
// options and pass on its faces in the engine's order: rectangle and eye points (points 0 and
// 1), score left at 1.0. One thread at a time per object; the LBF engine itself is shared.
#include <memory>
#include <string>
#include <vector>

#include "detector/face_detector.h"
#include "detector/lbf/lbf_detector_loader.h"

namespace qel {

class CascadeClassifierFaceDetectorsBased : public QelFaceDetector {
public:
    using QelFaceDetector::detect;
    bool detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<DetectedRect>& records, bool flag) override;
    bool empty() override { return false; }
    void setMinNeighbors(int min_neighbors) override;
    void setMinSize(double min_size) override;  // both sides, truncated (saturating) to int
    void setMaxSize(int max_size) override;     // both sides
    void setScaleFactor(double scale_factor) override;
    void setThreshold(double threshold) override;

    // The engine that detects.
    virtual cv::Ptr<detector::FaceDetector> engine() = 0;

protected:
    detector::DetectionParams params;
};

// The engine is the process-wide LBF detector of one file, held for the object's life.
class CascadeClassifierFaceDetector4 : public CascadeClassifierFaceDetectorsBased {
public:
    // The file path must not be empty; load errors of the file propagate.
    CascadeClassifierFaceDetector4(const std::string& lbf_detector_file, const detector::DetectionParams& params);

    cv::Ptr<detector::FaceDetector> engine() override;

private:
    detector::LbfDetectorShare lbf_detector;
};

}  // namespace qel
