#pragma once
// The hand-marked faces of the made clip's frames (tests/detector/photo_faces.h moved with each
// frame's view), and the rule that matches a reported face box to a marked face.
#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "detector/photo_faces.h"
#include "support/made_clip.h"

namespace vultex_test {

// A reported face on a hand-marked one: its centre within half the marked box's larger side of
// the box's centre, and 0.5 to 3 times as wide (the reported box holds the head: 1.2 to 2 times
// the marked box, which runs from forehead to chin).
inline bool onMarkedFace(const cv::Rect& marked, const cv::Rect& reported) {
    const cv::Point2d a(marked.x + marked.width / 2.0, marked.y + marked.height / 2.0);
    const cv::Point2d b(reported.x + reported.width / 2.0, reported.y + reported.height / 2.0);
    return cv::norm(a - b) < 0.5 * std::max(marked.width, marked.height) && reported.width >= 0.5 * marked.width &&
           reported.width <= 3.0 * marked.width;
}

// The hand-marked faces of a shared or face-api photo, by file name.
inline std::vector<cv::Rect> markedFacesOf(const std::string& name) {
    for (const auto* photos : {&detector_test::photoFaces(), &detector_test::groupPhotoFaces()})
        for (const detector_test::PhotoFaces& photo : *photos)
            if (photo.name == name) return photo.faces;
    return {};
}

// The hand-marked faces of frame k, in frame pixels (whole boxes, also where the frame cuts them).
inline std::vector<cv::Rect> markedFaces(const MadeClip& clip, int k) {
    const cv::Matx23d m = clip.photoToFrame(k);
    std::vector<cv::Rect> marked;
    for (const cv::Rect& f : markedFacesOf(clip.photoName(clip.shot(k)))) {
        const cv::Point2d tl(m(0, 0) * f.x + m(0, 2), m(1, 1) * f.y + m(1, 2));
        marked.emplace_back(cvRound(tl.x), cvRound(tl.y), cvRound(m(0, 0) * f.width), cvRound(m(1, 1) * f.height));
    }
    return marked;
}

}  // namespace vultex_test
