#pragma once
// The synthesised video's face T1 (liveness_image_T1.jpg) alone, at about twice its base
// scale, over the same background, on a script with per-frame truth: the usual similarity
// motion (at most 2 px a frame, scale within 3 %, roll within 5 degrees), out-of-plane turns
// (the sprite plane rotated about its centre before a pinhole camera of focal 1500 px; the
// rendered turn is clamped to 25 degrees of yaw and 12 of pitch, the script's head angles go
// up to 45 and 12), blinks (each eye band squeezed towards its hand-marked lower lid over six
// frames and reopened over six; shut from the fifth to the seventh frame, the band kept as the
// line of the lids' edges and lashes) and a "happy" score (a smile the script reports, not
// drawn).
//
// Script, 30 frames a second: still (0-39); three blinks starting at 40, 60 and 80; still
// (100-109); a turn to positive yaw and back (110-149); still with a smile at 165-170
// (150-179); a turn to negative yaw and back (180-219); still (220-239).
#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/synthetic_video.h"

namespace vultex_test {

class TurningFaceVideo {
public:
    static constexpr int kFrames = 240;
    static constexpr int kBlinkStarts[3] = {40, 60, 80};
    static constexpr int kBlinkFrames = 12;  // six closing, six reopening
    static constexpr int kSmileFrames[2] = {165, 171};  // [first, end)
    static constexpr double kFocal = 1500;
    static constexpr double kMaxRenderedYaw = 25, kMaxRenderedPitch = 12;

    struct Truth {
        cv::Point2d centre;  // frame position of the face box centre
        double scale;        // frame pixels per photo pixel
        double yaw, pitch, roll;  // the head angles of the script, degrees
        double closure;      // 0 open .. 1 closed
        float happy;
    };

    explicit TurningFaceVideo(const std::string& shared_dir) {
        cv::resize(cv::imread(shared_dir + "/data/exif-orientation/Landscape_1.jpg"), background_, {640, 480}, 0, 0,
                   cv::INTER_AREA);
        photo_ = cv::imread(shared_dir + "/data/photos/liveness_image_T1.jpg");
        sprite_ = cutFaceSprite(photo_, SyntheticVideo::kMarkedBoxes[1]);
    }
    bool loaded() const { return !background_.empty() && !sprite_.image.empty(); }

    static Truth truth(int k) {
        const double t = 2 * CV_PI * k;
        Truth s;
        s.centre = cv::Point2d(320 + 12 * std::sin(t / 150), 250 + 8 * std::sin(t / 110));
        s.scale = 1.2 * (1 + 0.03 * std::sin(t / 130));
        s.roll = 5 * std::sin(t / 170);
        s.yaw = turn(k, 110, 45) - turn(k, 180, 45);
        s.pitch = 12 * std::sin(t / 40) * std::max(std::abs(s.yaw) / 45, 0.0);
        s.closure = 0;
        for (int b : kBlinkStarts) {
            const int i = k - b;
            if (i >= 0 && i < 6) s.closure = (i + 1) / 6.0;
            if (i >= 6 && i < kBlinkFrames) s.closure = (kBlinkFrames - 1 - i) / 6.0;
        }
        s.happy = k >= kSmileFrames[0] && k < kSmileFrames[1] ? 0.99f : 0.05f;
        return s;
    }

    // Photo pixels to frame pixels on frame k (the rendered turn).
    cv::Matx33d homography(int k) const {
        const Truth s = truth(k);
        const double a = std::clamp(s.yaw, -kMaxRenderedYaw, kMaxRenderedYaw) * CV_PI / 180;
        const double b = std::clamp(s.pitch, -kMaxRenderedPitch, kMaxRenderedPitch) * CV_PI / 180;
        const double c = s.roll * CV_PI / 180;
        // Plane coordinates in frame pixels at the focal distance, the box centre at the origin.
        const cv::Matx33d plane(s.scale * std::cos(c), -s.scale * std::sin(c), 0, s.scale * std::sin(c),
                                s.scale * std::cos(c), 0, 0, 0, 1);
        const cv::Matx33d toCentre(1, 0, -sprite_.box_centre.x, 0, 1, -sprite_.box_centre.y, 0, 0, 1);
        const cv::Matx33d yaw(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
        const cv::Matx33d pitch(1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b));
        const cv::Matx33d r = pitch * yaw;
        const cv::Matx33d placed(r(0, 0), r(0, 1), 0, r(1, 0), r(1, 1), 0, r(2, 0), r(2, 1), kFocal);
        const cv::Matx33d camera(kFocal, 0, s.centre.x, 0, kFocal, s.centre.y, 0, 0, 1);
        return camera * placed * plane * toCentre;
    }

    // Not for concurrent calls: the working images are reused (fresh ones cost most of the time).
    cv::Mat frame(int k) const {
        const cv::Matx33d h = homography(k);
        Work& w = work_;
        cv::warpPerspective(blinked(truth(k).closure), w.colour, h, background_.size(), cv::INTER_LINEAR,
                            cv::BORDER_CONSTANT);
        cv::warpPerspective(sprite_.alpha, w.alpha, h, background_.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        background_.convertTo(w.out, CV_32FC3);
        cv::cvtColor(w.alpha, w.alpha3, cv::COLOR_GRAY2BGR);
        cv::subtract(cv::Scalar::all(1), w.alpha3, w.rest3);
        cv::multiply(w.out, w.rest3, w.out);
        cv::multiply(w.colour, w.alpha3, w.colour);
        cv::add(w.out, w.colour, w.out);
        cv::Mat bgr;
        w.out.convertTo(bgr, CV_8UC3);
        return bgr;
    }

    // A photo point carried onto frame k.
    cv::Point2d toFrame(int k, const cv::Point2d& p) const {
        const cv::Vec3d q = homography(k) * cv::Vec3d(p.x, p.y, 1);
        return {q[0] / q[2], q[1] / q[2]};
    }

    // Hand-marked lids of T1's eyes in photo pixels: the two corners and, between them, the
    // highest point of the upper lid and the lowest of the lower lid; first the eye on the
    // image's left.
    struct Lids {
        cv::Point2d corner_a, corner_b, upper, lower;
    };
    static inline const Lids kLids[2] = {
        {{169, 198}, {213, 213}, {198, 202}, {198, 219}},
        {{251, 224}, {281, 234}, {265, 225}, {267, 238}},
    };

private:
    // The lid line through a corner, the marked point and the other corner, at column x.
    static double lidAt(const Lids& lids, const cv::Point2d& mid, double x) {
        const cv::Point2d& from = x < mid.x ? lids.corner_a : mid;
        const cv::Point2d& to = x < mid.x ? mid : lids.corner_b;
        const double f = (x - from.x) / (to.x - from.x);
        return from.y + std::clamp(f, 0.0, 1.0) * (to.y - from.y);
    }

    // The sprite with both eye bands squeezed towards the lower lids by `closure`: the upper lid
    // moves down towards the lower one, the skin above it (8 px) stretching after it; from 5/6
    // on the eye is shut and its band keeps a sixth of its height, the line of the lids' edges
    // and lashes (squeezed to nothing, the shut eye is bare skin, which the eye network read as
    // half open in some frames).
    cv::Mat blinked(double closure) const {
        if (closure <= 0) return sprite_.image;
        cv::Mat mapx(sprite_.image.size(), CV_32FC1), mapy(sprite_.image.size(), CV_32FC1);
        for (int y = 0; y < mapx.rows; ++y)
            for (int x = 0; x < mapx.cols; ++x) {
                mapx.at<float>(y, x) = static_cast<float>(x);
                mapy.at<float>(y, x) = static_cast<float>(y);
            }
        for (const Lids& lids : kLids) {
            const double width = lids.corner_b.x - lids.corner_a.x;
            for (int x = static_cast<int>(lids.corner_a.x) - 4; x <= static_cast<int>(lids.corner_b.x) + 4; ++x) {
                // Full closure over the eye, fading out over 4 px past the corners.
                const double edge = std::min(x - lids.corner_a.x, lids.corner_b.x - x);
                const double s = closure * std::clamp((edge + 4) / 4, 0.0, 1.0) * (width > 0 ? 1 : 0);
                const double upper = lidAt(lids, lids.upper, x), lower = lidAt(lids, lids.lower, x);
                const double top = upper - 8, moved = upper + std::min(s, 5 / 6.0) * (lower - upper);
                for (int y = static_cast<int>(std::floor(top)); y <= static_cast<int>(std::ceil(lower)); ++y) {
                    double source = y;
                    if (y >= top && y < moved) source = top + (y - top) * (upper - top) / (moved - top);
                    if (y >= moved && y <= lower && lower > moved)
                        source = upper + (y - moved) * (lower - upper) / (lower - moved);
                    if (y >= moved && y <= lower && lower <= moved) source = upper;
                    mapy.at<float>(y, x) = static_cast<float>(source);
                }
            }
        }
        cv::Mat out;
        cv::remap(sprite_.image, out, mapx, mapy, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        return out;
    }

    // A turn from 0 to `peak` degrees and back over 40 frames from `start` (raised cosine).
    static double turn(int k, int start, double peak) {
        const int i = k - start;
        if (i < 0 || i >= 40) return 0;
        return peak * 0.5 * (1 - std::cos(2 * CV_PI * i / 40.0));
    }

    cv::Mat background_, photo_;
    FaceSprite sprite_;
    struct Work {
        cv::Mat colour, alpha, alpha3, rest3, out;
    };
    mutable Work work_;
};

}  // namespace vultex_test
