#pragma once
// Copies of a photo with a face changed by drawing on the mesh capturer's 470 points: a
// light-blue medical mask, or both eyes closed.
#include <algorithm>
#include <initializer_list>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "raw_sample/raw_sample.h"

namespace drawn_faces {

inline std::vector<cv::Point> meshPoints(const murn::vultex::RawSample& sample, std::initializer_list<int> indices) {
    const auto points = sample.keypointsInOriginalImage().getPoints2d();
    std::vector<cv::Point> out;
    for (const int i : indices) out.emplace_back(cvRound(points.at(static_cast<std::size_t>(i)).x), cvRound(points.at(static_cast<std::size_t>(i)).y));
    return out;
}

// A light-blue mask from cheek to cheek under the chin and up to the mesh point `top`: by default
// the nose bridge, so that its top edges stay below the lower eyelids; point 6, between the eyes,
// draws it up to the eye line.
inline cv::Mat withDrawnMask(const cv::Mat& bgr, const murn::vultex::RawSample& sample, int top = 197) {
    cv::Mat copy = bgr.clone();
    const std::vector<cv::Point> mask = meshPoints(
        sample, {454, 323, 361, 288, 397, 365, 379, 378, 400, 377, 152, 148, 176, 149, 150, 136, 172, 58, 132, 93, 234, top});
    cv::fillPoly(copy, std::vector<std::vector<cv::Point>>{mask}, cv::Scalar(235, 206, 135), cv::LINE_AA);
    return copy;
}

// Both eyes closed: each eye filled with the skin below it out to the mesh's second ring around
// the eye, so that no lid margin, lash or corner of the open eye is left, and a dark lash line
// drawn where closed lids meet: the lower lid's line raised by a quarter of the eye's height.
inline cv::Mat withClosedLids(const cv::Mat& bgr, const murn::vultex::RawSample& sample) {
    cv::Mat copy = bgr.clone();
    struct Eye {
        std::initializer_list<int> contour, ring, lash;
    };
    const Eye eyes[] = {{{33, 246, 161, 160, 159, 158, 157, 173, 133, 155, 154, 153, 145, 144, 163, 7},
                         {226, 31, 228, 229, 230, 231, 232, 233, 244, 189, 221, 222, 223, 224, 225, 113},
                         {33, 7, 163, 144, 145, 153, 154, 155, 133}},
                        {{362, 398, 384, 385, 386, 387, 388, 466, 263, 249, 390, 373, 374, 380, 381, 382},
                         {464, 453, 452, 451, 450, 449, 448, 261, 446, 342, 445, 444, 443, 442, 441, 413},
                         {362, 382, 381, 380, 374, 373, 390, 249, 263}}};
    for (const Eye& eye : eyes) {
        const cv::Rect box = cv::boundingRect(meshPoints(sample, eye.contour));
        const cv::Rect below(box.x, box.y + box.height + box.height / 2, box.width, std::max(2, box.height / 2));
        const cv::Scalar skin = cv::mean(bgr(below & cv::Rect(0, 0, bgr.cols, bgr.rows)));
        cv::fillPoly(copy, std::vector<std::vector<cv::Point>>{meshPoints(sample, eye.ring)}, skin, cv::LINE_AA);
        std::vector<cv::Point> lash = meshPoints(sample, eye.lash);
        for (cv::Point& p : lash) p.y -= box.height / 4;
        cv::polylines(copy, lash, false, cv::Scalar(30, 30, 40), std::max(2, box.height / 6), cv::LINE_AA);
    }
    return copy;
}

}  // namespace drawn_faces
