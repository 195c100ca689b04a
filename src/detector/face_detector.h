#pragma once
// The three detector interfaces: the engine-side `qel::detector::FaceDetector` (trackers and
// LBF-based detectors), the capturer-side `qel::QelFaceDetector` with its run-time setters,
// and `qel::FaceAndLandmarksDetector`, which returns faces with fitted landmarks.
// A detector object serves one thread at a time.
#include <memory>
#include <vector>

#include "detector/detection_records.h"

namespace imaget {
class ImageT;
}

namespace cv {
class Mat;
}

namespace qel::detector {

class FaceDetector {
public:
    // Faces in the coordinates of `image`. `mask`: optional 8-bit map of the region to search
    // (empty: the whole image); only engines that say so honour it.
    virtual std::vector<DetectedFace> detect(const std::shared_ptr<imaget::ImageT>& image, const DetectionParams& params,
                                             const cv::Mat& mask) = 0;
    // True when a face placed by the two eyes passes the engine's verifier. Engines without
    // one raise code 0 ("FaceDetector::checkFace not implemented").
    virtual bool checkFace(const std::shared_ptr<imaget::ImageT>& image, const cv::Point2f& left_eye,
                           const cv::Point2f& right_eye, const DetectionParams& params);
    virtual ~FaceDetector() = default;
};

}  // namespace qel::detector

namespace qel {

class QelFaceDetector {
public:
    virtual ~QelFaceDetector() = 0;
    // Empties `records`, then appends one record per face; true when detection ran. `flag` is
    // handed through by the overloads below.
    virtual bool detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<DetectedRect>& records, bool flag) = 0;
    // The first face's rectangle; false (and an empty rectangle) when detection did not run or
    // found nothing.
    virtual bool detect(const std::shared_ptr<imaget::ImageT>& image, cv::Rect& first, bool flag);
    // Every face's rectangle in order; false (and no rectangle) as above.
    virtual bool detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<cv::Rect>& rects, bool flag);
    // True when nothing is loaded.
    virtual bool empty() = 0;
    virtual void setMinNeighbors(int min_neighbors) = 0;
    virtual void setMinSize(double min_size) = 0;
    virtual void setMaxSize(int max_size) = 0;
    virtual void setScaleFactor(double scale_factor) = 0;
    virtual void setThreshold(double threshold) = 0;
    // Forgets what the detector keeps from frame to frame.
    virtual void resetHistory() {}
};

class FaceAndLandmarksDetector {
public:
    virtual ~FaceAndLandmarksDetector() = default;
    virtual std::vector<FaceWithLandmarks> detect(const std::shared_ptr<imaget::ImageT>& image) = 0;
    virtual void resetHistory() = 0;
    virtual void setMinNeighbors(int min_neighbors) = 0;
    virtual void setMinSize(double min_size) = 0;
    virtual void setMaxSize(int max_size) = 0;
    virtual void setScaleFactor(double scale_factor) = 0;
    virtual void setThreshold(double threshold) = 0;
};

}  // namespace qel
