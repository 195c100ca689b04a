#pragma once
// A synthesised video for tracker tests: 640 x 480 BGR frames over a still textured
// background (Landscape_1.jpg, no face), with two face sprites (portrait.jpg and
// liveness_image_T1.jpg cut around a hand-marked face box grown 1.8 times, under a
// feathered elliptical mask). Sprite i is drawn on frame k under a known similarity S_k(i);
// from one frame to the next it moves at most 4 px, scales by at most 2 % and turns by at
// most 1 degree; overall the scale stays within 0.8 to 1.25 of its base and the roll within
// +-15 degrees. The portrait finally leaves the frame on the right.
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace vultex_test {

// A face cut from a photo around a face box grown 1.8 times, under a feathered ellipse.
struct FaceSprite {
    cv::Mat image, alpha;  // CV_32FC3 and CV_32FC1 in photo pixels (alpha 0 outside the cut)
    cv::Point2d box_centre;
};

inline FaceSprite cutFaceSprite(const cv::Mat& photo, const cv::Rect& box) {
    FaceSprite s;
    if (photo.empty()) return s;
    s.box_centre = cv::Point2d(box.x + box.width / 2.0, box.y + box.height / 2.0);
    photo.convertTo(s.image, CV_32FC3);
    s.alpha = cv::Mat::zeros(photo.size(), CV_32FC1);
    const cv::Size2f grown(box.width * 1.8f, box.height * 1.8f);
    cv::ellipse(s.alpha, cv::RotatedRect(cv::Point2f(s.box_centre), grown * 0.85f, 0), cv::Scalar(1), cv::FILLED);
    cv::GaussianBlur(s.alpha, s.alpha, cv::Size(0, 0), grown.width * 0.06);
    return s;
}

class SyntheticVideo {
public:
    static constexpr int kFrames = 120;
    static constexpr int kSprites = 2;  // 0: the portrait, 1: the second face

    explicit SyntheticVideo(const std::string& shared_dir) {
        cv::resize(cv::imread(shared_dir + "/data/exif-orientation/Landscape_1.jpg"), background_, {640, 480}, 0, 0,
                   cv::INTER_AREA);
        const std::string photos = shared_dir + "/data/photos/";
        sprites_[0] = cutFaceSprite(cv::imread(photos + "portrait.jpg"), kMarkedBoxes[0]);
        sprites_[1] = cutFaceSprite(cv::imread(photos + "liveness_image_T1.jpg"), kMarkedBoxes[1]);
    }
    bool loaded() const { return !background_.empty() && !sprites_[0].image.empty() && !sprites_[1].image.empty(); }

    // Frame k; with `only` set, that sprite alone.
    cv::Mat frame(int k, int only = -1) const {
        cv::Mat out;
        background_.convertTo(out, CV_32FC3);
        for (int i = 0; i < kSprites; ++i) {
            if (only >= 0 && i != only) continue;
            const cv::Matx23d m = affine(similarity(i, k));
            cv::Mat colour, alpha;
            cv::warpAffine(sprites_[i].image, colour, m, out.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
            cv::warpAffine(sprites_[i].alpha, alpha, m, out.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
            cv::Mat alpha3;
            cv::cvtColor(alpha, alpha3, cv::COLOR_GRAY2BGR);
            out = out.mul(cv::Scalar::all(1) - alpha3) + colour.mul(alpha3);
        }
        cv::Mat bgr;
        out.convertTo(bgr, CV_8UC3);
        return bgr;
    }

    // Sprite pixels (the marked photo's pixels) to frame pixels on frame k.
    cv::Matx33d similarity(int sprite, int k) const {
        const Motion m = motion(sprite, k);
        const Sprite& s = sprites_[sprite];
        const double c = std::cos(m.roll * CV_PI / 180) * m.scale, sn = std::sin(m.roll * CV_PI / 180) * m.scale;
        const cv::Matx33d toCentre(1, 0, -s.box_centre.x, 0, 1, -s.box_centre.y, 0, 0, 1);
        const cv::Matx33d turn(c, -sn, m.centre.x, sn, c, m.centre.y, 0, 0, 1);
        return turn * toCentre;
    }

    // The marked face box carried onto frame k.
    cv::RotatedRect truth(int sprite, int k) const {
        const Motion m = motion(sprite, k);
        const cv::Rect& box = kMarkedBoxes[sprite];
        return cv::RotatedRect(m.centre, cv::Size2f(static_cast<float>(box.width * m.scale),
                                                    static_cast<float>(box.height * m.scale)),
                               static_cast<float>(m.roll));
    }

    // A rectangle of frame j carried to frame k with the sprite's motion S_k S_j^-1.
    cv::RotatedRect carry(int sprite, const cv::RotatedRect& r, int j, int k) const {
        const cv::Matx33d m = similarity(sprite, k) * similarity(sprite, j).inv();
        const cv::Point3d c = m * cv::Point3d(r.center.x, r.center.y, 1);
        const double scale = std::sqrt(m(0, 0) * m(0, 0) + m(1, 0) * m(1, 0));
        const double turn = std::atan2(m(1, 0), m(0, 0)) * 180 / CV_PI;
        return cv::RotatedRect(cv::Point2f(static_cast<float>(c.x), static_cast<float>(c.y)),
                               cv::Size2f(static_cast<float>(r.size.width * scale), static_cast<float>(r.size.height * scale)),
                               static_cast<float>(r.angle + turn));
    }

    // The first frame on which the portrait's true centre lies outside the frame.
    int portraitGone() const {
        for (int k = 0; k < kFrames; ++k)
            if (truth(0, k).center.x >= 640) return k;
        return kFrames;
    }

    // Hand-marked face boxes in the photos' pixels (portrait.jpg, liveness_image_T1.jpg).
    static inline const cv::Rect kMarkedBoxes[kSprites] = {{268, 112, 145, 175}, {132, 150, 175, 195}};

private:
    using Sprite = FaceSprite;
    struct Motion {
        cv::Point2f centre;
        double scale, roll;
    };

    // Base scales bring both faces to about 110 pixels.
    Motion motion(int sprite, int k) const {
        const double phase = 2 * CV_PI * k;
        if (sprite == 0) {
            const double base = 110.0 / 175;
            return {cv::Point2f(220.f + 4.f * k, 340.f + 8.f * static_cast<float>(std::sin(phase / 90))),
                    base * (1 + 0.2 * std::sin(phase / 120)), 12 * std::sin(phase / 80)};
        }
        const double base = 110.0 / 195;
        return {cv::Point2f(430.f + 30.f * static_cast<float>(std::sin(phase / 100)),
                            140.f + 10.f * static_cast<float>(std::sin(phase / 110))),
                base * (1 + 0.15 * std::sin(phase / 90 + 1)), -10 * std::sin(phase / 70)};
    }

    static cv::Matx23d affine(const cv::Matx33d& m) { return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2)}; }

    cv::Mat background_;
    Sprite sprites_[kSprites];
};

// Intersection over union of two rotated rectangles.
inline double rotatedIou(const cv::RotatedRect& a, const cv::RotatedRect& b) {
    std::vector<cv::Point2f> polygon;
    if (cv::rotatedRectangleIntersection(a, b, polygon) == cv::INTERSECT_NONE) return 0;
    const double shared = cv::contourArea(polygon);
    return shared / (a.size.area() + b.size.area() - shared);
}

}  // namespace vultex_test
