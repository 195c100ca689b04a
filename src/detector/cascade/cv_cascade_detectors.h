#pragma once
// Capturer-side face detectors over OpenCV cascade classifiers: one cascade file, the same
// with the face held from frame to frame for video, and a pair of files whose second cascade
// confirms each face the first proposes. Results come largest first (equal areas in the
// cascade's order) with `rect` set and score 1.0.
//
// An object takes no lock: one thread at a time per object. Construction fails with
// std::logic_error (null path, missing file, unloadable cascade); setThreshold is refused.
#include <memory>
#include <vector>

#include <opencv2/objdetect.hpp>

#include "detector/face_detector.h"

namespace qel {

class CvBasedCascadeClassifierFaceDetector : public QelFaceDetector {
public:
    void setMinNeighbors(int min_neighbors) override;
    void setMinSize(double min_size) override;  // truncated (saturating) to int
    void setMaxSize(int max_size) override;
    // The nearest float; a factor with more than 1,000 scan levels up to the maximum size, or
    // whose second scan window would overflow an int, is refused (code 0xa01db47d).
    void setScaleFactor(double scale_factor) override;
    void setThreshold(double threshold) override;       // refused: code 0x68514ee2

protected:
    CvBasedCascadeClassifierFaceDetector(int min_size, int max_size);
    // The longest side of the cascades' original windows.
    virtual int windowSide() const = 0;

    int min_size;
    int max_size;
    int min_neighbors = 3;
    float scale_factor = 1.1f;
};

class CascadeClassifierFaceDetector : public CvBasedCascadeClassifierFaceDetector {
public:
    CascadeClassifierFaceDetector(const char* path, int min_size, int max_size);

    using QelFaceDetector::detect;
    // One search of the image's gray form.
    bool detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<DetectedRect>& records, bool flag) override;
    bool empty() override;

protected:
    int windowSide() const override;

    cv::CascadeClassifier cascade;
    std::vector<cv::Rect> rects;  // the last search's result
};

// Holds the last face found through up to 21 following frames without one. Each search of a
// frame covers the whole frame and keeps its largest box only.
class VideoCascadeDetector : public CascadeClassifierFaceDetector {
public:
    VideoCascadeDetector(const char* path, int min_size, int max_size);

    using CascadeClassifierFaceDetector::detect;
    // One frame of a stream: 8-bit gray or BGR (other types return false without searching).
    // A hit replaces the held face; a miss keeps it until the 22nd miss since the held face
    // was first found.
    bool detect(const cv::Mat& frame, std::vector<DetectedRect>& records);
    void resetHistory() override;

private:
    std::vector<cv::Rect> largestFace(const cv::Mat& gray);

    int miss_count = 0;
};

class CascadeClassifierFaceDetector2 : public CvBasedCascadeClassifierFaceDetector {
public:
    CascadeClassifierFaceDetector2(const char* path, const char* path2, int min_size, int max_size);

    using QelFaceDetector::detect;
    // Faces of the first cascade that the second finds again around them.
    bool detect(const std::shared_ptr<imaget::ImageT>& image, std::vector<DetectedRect>& records, bool flag) override;
    bool empty() override;

private:
    int windowSide() const override;
    bool confirm(const cv::Mat& gray, const cv::Rect& proposal);

    cv::CascadeClassifier cascade;
    cv::CascadeClassifier cascade2;
    std::vector<cv::Rect> proposals;
    std::vector<cv::Rect> confirmations;
};

// True when `confirmation` (image coordinates) has both its top-left and its bottom-right
// corner closer than proposal.width / 8 (integer quotient) to the proposal's.
bool confirmsProposal(const cv::Rect& proposal, const cv::Rect& confirmation);

}  // namespace qel
