#pragma once
// The synthesised video with a third face and an occluding card: the ORL face s1/1.pgm
// enlarged twice (gray copied to three channels) drifting right by a pixel per frame,
// and from frame kCardStart on, for `cardFrames` frames, a patch of Landscape_5.jpg over it.
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/synthetic_video.h"

namespace capturer_test {

class LegacyVideo {
public:
    static constexpr int kOrl = vultex_test::SyntheticVideo::kSprites;  // the third face
    static constexpr int kFaces = kOrl + 1;
    static constexpr int kCardStart = 40;

    LegacyVideo(const std::string& shared_dir, int cardFrames) : base_(shared_dir), cardFrames_(cardFrames) {
        const cv::Mat orl = cv::imread(shared_dir + "/data/orl-faces/s1/1.pgm", cv::IMREAD_GRAYSCALE);
        if (!orl.empty()) {
            cv::resize(orl, orl_, cv::Size(), 2, 2, cv::INTER_LINEAR);
            cv::cvtColor(orl_, orl_, cv::COLOR_GRAY2BGR);
        }
        const cv::Mat landscape = cv::imread(shared_dir + "/data/exif-orientation/Landscape_5.jpg");
        if (!landscape.empty()) cv::resize(landscape(cv::Rect(0, 0, landscape.cols / 2, landscape.rows / 2)), card_, {230, 260});
    }
    bool loaded() const { return base_.loaded() && !orl_.empty() && !card_.empty(); }
    bool covered(int k) const { return k >= kCardStart && k < kCardStart + cardFrames_; }

    cv::Mat frame(int k) const {
        cv::Mat out = base_.frame(k);
        cv::Mat placed;
        const cv::Point2f c = orlCentre(k);
        cv::warpAffine(orl_, placed, cv::Mat(cv::Matx23d(1, 0, c.x - orl_.cols / 2.0, 0, 1, c.y - orl_.rows / 2.0)),
                       out.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
        cv::Mat mask(out.size(), CV_8UC1, cv::Scalar(0));
        cv::Mat ones(orl_.size(), CV_8UC1, cv::Scalar(255));
        cv::warpAffine(ones, mask, cv::Mat(cv::Matx23d(1, 0, c.x - orl_.cols / 2.0, 0, 1, c.y - orl_.rows / 2.0)),
                       out.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT);
        placed.copyTo(out, mask);
        if (covered(k)) {
            const cv::Point2f at = orlCentre(kCardStart);
            card_.copyTo(out(cv::Rect(cvRound(at.x) - card_.cols / 2, cvRound(at.y) - card_.rows / 2, card_.cols, card_.rows)));
        }
        return out;
    }

    // The true face box of face i on frame k.
    cv::RotatedRect truth(int i, int k) const {
        if (i != kOrl) return base_.truth(i, k);
        return cv::RotatedRect(orlCentre(k) + cv::Point2f(0, 10), cv::Size2f(130, 160), 0);
    }
    // A rectangle of frame j carried to frame k with face i's motion.
    cv::RotatedRect carry(int i, const cv::RotatedRect& r, int j, int k) const {
        if (i != kOrl) return base_.carry(i, r, j, k);
        return cv::RotatedRect(r.center + orlCentre(k) - orlCentre(j), r.size, r.angle);
    }
    int portraitGone() const { return base_.portraitGone(); }

private:
    static cv::Point2f orlCentre(int k) { return {100.0f + static_cast<float>(k), 135.0f}; }

    vultex_test::SyntheticVideo base_;
    int cardFrames_;
    cv::Mat orl_, card_;
};

}  // namespace capturer_test
