#pragma once
// Hand-marked face boxes of the shared photos (in the decoded, upright frame; the liveness
// photos carry EXIF orientation 6 and decode to 480 x 640), and the rule that matches
// detections to them: a face is found when a detection's centre lies in its box and the
// detection is 0.5 to 2 times as wide; every other detection is a false box.
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

namespace detector_test {

struct PhotoFaces {
    std::string name;
    std::vector<cv::Rect> faces;
};

// The group photo's eight faces are its green frames.
inline const std::vector<PhotoFaces>& photoFaces() {
    static const std::vector<PhotoFaces> photos = {
        {"group_photo.jpg",
         {{176, 207, 24, 24}, {330, 201, 31, 30}, {255, 201, 25, 23}, {124, 196, 26, 25},
          {318, 152, 23, 22}, {504, 136, 32, 30}, {180, 112, 27, 26}, {378, 109, 28, 27}}},
        {"portrait.jpg", {{245, 110, 205, 225}}},
        {"liveness_image_F1.jpg", {{185, 125, 210, 230}}},
        {"liveness_image_F2.jpg", {{140, 190, 220, 300}}},
        {"liveness_image_T1.jpg", {{110, 110, 195, 250}}},
    };
    return photos;
}

struct Matches {
    int found = 0;        // faces with a matching detection
    int false_boxes = 0;  // detections that match no face
};

inline bool matches(const cv::Rect& face, const cv::Rect& detection) {
    const cv::Point2f centre(detection.x + detection.width / 2.f, detection.y + detection.height / 2.f);
    return centre.x >= face.x && centre.x <= face.x + face.width && centre.y >= face.y &&
           centre.y <= face.y + face.height && detection.width >= face.width / 2.0 && detection.width <= face.width * 2.0;
}

inline Matches matchFaces(const std::vector<cv::Rect>& faces, const std::vector<cv::Rect>& detections) {
    Matches m;
    for (const cv::Rect& face : faces) {
        bool found = false;
        for (const cv::Rect& d : detections) found = found || matches(face, d);
        m.found += found;
    }
    for (const cv::Rect& d : detections) {
        bool any = false;
        for (const cv::Rect& face : faces) any = any || matches(face, d);
        m.false_boxes += !any;
    }
    return m;
}

}  // namespace detector_test
