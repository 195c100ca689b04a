/*
 * Lets a test hold a capture in the middle of a fit and see which eyes and focal length reached
 * the fitter. The test points entered and gate at its own Gate objects, waits on the first until
 * the fit has begun and opens the second to let it end; with both null a fit returns at once. Each
 * fit makes a new shape from the same stored keypoints and pose, whatever image it is given.
 */
#pragma once
// Fitters for the capturer tests: each returns a fixed landmark set and pose from its
// fit by eyes, optionally waiting at a gate first.
#include <condition_variable>
#include <mutex>

#include "fitter/fitter.h"

namespace capturer_test {

using qel::fitter::IShape;
using qel::fitter::QelKeyPoints;
using qel::fitter::ShapePose;

class FixedShape : public IShape {
public:
    FixedShape(QelKeyPoints keypoints, ShapePose pose) : keypoints_(std::move(keypoints)), pose_(pose) {}
    QelKeyPoints getKeyPoints() const override { return keypoints_; }
    std::vector<cv::Point3f> getPoints3d() const override { return {}; }
    std::vector<cv::Point2f> getPoints() const override { return {}; }
    // Leaves both arguments as the caller set them.
    void getEyes(cv::Point2f&, cv::Point2f&) const override {}
    ShapePose getPose() const override { return pose_; }
    cv::RotatedRect getRect() const override { return {}; }

private:
    QelKeyPoints keypoints_;
    ShapePose pose_;
};

// Opened once, then every wait passes.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void waitOpen() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate handles spurious wake-ups and also a gate opened before the wait began,
        // since open_ is never reset.
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

class FixedFitter : public qel::fitter::IFitter {
public:
    FixedFitter(QelKeyPoints keypoints, ShapePose pose = {}) : keypoints_(std::move(keypoints)), pose_(pose) {}

    cv::Ptr<IShape> fit(const qel::fitter::ImagePtr&, const cv::RotatedRect&, float) override { return shape(); }
    cv::Ptr<IShape> fit(const qel::fitter::ImagePtr&, const cv::RotatedRect&, const QelKeyPoints&, float) override {
        return shape();
    }
    cv::Ptr<IShape> fitByEyes(const qel::fitter::ImagePtr&, const cv::Point2f& left, const cv::Point2f& right,
                              float focal_length) override {
        last_left = left;
        last_right = right;
        last_focal_length = focal_length;
        // The arguments are stored before entered opens, so a thread released by that gate can
        // read them while this fit is still held.
        if (entered) entered->open();
        if (gate) gate->waitOpen();
        return shape();
    }
    cv::Ptr<IShape> getMeanShape() const override { return nullptr; }
    std::int32_t getFitterId() const override { return qel::fitter::FITTER_ID_FDA; }

    cv::Point2f last_left, last_right;
    float last_focal_length = 0;
    // Both gates are borrowed and must outlive the fits that use them.
    Gate* entered = nullptr;  // opened when a fit starts
    Gate* gate = nullptr;     // waited for before a fit returns

private:
    cv::Ptr<IShape> shape() const { return cv::makePtr<FixedShape>(keypoints_, pose_); }
    QelKeyPoints keypoints_;
    ShapePose pose_;
};

}  // namespace capturer_test
