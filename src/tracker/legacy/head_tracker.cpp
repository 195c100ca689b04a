/*
 * Carries a set of heads from frame to frame and feeds it with face detections. With a detection
 * thread, an update first merges a finished detection and may launch the next, then tracks the
 * heads, merges overlapping ones and runs the lost-face check. A detection describes the frame it
 * was launched on, so its faces are matched with the heads as they stood then, and new ones are
 * tracked through the kept frames up to the present. The detection state decides which thread may
 * touch the shared frame and results. Without the thread, detection runs inline, after tracking.
 */
#include "tracker/legacy/head_tracker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "image/image_builders.h"
#include "tracker/legacy/head_tracking.h"
#include "tracker/legacy/legacy_testing.h"
#include "tracker/legacy/lost_face_check.h"
#include "tracker/legacy/wrapped_errors.h"
#include "tracker/motion_mask.h"
#include "tracker/planar_transform.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace libkoratracker {
namespace fc = facetrackerscommon;
namespace {

// detectionIdle in the class compares with the literal 4, so kWaiting has to keep that value.
enum DetectionState : std::int32_t { kBuilt = 0, kStarted = 1, kEnded = 2, kDetecting = 3, kWaiting = 4, kRequested = 5 };

// Fractions of one head covered by another. The blend, duplicate and merge limits must be met in
// both directions, which also demands similar sizes; the match and inside limits are tested in one
// direction.
constexpr float kMatchCoverage = 0.6f;
constexpr float kBlendCoverage = 0.7f;
constexpr float kDuplicateCoverage = 0.5f;
constexpr float kMergeCoverage = 0.4f;
constexpr float kInsideCoverage = 0.5f;
constexpr float kMaxTurnToFollow = 30.0f;  // degrees

// True when some point lies apart from the first.
bool hasExtent(const std::vector<cv::Point2f>& points) {
    // An empty list gives false without reaching front(), since the predicate then does not run.
    return std::any_of(points.begin(), points.end(), [&](const cv::Point2f& p) { return p != points.front(); });
}

}  // namespace

namespace {

std::mutex& clockMutex() {
    static std::mutex m;
    return m;
}

TrackerClock& testClock() {
    static const qel::utils::NeverDestroyed<TrackerClock> clock;
    return *clock;
}

// While set, each threaded update waits for the running detection, so one launched on a frame is
// merged on the next, whatever the detector's speed.
std::atomic<bool> awaitingEachDetection{false};

}  // namespace

TrackerClock TrackerClock::system() {
    {
        std::lock_guard<std::mutex> lock(clockMutex());
        // An empty tick function means that no test clock is set. The clock is returned as a copy,
        // made while the lock is held.
        if (testClock().ticks) return testClock();
    }
    return {[] { return cv::getTickCount(); }, cv::getTickFrequency()};
}

void legacy_testing::useClock(TrackerClock clock) {
    std::lock_guard<std::mutex> lock(clockMutex());
    testClock() = std::move(clock);
}

void legacy_testing::awaitEachDetection(bool await) { awaitingEachDetection = await; }

// The two frames added to the history size are its first and last, which keepFrame does not drop;
// the parameter thus counts the frames between them.
HeadTracker::HeadTracker(const TrackerParams& params, std::int32_t lastHeadId, TrackerClock clock)
    : params(params),
      clock(std::move(clock)),
      lastHeadId(lastHeadId),
      detectionHistoryMaxSize(params.detectionHistorySize + 2) {
    // Detection runs the detector on every launch.
    QEL_ASSERT(params.faceDetector, 0x1f0c8d42);
    // Started in the body, once the members are initialised, because the loop uses the mutex, the
    // condition and the state at once.
    if (!params.noDetectionThread) detectionThread = boost::thread([this] { detectionThreadLoop(); });
}

HeadTracker::~HeadTracker() {
    murn::vultex::util::ThreadJoins unbounded;
    endDetection(unbounded);
}

bool HeadTracker::endDetection(murn::vultex::util::ThreadJoins& joins) {
    if (!detectionThread.joinable()) return true;
    {
        // The flag changes under the mutex so that the thread cannot test it, miss the
        // notification and then sleep for good.
        std::lock_guard<std::mutex> lock(detectionMutex);
        stopDetection = true;
    }
    detectionCondition.notify_all();
    return joins.join(detectionThread);
}

void HeadTracker::update(const ImagePtr& frame) {
    runWrapped([&] { updateUnwrapped(frame); });
}

void HeadTracker::updateUnwrapped(const ImagePtr& frame) {
    if (detectionThread.joinable()) detectionProcess.requireHere("the head tracker's detection thread");
    // Cleared before anything else, so the delayed heads reported after an update come from that
    // update's merge alone.
    delayedHeadDelays.clear();
    delayedHeads.clear();
    QEL_ASSERT(frame, 0x00000000);
    // The first frame is only stored: tracking needs a pair of frames, and no detection is
    // launched on it either.
    if (!previousFrame) {
        previousFrame = imaget::makeOwned(frame);
        return;
    }
    currentFrame = imaget::makeOwned(frame);
    bool launched = false;
    try {
        // The threaded merge comes before tracking because the heads still stand on the previous
        // frame. With a history step of 1 the new heads are replayed up to that same frame, and
        // track then moves old and new together.
        if (!params.noDetectionThread) launched = checkDetectionFaces(currentFrame);
        track(previousFrame, currentFrame, heads);
        previousFrame = currentFrame;
        // Inline detection looks at the current frame itself, so it has to follow the tracking
        // that brings the heads there.
        if (params.noDetectionThread) checkDetectionFaces(currentFrame);
        checkAllHeads();
        // Copied after tracking, so the list holds the heads as they stand on the very frame given
        // to the detector.
        if (launched) headsAtDetectionLaunch = heads;
        checkLostFaces(heads, params, frame->getBGR(), clock.ticks(), clock.frequency, histogramSampling);
    } catch (...) {
        // The next update starts from this frame, whatever failed.
        previousFrame = currentFrame;
        // The launched detection will be merged later even though this update failed, and it must
        // not be matched with the list of an older launch.
        if (launched) headsAtDetectionLaunch = heads;
        throw;
    }
}

void HeadTracker::track(const ImagePtr& prev, const ImagePtr& cur, std::vector<FaceHead>& tracked) {
    const cv::Mat a = prev->getBGR(), b = cur->getBGR();
    // Values other than 1, 2 and 3 select Lucas-Kanade flow, which takes the search margin instead
    // of the head margin. Newly detected heads are replayed through this same switch.
    switch (params.trackingMethod) {
    case 1:
        trackHeadsColorPattern(a, b, tracked, params.headMarginFactor);
        break;
    case 2:
        trackHeadsHybrid(a, b, tracked, params.headMarginFactor);
        break;
    case 3:
        trackHeadsHybridKalman(a, b, tracked, params.headMarginFactor,
                               static_cast<double>(clock.ticks()) / clock.frequency);
        break;
    default:
        trackHeadsLK(a, b, tracked, params.searchMarginFactor);
    }
}

bool HeadTracker::checkDetectionFaces(const ImagePtr& frame) {
    // The inline detector runs only while there are no heads. No frames are kept and no launch
    // list is filled in this mode, so every detection starts as a new head with delay 0.
    if (params.noDetectionThread) {
        if (!heads.empty()) return false;
        detectionFrame = frame;
        detectFaces();
        applyDetectionFaces(detections, detectedFaces);
        return true;
    }
    // With a maximum period of 5, the fifth update after a launch blocks here until the detection
    // is done. The ended state also leaves the loop, since a stopped thread will not wait for
    // requests again.
    if (awaitingEachDetection || (params.maxDetectionPeriod >= 1 &&
                                  framesSinceLastDetectionRunCount >= params.maxDetectionPeriod))
        while (detectionState != kWaiting && detectionState != kEnded)
            std::this_thread::sleep_for(std::chrono::microseconds(2000));

    bool launched = false;
    if (detectionState == kWaiting) {
        if (!detections.empty()) {
            // Taken out first: a merge that fails is not retried on every later frame.
            const std::vector<cv::Mat> found = std::move(detections);
            const std::vector<qel::detector::DetectedFace> faces = std::move(detectedFaces);
            // A moved-from vector has no guaranteed content; clearing keeps these results from
            // being merged twice.
            detections.clear();
            detectedFaces.clear();
            applyDetectionFaces(found, faces);
        }
        const std::int64_t now = clock.ticks();
        // A positive maximum period launches whenever the thread is free and ignores the minimum.
        // Otherwise the minimum is in seconds: 0.5 at 1000 ticks per second needs 500 ticks since
        // the last launch.
        if (params.maxDetectionPeriod > 0 ||
            static_cast<double>(now - lastDetectionLaunchTime) >= clock.frequency * params.minDetectionPeriod) {
            // Stored before the state becomes kRequested, because from then on the detection
            // thread may read it.
            detectionFrame = frame;
            {
                std::lock_guard<std::mutex> lock(detectionMutex);
                detectionState = kRequested;
            }
            detectionCondition.notify_all();
            lastDetectionLaunchTime = now;
            framesSinceLastDetectionRun.clear();
            framesSinceLastDetectionRunIds.clear();
            framesSinceLastDetectionRunCount = 0;
            launched = true;
        }
    }
    // Right after a launch n is 0, so the launch frame is kept with id 0. A step of 3 keeps ids 0,
    // 3, 6 and so on; a step of 0 keeps the launch frame alone.
    const std::int32_t n = framesSinceLastDetectionRunCount, step = params.detectionHistoryStep;
    if (step == 0 ? n == 0 : n % step == 0) keepFrame(frame);
    ++framesSinceLastDetectionRunCount;
    return launched;
}

void HeadTracker::keepFrame(const ImagePtr& frame) {
    QEL_ASSERT(detectionHistoryMaxSize >= 2, 0x00000000);
    framesSinceLastDetectionRun.push_back(frame);
    framesSinceLastDetectionRunIds.push_back(framesSinceLastDetectionRunCount);
    if (static_cast<std::int32_t>(framesSinceLastDetectionRun.size()) <= detectionHistoryMaxSize) return;
    QEL_ASSERT(framesSinceLastDetectionRunIds.size() == framesSinceLastDetectionRun.size(), 0x00000000);
    // Drop the interior frame whose removal leaves the smallest gap (the earliest on ties).
    const auto& ids = framesSinceLastDetectionRunIds;
    // The first frame is the one the detector saw and the last is the newest, so neither is a
    // candidate. With room for 3, ids 0 1 2 3 have gaps 2 and 2 and become 0 2 3; adding 4 gives
    // gaps 3 and 2, which leaves 0 2 4.
    int best_id = -1;
    std::int32_t bestGap = 0;
    for (size_t i = 1; i + 1 < ids.size(); ++i) {
        const std::int32_t gap = ids[i + 1] - ids[i - 1];
        if (best_id < 0 || gap < bestGap) {
            best_id = static_cast<int>(i);
            bestGap = gap;
        }
    }
    QEL_ASSERT(best_id >= 0, 0x00000000);
    framesSinceLastDetectionRun.erase(framesSinceLastDetectionRun.begin() + best_id);
    framesSinceLastDetectionRunIds.erase(framesSinceLastDetectionRunIds.begin() + best_id);
}

void HeadTracker::detectFaces() {
    const cv::Mat mask = params.useMotionMask
                             ? fc::detectMotion(motionReference, detectionFrame, params.detectionParams.min_size,
                                                params.moveDetectionThreshold)
                             : cv::Mat();
    std::vector<qel::detector::DetectedFace> faces = params.faceDetector->detect(detectionFrame, params.detectionParams, mask);
    detections.clear();
    detectedFaces.clear();
    for (const qel::detector::DetectedFace& face : faces) {
        cv::Mat transform = fc::rectToTransform(face.rect);
        // The line from the left eye to the right one gives the head's turn in radians: a
        // difference of (40, 40) is pi/4. Without eyes the head is taken as upright.
        const float angle = face.eyes_flag ? std::atan2(face.right_eye.y - face.left_eye.y, face.right_eye.x - face.left_eye.x)
                                           : 0.0f;
        faceToHeadTransform(transform, angle);
        detections.push_back(transform);
    }
    detectedFaces = std::move(faces);
}

void HeadTracker::applyDetectionFaces(const std::vector<cv::Mat>& found,
                                      const std::vector<qel::detector::DetectedFace>& faces) {
    if (params.keepHeads && !heads.empty()) return;
    QEL_ASSERT(framesSinceLastDetectionRun.size() == framesSinceLastDetectionRunIds.size(), 0x00000000);
    std::vector<FaceHead> newHeads;
    for (size_t i = 0; i < found.size(); ++i) {
        const cv::Mat& D = found[i];
        float best = 0;
        int bestIndex = -1;
        // Matching uses the launch-time list because the detection shows that moment. Heads
        // occluded then are passed over.
        for (size_t k = 0; k < headsAtDetectionLaunch.size(); ++k) {
            if (headsAtDetectionLaunch[k].occludedFrames > 0) continue;
            const float v = fc::coverageFraction(headsAtDetectionLaunch[k].transform, D);
            if (v > best) {
                best = v;
                bestIndex = static_cast<int>(k);
            }
        }
        // Stays null when nothing matched well enough, or when the matched head has since been
        // erased or merged into another id.
        FaceHead* current = nullptr;
        if (best > kMatchCoverage)
            for (FaceHead& head : heads)
                if (head.id == headsAtDetectionLaunch[bestIndex].id) current = &head;
        if (current) {
            // The head's change since the launch is applied to the detection, which brings it to
            // the present before the two are compared.
            cv::Mat carried = fc::transferTransform(headsAtDetectionLaunch[bestIndex].transform, current->transform, D);
            const float angle = fc::transformRotatedRect(current->transform).angle;
            // The rectangle's angle is in degrees and is converted to radians, 18 becoming about
            // 0.314. At 30 degrees or more the carried detection gets no extra turn.
            if (std::fabs(angle) < kMaxTurnToFollow)
                fc::premultiply(carried, fc::relativeTransform(carried, angle * static_cast<float>(CV_PI) / 180.0f, 0, 0, 1, 1));
            // Close agreement nudges the transform, weighted 7 to 1 for the tracked head, and
            // keeps its points and pattern. Otherwise setTransform re-places the head and drops
            // both.
            if (fc::coverageFraction(current->transform, carried) > kBlendCoverage &&
                fc::coverageFraction(carried, current->transform) > kBlendCoverage)
                current->transform = fc::blendTransforms(current->transform, carried, 7, 1);
            else
                current->setTransform(carried);
            continue;
        }
        // Unlike the match above, this also looks at heads occluded at the launch and at those
        // erased since, so a detection lying on one of them does not create a new id.
        const bool duplicate = std::any_of(headsAtDetectionLaunch.begin(), headsAtDetectionLaunch.end(), [&](const FaceHead& h) {
            return fc::coverageFraction(D, h.transform) >= kDuplicateCoverage &&
                   fc::coverageFraction(h.transform, D) >= kDuplicateCoverage;
        });
        if (duplicate) continue;
        FaceHead head(++lastHeadId, D);
        const qel::detector::DetectedFace face = i < faces.size() ? faces[i] : qel::detector::DetectedFace();
        head.keyPoints = qel::fitter::QelKeyPoints::fromEyes(face.left_eye, face.right_eye);
        newHeads.push_back(std::move(head));
    }
    QEL_ASSERT(framesSinceLastDetectionRun.size() == framesSinceLastDetectionRunIds.size(), 0x00000000);
    if (!newHeads.empty()) {
        const auto& ids = framesSinceLastDetectionRunIds;
        // Delays count back from the current frame: with kept ids 0, 1, 2 and a count of 3 they
        // are 3, 2, 1.
        const std::int32_t firstDelay = ids.empty() ? 0 : framesSinceLastDetectionRunCount - ids[0];
        for (const FaceHead& head : newHeads) {
            delayedHeads.push_back(head);
            delayedHeadDelays.push_back(firstDelay);
        }
        // Tracking may erase some of the new heads on the way. Those keep the delayed places
        // already recorded, but only the survivors join the live heads.
        for (size_t j = 1; j < framesSinceLastDetectionRun.size(); ++j) {
            track(framesSinceLastDetectionRun[j - 1], framesSinceLastDetectionRun[j], newHeads);
            for (const FaceHead& head : newHeads) {
                delayedHeads.push_back(head);
                delayedHeadDelays.push_back(framesSinceLastDetectionRunCount - ids[j]);
            }
        }
        for (FaceHead& head : newHeads) heads.push_back(std::move(head));
    }
    const std::vector<Pair> pairs = checkAllHeads();
    // Follows chains of merges: with pairs 7 to 5 and 5 to 2, a delayed head 7 ends as 2. It ends
    // because the kept id is the smaller one, so each renaming lowers the id.
    for (bool renamed = true; renamed;) {
        renamed = false;
        for (FaceHead& head : delayedHeads)
            for (const Pair& pair : pairs)
                if (head.id == pair.first) {
                    head.id = pair.second;
                    renamed = true;
                }
    }
}

std::vector<HeadTracker::Pair> HeadTracker::checkAllHeads() {
    std::vector<Pair> pairs;
    // Repeats after a merge, since the blended head has a new place and may overlap heads that
    // were already compared.
    for (bool merged = true; merged;) {
        merged = false;
        std::vector<bool> marked(heads.size(), false);
        for (size_t i = 0; i < heads.size(); ++i) {
            // Occluded heads are neither merged nor erased here.
            if (marked[i] || heads[i].occludedFrames >= 1) continue;
            for (size_t j = i + 1; j < heads.size(); ++j) {
                if (marked[j] || heads[j].occludedFrames >= 1) continue;
                const float h = fc::coverageFraction(heads[j].transform, heads[i].transform);
                const float l = fc::coverageFraction(heads[i].transform, heads[j].transform);
                // Coverages of 0.45 and 0.45 merge the pair, 0.7 and 0.3 erase one head, and 0.45
                // and 0.3 leave both. Only a merge yields a pair, so an erased head's id is not
                // redirected.
                if (h > kMergeCoverage && l > kMergeCoverage) {
                    const std::int32_t kept = std::min(heads[i].id, heads[j].id);
                    pairs.emplace_back(std::max(heads[i].id, heads[j].id), kept);
                    // The merged head is built anew under the smaller id, without the points,
                    // landmarks, pattern or check counts of either.
                    heads[i] = FaceHead(kept, fc::blendTransforms(heads[i].transform, heads[j].transform, 1, 1));
                    marked[j] = true;
                    merged = true;
                    break;
                }
                if (h > kInsideCoverage) {
                    marked[i] = true;
                    break;
                }
                if (l > kInsideCoverage) marked[j] = true;
            }
        }
        // Erased after the pass, so that the indices stay valid during it.
        eraseFlagged(heads, marked);
    }
    return pairs;
}

void HeadTracker::setFittedPoints(const std::vector<FittedPoints>& fittedPoints, const std::vector<cv::Point2f>& meanShape,
                                  const cv::Rect2f& meanShapeRect, std::int32_t onPreviousFrame) {
    runWrapped([&] {
        // A mean shape of coincident points (the mesh fitter's), or one in a rectangle without
        // area, places no head.
        if (meanShape.empty() || !hasExtent(meanShape) || !(meanShapeRect.width > 0 && meanShapeRect.height > 0))
            return;
        const std::vector<cv::Point2f> model = fc::toHeadCoordinates(fc::rectToTransform(meanShapeRect), meanShape);
        // Heads without a record stay as they are. The depth of the fitted points is dropped
        // because head transforms are planar.
        for (FaceHead& head : heads) {
            const auto record = std::find_if(fittedPoints.begin(), fittedPoints.end(),
                                             [&](const FittedPoints& r) { return r.id == head.id; });
            if (record == fittedPoints.end()) continue;
            std::vector<cv::Point2f> landmarks;
            for (const cv::Point3f& p : record->points) landmarks.emplace_back(p.x, p.y);
            head.updateByLandmarks(landmarks, model, onPreviousFrame != 0);
        }
    });
}

void HeadTracker::removeHead(std::int32_t id) {
    std::vector<bool> removed(heads.size());
    // The launch-time list is left alone, so a detection already running does not bring the head
    // back when the two cover each other by at least half.
    for (size_t i = 0; i < heads.size(); ++i) removed[i] = heads[i].id == id;
    eraseFlagged(heads, removed);
}

void HeadTracker::getHeads(std::vector<cv::RotatedRect>* rects, std::vector<std::int32_t>* ids,
                           std::vector<bool>* occluded, std::vector<qel::fitter::QelKeyPoints>* keyPoints) const {
    describeHeads(heads, rects, ids, occluded, keyPoints);
}

void HeadTracker::getDelayedHeads(std::vector<std::int32_t>* delays, std::vector<cv::RotatedRect>* rects,
                                  std::vector<std::int32_t>* ids, std::vector<bool>* occluded) const {
    if (delays) *delays = delayedHeadDelays;
    describeHeads(delayedHeads, rects, ids, occluded, nullptr);
}

void HeadTracker::detectionThreadLoop() {
    detectionState = kStarted;
    while (!stopDetection) {
        {
            std::unique_lock<std::mutex> lock(detectionMutex);
            // This store hands the finished results to the caller's thread; they are not touched
            // here again until the next request.
            detectionState = kWaiting;
            // The condition is tested again on every wake-up, so a spurious one starts no
            // detection.
            detectionCondition.wait(lock, [this] { return stopDetection || detectionState == kRequested; });
        }
        if (stopDetection) break;
        detectionState = kDetecting;
        // An exception leaving the thread function would end the process. Recorded instead, it
        // lets the loop return to waiting for the next request.
        try {
            detectFaces();
        } catch (const qel::utils::rassert::Error& e) {
            recordDetectionError(e.message);
        } catch (const std::exception& e) {
            recordDetectionError(e.what());
        } catch (...) {
            recordDetectionError("unknown error");
        }
    }
    // Releases an update that is waiting for the detection to finish.
    detectionState = kEnded;
}

// Runs on the detection thread while other threads may read the count and message, hence the lock
// here and in both getters.
void HeadTracker::recordDetectionError(const std::string& message) {
    std::lock_guard<std::mutex> lock(errorMutex);
    ++errorCount;
    lastError = message;
}

std::int64_t HeadTracker::detectionErrorCount() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return errorCount;
}

std::string HeadTracker::lastDetectionError() const {
    std::lock_guard<std::mutex> lock(errorMutex);
    return lastError;
}

}  // namespace libkoratracker
