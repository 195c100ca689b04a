#pragma once
// A scripted face detector for the head tracker's tests: each call waits at a gate until the
// test opens it, then returns the next scripted faces (or fails when told to).
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "detector/face_detector.h"
#include "image/image_builders.h"

namespace legacy_tracker_test {

// A frame the tests hand to the trackers: a copy of `bgr` in an image container.
inline std::shared_ptr<imaget::ImageT> frameOf(const cv::Mat& bgr) { return imaget::fromMat(bgr.clone(), false, false); }

class GateDetector : public qel::detector::FaceDetector {
public:
    std::vector<qel::detector::DetectedFace> detect(const std::shared_ptr<imaget::ImageT>&,
                                                    const qel::detector::DetectionParams&, const cv::Mat&) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++calls_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return opened_ > 0; });
        --opened_;
        if (failing_) throw std::runtime_error("scripted detector failure");
        return faces_;
    }

    // The faces of every later call.
    void script(std::vector<qel::detector::DetectedFace> faces, bool failing = false) {
        std::lock_guard<std::mutex> lock(mutex_);
        faces_ = std::move(faces);
        failing_ = failing;
    }
    // Lets one call through.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++opened_;
        changed_.notify_all();
    }
    // Lets every call through from now on.
    void openAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_ = 1 << 30;
        changed_.notify_all();
    }
    void waitForCalls(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return calls_ >= n; });
    }
    int calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    int opened_ = 0;
    bool failing_ = false;
    std::vector<qel::detector::DetectedFace> faces_;
};

}  // namespace legacy_tracker_test
