#pragma once
// The displacement of one face between two frames: corners seeded around its eyes in the
// earlier frame, followed by OpenCV's pyramidal flow inside a face-centred 200 x 200 crop.
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "image/image_t.h"
#include "keypoints/qel_keypoints.h"

namespace facetrackerscommon {

class cvOpticalFlowTracker {
public:
    cvOpticalFlowTracker();

    // Mean displacement of the followed corners; (0, 0) without seed corners, kLostFlow
    // when the flow followed fewer than half of them. A corner is followed when the flow finds it
    // and the grey 21 x 21 windows around its start and its end correlate by at least
    // minWindowCorrelation. Corners whose windows reach past the frame's edge count only when no
    // corner's windows lie wholly inside it.
    cv::Point2f track(const std::shared_ptr<imaget::ImageT>& prevImage, const cv::RotatedRect& face,
                      const qel::fitter::QelKeyPoints& keyPoints, const std::shared_ptr<imaget::ImageT>& nextImage) const;

    static constexpr float kLostFlow = 10000.f;

    // The strongest corners of the square around `position` (side 0.15 faceSize), in frame
    // coordinates.
    std::vector<cv::Point2f> detectCorners(const cv::Mat& image, const cv::Point2f& position, int faceSize) const;
    cv::Mat warpCrop(const std::shared_ptr<imaget::ImageT>& image, const cv::Mat& transform) const;
    // Normalised correlation of the two windows, each less its mean; 0 where one is flat.
    float windowCorrelation(const cv::Mat& prevGray, const cv::Point2f& prevPoint, const cv::Mat& nextGray,
                            const cv::Point2f& nextPoint) const;

    const cv::Ptr<cv::FastFeatureDetector> fastDetector;
    const int cornersPerPoint = 5;
    const int cornerPatchSize = 40;
    const float cornerAreaScale = 0.15f;
    const int cropSize = 200;
    const float cropScale = 2.0f;
    const cv::Size winSize{21, 21};
    const int maxLevel = 3;
    const float minWindowCorrelation = 0.8f;
};

// (x, y, 1) through a 3 x 3 matrix (or its inverse), without the perspective division.
cv::Point2f transformPoint(const cv::Point2f& point, const cv::Mat& matrix_transform, bool inverse);
// A 2 x 3 matrix completed to a 3 x 3 CV_64F one.
cv::Mat toHomogeneous(const cv::Mat& t_mat);

}  // namespace facetrackerscommon
