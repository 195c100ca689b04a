#pragma once
// One head of the legacy tracker: a planar transform of the unit square into the frame, with
// its tracked points (head coordinates), last motion, landmarks and the state of its
// lost-face checks and Kalman-smoothed tracking.
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "keypoints/qel_keypoints.h"
#include "tracker/legacy/face_comparator.h"
#include "tracker/legacy/histogram_comparator.h"
#include "tracker/legacy/kalman_pattern.h"

namespace libkoratracker {

class FaceHead {
public:
    // `transform` is copied; `motion` is shared, the identity when it has no elements.
    FaceHead(std::int32_t id, const cv::Mat& transform, const cv::Mat& motion = cv::Mat(),
             const std::vector<cv::Point2f>& points = {});
    // Copies own their transform and share the motion, the Kalman pattern and the comparator's patterns.
    FaceHead(const FaceHead& other);
    FaceHead& operator=(const FaceHead& other);
    FaceHead(FaceHead&&) = default;
    FaceHead& operator=(FaceHead&&) = default;

    std::int32_t getId() const { return id; }
    // Re-places the head: its points and Kalman pattern are dropped.
    void setTransform(const cv::Mat& newTransform);
    // Up to 25 points spread at least 0.105 head units apart, the head's own first, then its
    // Erases the flagged heads; the others keep their order.
void eraseFlagged(std::vector<FaceHead>& heads, const std::vector<bool>& flagged);

// FAST corners; in frame coordinates.
    void getFeatures(const cv::Mat& image, std::vector<cv::Point2f>& features) const;
    // Moves the head by the similarity fitted to the pairs when enough of them agree; a
    // standard runtime error for fewer than 5 pairs or lists of different lengths.
    bool trackWithPoints(const std::vector<cv::Point2f>& pointsOnFirst, const std::vector<cv::Point2f>& pointsOnSecond,
                         std::vector<bool>* goodPoints = nullptr);
    // Blends a quarter of the head fitted to the landmarks (`modelPoints`: the same landmarks
    // of the mean shape in face-square coordinates) into the head when the two agree in
    // place, size and angle. `onPreviousFrame`: the landmarks were fitted before `motion`.
    void updateByLandmarks(const std::vector<cv::Point2f>& landmarks, const std::vector<cv::Point2f>& modelPoints,
                           bool onPreviousFrame);

    cv::Mat transform;
    cv::Mat motion;
    std::vector<cv::Point2f> points;
    std::int32_t id;
    qel::fitter::QelKeyPoints keyPoints;
    std::int32_t occludedFrames = 0;
    double occlusionStart = 0.0;  // seconds
    cv::Ptr<KalmanPattern> kalmanPattern;
    std::int64_t lastCheckPassTime = 0;  // ticks
    std::int32_t checkFailCount = 0;
    HistogramComparator histogram;
    std::int32_t comparatorFailCount = 0;
    FaceComparator faceComparator;
};

// Erases the flagged heads; the others keep their order.
void eraseFlagged(std::vector<FaceHead>& heads, const std::vector<bool>& flagged);

// FAST corners (9 of 16, non-maximum suppression) of the head's clipped bounding rectangle
// that lie inside its inscribed ellipse, strongest first, in frame coordinates.
std::vector<cv::Point2f> detectFeatures(const cv::Mat& image, const cv::Mat& transform, int threshold);

// The head square is the centre of the face square: 0.76 of its width, 0.95 of its height.
void faceToHeadTransform(cv::Mat& transform, float angle);
void headToFaceTransform(cv::Mat& transform);

// Face rectangle, id, occluded flag and landmarks of each head (every output optional).
void describeHeads(const std::vector<FaceHead>& heads, std::vector<cv::RotatedRect>* rects,
                   std::vector<std::int32_t>* ids, std::vector<bool>* occluded,
                   std::vector<qel::fitter::QelKeyPoints>* keyPoints);

}  // namespace libkoratracker
