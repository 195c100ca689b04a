#pragma once
// Hand-marked face boxes of the shared photos (in the decoded, upright frame; the liveness
// photos carry EXIF orientation 6 and decode to 480 x 640), and the rule that matches
// detections to them: a face is found when a detection's centre lies in its box and the
// detection is 0.5 to 2 times as wide; every other detection is a false box.
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <opencv2/imgproc.hpp>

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

// The six group photos of the face-api demo (1920 wide; VULTEX_GROUP_PHOTOS names their folder),
// each face marked from forehead to chin.
inline const std::vector<PhotoFaces>& groupPhotoFaces() {
    static const std::vector<PhotoFaces> photos = {
        {"sample1.jpg", {{415, 370, 200, 205}, {825, 430, 190, 210}, {1470, 215, 195, 210}}},
        {"sample2.jpg", {{370, 140, 175, 270}, {890, 240, 175, 215}, {1440, 160, 200, 235}}},
        {"sample3.jpg", {{595, 335, 180, 250}, {1075, 210, 210, 290}, {1505, 300, 180, 265}}},
        {"sample4.jpg", {{270, 200, 160, 235}, {660, 70, 180, 235}, {990, 180, 170, 245}, {1275, 150, 155, 240}}},
        {"sample5.jpg",
         {{790, 110, 155, 215}, {1115, 205, 165, 225}, {600, 415, 170, 250}, {1410, 395, 185, 265}, {380, 885, 180, 270}}},
        {"sample6.jpg", {{265, 500, 195, 255}, {670, 335, 170, 275}, {1175, 320, 190, 260}, {1480, 275, 210, 275}}},
    };
    return photos;
}

// A light-blue face mask drawn over each face, from below the nose to past the chin.
inline void drawMasks(cv::Mat& bgr, const std::vector<cv::Rect>& faces) {
    for (const cv::Rect& f : faces) {
        const auto at = [&](int x_twentieths, int y_twentieths) {
            return cv::Point(f.x + f.width * x_twentieths / 20, f.y + f.height * y_twentieths / 20);
        };
        const std::vector<std::vector<cv::Point>> mask = {{at(2, 11), at(18, 11), at(16, 19), at(10, 21), at(4, 19)}};
        cv::fillPoly(bgr, mask, cv::Scalar(230, 210, 170), cv::LINE_AA);
    }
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

// The marks with a detection that `rule` (mark, detection) matches, and the detections that
// match no mark.
template <class Mark, class Detection, class Rule>
Matches matchMarks(const std::vector<Mark>& marks, const std::vector<Detection>& detections, Rule rule) {
    Matches m;
    for (const Mark& mark : marks) {
        bool found = false;
        for (const Detection& d : detections) found = found || rule(mark, d);
        m.found += found;
    }
    for (const Detection& d : detections) {
        bool any = false;
        for (const Mark& mark : marks) any = any || rule(mark, d);
        m.false_boxes += !any;
    }
    return m;
}

inline Matches matchFaces(const std::vector<cv::Rect>& faces, const std::vector<cv::Rect>& detections) {
    return matchMarks(faces, detections, [](const cv::Rect& face, const cv::Rect& d) { return matches(face, d); });
}

}  // namespace detector_test
