/*
 * Supplies what the tracker tests need to run without a real network or detector: pictures,
 * frames, detections and two doubles. The fitter answers at once with points computed from the
 * requested rectangle. The detector blocks its calling thread until the test lets it go, and its
 * counters, faces and flags are shared between threads under one mutex, with one condition
 * variable waking both sides.
 */
#pragma once
// Test doubles of the FDA tracker: a fitter that places the FDA mean shape in the
// rectangle it is given (score chosen by the test), and a detector whose detections wait
// at a gate the test opens.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "detector/face_detector.h"
#include "fitter/cnn_fitter_base.h"
#include "image/image_builders.h"
#include "tracker/fda/fda_records.h"
#include "tracker/tracker_test_images.h"
#include "utils/rassert/error.h"

namespace fda_test {

using qel::fitter::CNNFitterBase;

class PlacingFitter : public CNNFitterBase {
public:
    PlacingFitter() : CNNFitterBase(qel::fitter::FITTER_ID_FDA, false) {}
    using CNNFitterBase::fit;
    cv::Ptr<qel::fitter::IShape> fit(const qel::fitter::ImagePtr& image, const cv::RotatedRect& rrect,
                                     const qel::fitter::QelKeyPoints&, const qel::fitter::ShapePose&) override {
        // The call is counted before it can fail, so a fit that throws is included.
        ++fits;
        // exchange reads and clears the flag in one atomic step, so one request makes exactly one
        // fit fail.
        if (fail_next.exchange(false)) throw qel::utils::rassert::Error(0x0badf17, "fit failed");
        const auto& params = fitter_params;
        const auto means = params.additional_params.at("mean_points").get<qel::fitter::MeanPoints>();
        const float c0 = (params.cnn_input_size - 1) / 2.f;
        // The longer side sets a single scale, so the shape keeps its proportions in a rectangle
        // that is not square.
        const float k = std::max(rrect.size.width, rrect.size.height) / params.input_rr_size;
        const float a = rrect.angle * static_cast<float>(CV_PI) / 180, c = std::cos(a), s = std::sin(a);
        std::vector<cv::Point2f> points;
        for (const auto& m : means) {
            const cv::Point2f d = m[0] - cv::Point2f(c0, c0);
            // Each offset from the input's centre is rotated, scaled and moved to the rectangle's
            // centre. With y pointing down, a positive angle turns clockwise: at 90 degrees the
            // offset (1, 0) becomes (0, 1).
            points.emplace_back(rrect.center.x + k * (c * d.x - s * d.y), rrect.center.y + k * (s * d.x + c * d.y));
        }
        const float score = score_of ? score_of(image, rrect) : 0.99f;
        return cv::makePtr<Shape>(rrect, points, qel::fitter::ShapePose(), std::vector<float>(points.size(), 1.f),
                                  cv::Point3f(0, -1, 0), cv::Point3f(0, 0, -1), qel::fitter::FITTER_ID_FDA, score);
    }
    // Unlike the two atomics below, this is not synchronised, so set it only while no fit is
    // running.
    std::function<float(const qel::fitter::ImagePtr&, const cv::RotatedRect&)> score_of;
    std::atomic<bool> fail_next{false};
    std::atomic<int> fits{0};
};

// Each detection returns `faces` (or throws `error` once) after the test released it.
class GateDetector : public qel::detector::FaceDetector {
public:
    std::vector<qel::detector::DetectedFace> detect(const std::shared_ptr<imaget::ImageT>&,
                                                    const qel::detector::DetectionParams&, const cv::Mat&) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counted before the gate, so waitStarted can see a detection that is still blocked.
        ++started_;
        changed_.notify_all();
        // The wait gives up the mutex while it sleeps. The condition also lets a release made
        // before this call count.
        changed_.wait(lock, [&] { return released_ > 0 || open_; });
        // One release pays for one detection, and passing through an open gate leaves the count at
        // zero.
        if (released_ > 0) --released_;
        ++finished_;
        changed_.notify_all();
        // Read after the gate, so throwNext and setFaces still affect a detection that is already
        // waiting.
        if (throw_next_) {
            throw_next_ = false;
            throw qel::utils::rassert::Error(0x1234abcd, "detector failed");
        }
        return faces_;
    }
    void setFaces(std::vector<qel::detector::DetectedFace> faces) {
        std::lock_guard<std::mutex> lock(mutex_);
        faces_ = std::move(faces);
    }
    void throwNext() {
        std::lock_guard<std::mutex> lock(mutex_);
        throw_next_ = true;
    }
    // Lets one waiting (or the next) detection return; open: every detection returns at once.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    void setOpen(bool open) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = open;
        changed_.notify_all();
    }
    // Counts detections since construction, not since the last call, and waits without a time
    // limit.
    void waitStarted(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return started_ >= count; });
    }
    int started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<qel::detector::DetectedFace> faces_;
    int released_ = 0, started_ = 0, finished_ = 0;
    bool open_ = false, throw_next_ = false;
};

inline qel::detector::DetectedFace detection(const cv::Rect& r) { return qel::detector::DetectedFace(r); }

inline cv::Mat texture(cv::Size size, int seed) { return tracker_test::texture(size, CV_8UC3, seed); }

// The timestamp follows the id in steps of 1000, so frame 3 gets 3000.
inline qel::fdatracker::Frame frameOf(const cv::Mat& bgr, std::int32_t id) {
    return {imaget::fromMat(bgr, false, true), static_cast<std::int64_t>(id) * 1000, id};
}

}  // namespace fda_test
