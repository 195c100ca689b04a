/*
 * Runs face detection on a background thread, one frame at a time. The thread sleeps on work_cond
 * until has_work is set, detects in working_frame, leaves results or an error, clears has_work and
 * signals done_cond. The thread holds the mutex except while it waits, so stop has to wait out a
 * running detection. An error during a detection is recorded and the thread goes on; an error
 * before the loop ends it.
 */
#include <atomic>
#include <cmath>
#include <exception>

#include "tracker/fda/fda_testing.h"
#include "tracker/fda/fda_tracker.h"
#include "tracker/motion_mask.h"

namespace qel::fdatracker {

namespace fda_testing {
namespace {
// One-shot: run exchanges the flag for false, so a request fails a single worker start.
std::atomic<bool> failStart{false};
}
void failNextWorkerStart() { failStart = true; }
}  // namespace fda_testing

namespace {


// The roll of a detection in degrees: from its up direction, its eyes, or the base angle.
float rollOf(const detector::DetectedFace& d, std::int32_t base_angle) {
    // The pair is set up so that upright gives 0 with y pointing down: an up direction of (0, -1)
    // gives 0 degrees and (1, 0) gives 90. Base angles 1, 2 and 3 give -90, 90 and 180.
    double y = 0, x = 1;
    if (d.up_flag) {
        y = d.up.x, x = -d.up.y;
    } else if (d.eyes_flag) {
        y = d.right_eye.y - d.left_eye.y, x = d.right_eye.x - d.left_eye.x;
    } else if (base_angle == 1) {
        y = -1, x = 0;
    } else if (base_angle == 2) {
        y = 1, x = 0;
    } else if (base_angle == 3) {
        y = 0, x = -1;
    }
    return static_cast<float>(std::atan2(y, x) * 57.29577951308232);
}

}  // namespace

FDATracker::DetectorWorkstate::DetectorWorkstate() { thread = boost::thread([this] { run(); }); }

FDATracker::DetectorWorkstate::~DetectorWorkstate() {
    murn::vultex::util::ThreadJoins unbounded;
    stop(unbounded);
}

// The flag is set under the lock so that the worker cannot miss it between testing stop_requested
// and starting to wait. The lock must be released before the join, because the worker needs it to
// return from its wait. If the lock is not obtained, no stop has been requested.
bool FDATracker::DetectorWorkstate::stop(murn::vultex::util::ThreadJoins& joins) {
    std::unique_lock<std::timed_mutex> lock(mutex, std::defer_lock);
    if (!joins.lock(lock)) return false;
    stop_requested = true;
    work_cond.notify_all();
    lock.unlock();
    return joins.join(thread);
}

// Expects the caller to hold the lock, as the loop in run does. Clearing has_work keeps the failed
// frame from being tried again.
void FDATracker::DetectorWorkstate::fail(std::int32_t code, const std::string& message) {
    results.clear();
    has_work = false;
    errors.emplace_back(code, message);
    done_cond.notify_all();
}

// Takes the lock itself: run calls it only where its own lock is not held.
void FDATracker::DetectorWorkstate::failFatally(std::int32_t code, const std::string& message) {
    std::lock_guard<std::timed_mutex> lock(mutex);
    errors.emplace_back(code, message);
    // Ended for good: a waiting tracker stops waiting and hands its next frame to a new thread.
    has_work = false;
    ended = true;
    done_cond.notify_all();
}

void FDATracker::DetectorWorkstate::detectOnce(cv::Mat& motion_reference) {
    QEL_ASSERT(working_frame.image, 0x90ba8829);
    QEL_ASSERT(working_detector, 0x045b4254);
    detector::DetectionParams options = detection_settings.detection_params;
    const cv::Size limit = detection_settings.max_processed_size;
    const int rows = working_frame.image->rows, cols = working_frame.image->cols;
    float k = 1;
    bool limited = false;
    // The division is between integers, so k is whole: 1080 rows against a limit of 480 give 2,
    // and 700 rows give 1. The image keeps its size here; only the face size limits grow, a
    // minimum of 40 becoming 80 for k = 2.
    if (limit.height > 0 && rows > limit.height) k = std::max(k, static_cast<float>(rows / limit.height)), limited = true;
    if (limit.width > 0 && cols > limit.width) k = std::max(k, static_cast<float>(cols / limit.width)), limited = true;
    if (limited) {
        const auto grow = [k](cv::Size s) { return cv::Size(static_cast<int>(s.width * k), static_cast<int>(s.height * k)); };
        options.min_size = grow(options.min_size);
        options.max_size = grow(options.max_size);
    }
    const cv::Mat motion = facetrackerscommon::detectMotion(motion_reference, working_frame.image, options.min_size,
                                                            detection_settings.move_detection_threshold);
    std::vector<detector::DetectedFace> found = working_detector->detect(working_frame.image, options, motion);
    results.clear();
    for (const detector::DetectedFace& d : found) {
        detector::DetectedFace stored(d.rect);
        stored.eyes_flag = d.eyes_flag;
        stored.left_eye = d.left_eye;
        stored.right_eye = d.right_eye;
        stored.score_flag = d.score_flag;
        stored.score = d.score;
        stored.angle = rollOf(d, options.base_angle);
        results.push_back(stored);
    }
}

void FDATracker::DetectorWorkstate::run() {
    std::unique_lock<std::timed_mutex> lock(mutex, std::defer_lock);
    try {
        if (fda_testing::failStart.exchange(false)) throw std::runtime_error("the detector thread could not start");
        lock.lock();
    } catch (const utils::rassert::Error& e) {
        return failFatally(e.code, "fatal 0x25c996de: " + e.message);
    } catch (const std::exception& e) {
        return failFatally(0x4dea42b7, std::string("fatal 0x4dea42b7: ") + e.what());
    } catch (...) {
        return failFatally(static_cast<std::int32_t>(0xac536960), "fatal 0xac536960: ...");
    }
    // Declared outside the loop so that what detectMotion leaves in it carries over to the next
    // frame.
    cv::Mat motion_reference;
    while (!stop_requested) {
        try {
            if (!has_work) {
                // Waiting releases the lock. After a wake-up both flags are tested again, so a
                // spurious one does no harm, and a stop wins over pending work.
                work_cond.wait(lock);
                continue;
            }
            detectOnce(motion_reference);
            has_work = false;
            done_cond.notify_all();
        } catch (const utils::rassert::Error& e) {
            fail(e.code, "0xdcb966c6: " + e.message);
        } catch (const std::exception& e) {
            fail(0x65134d2e, std::string("0x65134d2e: ") + e.what());
        } catch (...) {
            fail(static_cast<std::int32_t>(0xb55f096a), "0xb55f096a: ...");
        }
    }
    done_cond.notify_all();
}

}  // namespace qel::fdatracker
