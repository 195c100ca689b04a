#pragma once
// Settings of the legacy multi-face tracker: its head tracker copies them at construction.
#include <cstdint>

#include <opencv2/core.hpp>

#include "detector/detection_records.h"
#include "detector/face_detector.h"

namespace libkoratracker {

struct TrackerParams {
    // 0 optical flow, 1 colour pattern, 2 hybrid, 3 hybrid with Kalman pattern; others: optical flow.
    std::int32_t trackingMethod = 0;
    // 0 histogram, 1 face comparator, 2 none.
    std::int32_t lostCheckMethod = 0;
    bool keepHeads = false;
    bool noDetectionThread = false;
    bool drawDetections = false;
    bool drawPoints = false;
    std::int32_t detectionHistoryStep = 1;
    std::int32_t detectionHistorySize = 10;
    cv::Ptr<qel::detector::FaceDetector> faceDetector;
    qel::detector::DetectionParams detectionParams;
    float minDetectionPeriod = 0.0f;  // seconds
    bool useMotionMask = true;
    std::int32_t moveDetectionThreshold = 8;
    std::int32_t maxDetectionPeriod = 0;  // frames
    std::int32_t minHeadSize = 25;        // pixels
    float maxCheckFailTime = 1.0f;        // seconds
    std::int32_t maxComparatorFailCount = 2;
    float maxOcclusionTimeWait = 2.0f;  // seconds
    bool offlineWork = false;           // count frames instead of measuring time
    std::int32_t maxCheckFailCount = 10;
    std::int32_t maxOcclusionCountWait = 10;
    float searchMarginFactor = 0.09375f;
    float headMarginFactor = 1.0f;
};

}  // namespace libkoratracker
