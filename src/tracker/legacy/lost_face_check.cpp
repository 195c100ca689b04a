/*
 * Decides for each head whether it is lost, by size first, then by how long it has been occluded,
 * and only then by the chosen appearance test. The first rule that applies settles the head, so an
 * occluded one leaves its appearance counters untouched. Flags are gathered by index and the heads
 * erased together after the loop, which keeps indices and flags in step.
 */
#include "tracker/legacy/lost_face_check.h"

#include <algorithm>
#include <stdexcept>

#include "tracker/legacy/head_tracking.h"
#include "tracker/planar_transform.h"

namespace libkoratracker {
namespace fc = facetrackerscommon;
namespace {

// Counts a failure in a row; true once the count before it had reached `limit`.
bool failedTooOften(std::int32_t& count, std::int32_t limit) { return count++ >= limit; }

}  // namespace

void checkLostFaces(std::vector<FaceHead>& heads, const TrackerParams& params, const cv::Mat& frame, std::int64_t now,
                    double tickFrequency, cv::RNG& rng) {
    if (heads.empty()) return;
    const double nowSeconds = static_cast<double>(now) / tickFrequency;
    std::vector<bool> lost(heads.size(), false);
    for (size_t i = 0; i < heads.size(); ++i) {
        FaceHead& head = heads[i];
        const cv::Size2f size = fc::transformRotatedRect(head.transform).size;
        const float minSize = static_cast<float>(params.minHeadSize);
        if (size.width < minSize || size.height < minSize) {
            lost[i] = true;
            continue;
        }
        if (head.occludedFrames >= 1) {
            // The occlusion start is in seconds, unlike the last pass time below, which is in
            // ticks.
            lost[i] = params.offlineWork ? head.occludedFrames > params.maxOcclusionCountWait
                                         : nowSeconds - head.occlusionStart > params.maxOcclusionTimeWait;
            continue;
        }
        cv::Mat3b image;
        // Cloned because a cv::Mat copy shares its data, and the premultiplication below must not
        // move the head itself.
        cv::Mat transform = head.transform.clone();
        if (head.kalmanPattern) {
            image = head.kalmanPattern->getPatternMap();
            // With a Kalman pattern the test looks at the stored pattern instead of the frame, so
            // the transform is carried into the pattern's coordinates. The factor brings the
            // head's longer side to kHeadPatternSide.
            const float k = kHeadPatternSide / std::max(size.width, size.height);
            fc::premultiply(transform, cv::Mat(fc::cropTransform(head.transform, size * k, kHeadPatternMargin)));
        } else {
            image = frame;
        }
        switch (params.lostCheckMethod) {
        case 2:
            break;
        case 1:
            // The first visit only learns the face, so it cannot lose the head.
            if (!head.faceComparator.isLearned()) {
                head.faceComparator.learn(image, transform);
                head.comparatorFailCount = 0;
            } else if (head.faceComparator.check(image, transform)) {
                head.comparatorFailCount = 0;
            } else {
                // With a limit of 2, two failures in a row are tolerated and the third loses the
                // head; one success starts the count again.
                lost[i] = failedTooOften(head.comparatorFailCount, params.maxComparatorFailCount);
            }
            break;
        case 0: {
            const bool ok = histogramCheck(head.histogram, image, transform, rng.uniform(0.0f, 1.0f));
            if (params.offlineWork) {
                if (ok)
                    head.checkFailCount = 0;
                else
                    lost[i] = failedTooOften(head.checkFailCount, params.maxCheckFailCount);
            } else if (ok) {
                head.lastCheckPassTime = now;
            } else {
                // Live work measures time since the last pass rather than counting frames: at 1000
                // ticks per second, a pass at tick 5000 and a failure at 6100 make 1.1 s, beyond a
                // limit of 1 s.
                lost[i] = static_cast<double>(now - head.lastCheckPassTime) / tickFrequency > params.maxCheckFailTime;
            }
            break;
        }
        default:
            throw std::runtime_error("HeadTracker::checkLostFaces error: bad lostCheckMethod id");
        }
    }
    // With `keepHeads` the flags are dropped, though the counters, pass times and learned
    // appearance have still been updated.
    if (!params.keepHeads) eraseFlagged(heads, lost);
}

}  // namespace libkoratracker
