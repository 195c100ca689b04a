#pragma once
// The legacy tracker's core: moves its heads from frame to frame, runs face detection on a
// thread of its own and merges its late results through the frames kept since the launch.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/thread_only.hpp>
#include <opencv2/core.hpp>

#include "image/image_t.h"
#include "tracker/legacy/face_head.h"
#include "tracker/legacy/tracked_face.h"
#include "tracker/legacy/tracker_params.h"
#include "utils/thread_joins.h"
#include "utils/threads_process.h"

namespace libkoratracker {

using ImagePtr = std::shared_ptr<imaget::ImageT>;

// Tick counts and their frequency (OpenCV's by default).
struct TrackerClock {
    std::function<std::int64_t()> ticks;
    double frequency = 0;
    static TrackerClock system();
};

class HeadTracker {
public:
    // Starts the detection thread unless `noDetectionThread`; an empty face detector is refused.
    HeadTracker(const TrackerParams& params, std::int32_t lastHeadId, TrackerClock clock = TrackerClock::system());
    // Stops and joins the detection thread, waiting for a running detection.
    ~HeadTracker();
    // As the destructor does, up to `joins`' deadline: true once the thread has ended, false when
    // the deadline passed before (the tracker must then be left as it is). No frame follows.
    bool endDetection(murn::vultex::util::ThreadJoins& joins);
    HeadTracker(const HeadTracker&) = delete;
    HeadTracker& operator=(const HeadTracker&) = delete;

    void update(const ImagePtr& frame);
    void getHeads(std::vector<cv::RotatedRect>* rects, std::vector<std::int32_t>* ids, std::vector<bool>* occluded,
                  std::vector<qel::fitter::QelKeyPoints>* keyPoints) const;
    void getDelayedHeads(std::vector<std::int32_t>* delays, std::vector<cv::RotatedRect>* rects,
                         std::vector<std::int32_t>* ids, std::vector<bool>* occluded) const;
    // Corrects each head by the first record with its id; `meanShape` in `meanShapeRect`
    // coordinates gives the model points. A mean shape without extent corrects nothing.
    void setFittedPoints(const std::vector<FittedPoints>& fittedPoints, const std::vector<cv::Point2f>& meanShape,
                         const cv::Rect2f& meanShapeRect, std::int32_t onPreviousFrame);
    void removeHead(std::int32_t id);
    std::int32_t getLastHeadId() const { return lastHeadId; }

    // True while the detection thread waits for a request (its results, if any, are ready).
    bool detectionIdle() const { return detectionState == 4; }
    // Errors of the face detector: counted and kept, never raised.
    std::int64_t detectionErrorCount() const;
    std::string lastDetectionError() const;

private:
    using Pair = std::pair<std::int32_t, std::int32_t>;  // dropped id, kept id

    void updateUnwrapped(const ImagePtr& frame);
    void track(const ImagePtr& prev, const ImagePtr& cur, std::vector<FaceHead>& tracked);
    bool checkDetectionFaces(const ImagePtr& frame);
    void keepFrame(const ImagePtr& frame);
    void detectFaces();
    void applyDetectionFaces(const std::vector<cv::Mat>& found, const std::vector<qel::detector::DetectedFace>& faces);
    std::vector<Pair> checkAllHeads();
    void detectionThreadLoop();
    void recordDetectionError(const std::string& message);

    const TrackerParams params;
    const TrackerClock clock;
    std::int32_t lastHeadId;
    std::int64_t lastDetectionLaunchTime = 0;
    std::vector<std::int32_t> delayedHeadDelays;
    std::vector<FaceHead> delayedHeads;
    std::vector<FaceHead> heads;
    ImagePtr currentFrame;
    ImagePtr previousFrame;
    std::vector<FaceHead> headsAtDetectionLaunch;
    std::vector<ImagePtr> framesSinceLastDetectionRun;
    std::vector<std::int32_t> framesSinceLastDetectionRunIds;
    std::int32_t framesSinceLastDetectionRunCount = 0;
    const std::int32_t detectionHistoryMaxSize;
    cv::RNG histogramSampling;

    // Handed between the threads by `detectionState` (0 built, 1 started, 4 waiting,
    // 5 requested, 3 detecting, 2 ended): the caller's thread touches `detectionFrame`,
    // `detections` and `detectedFaces` only in state 4.
    std::atomic<std::int32_t> detectionState{0};
    std::atomic<bool> stopDetection{false};
    std::mutex detectionMutex;
    std::condition_variable detectionCondition;
    ImagePtr detectionFrame;
    std::vector<cv::Mat> detections;
    std::vector<qel::detector::DetectedFace> detectedFaces;
    cv::Mat motionReference;

    mutable std::mutex errorMutex;
    std::int64_t errorCount = 0;
    std::string lastError;

    boost::thread detectionThread;
    const murn::vultex::util::ThreadsProcess detectionProcess;
};

}  // namespace libkoratracker
