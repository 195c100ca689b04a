#pragma once
// Hand-marked person boxes of the shared group photo (its eight people) and of the six group
// photos of the face-api demo (1920 wide; VULTEX_GROUP_PHOTOS names their folder): each box
// spans what the photo shows of the person, arms and legs included. A person is found when a
// detection's centre lies in the marked box and the two boxes overlap by an IoU of at least
// 0.3; every other detection is a false box.
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "detector/photo_faces.h"

namespace detection_test {

struct PhotoBodies {
    std::string name;
    std::vector<cv::Rect> bodies;
};

inline const std::vector<PhotoBodies>& groupPhotoBodies() {
    static const std::vector<PhotoBodies> photos = {
        {"group_photo.jpg",
         {{152, 98, 78, 150}, {362, 92, 80, 150}, {490, 125, 62, 210}, {283, 140, 82, 115}, {78, 178, 110, 210},
          {155, 190, 70, 125}, {238, 170, 55, 75}, {326, 196, 116, 60}}},
    };
    return photos;
}

inline const std::vector<PhotoBodies>& demoPhotoBodies() {
    static const std::vector<PhotoBodies> photos = {
        {"sample1.jpg", {{150, 210, 620, 1070}, {740, 310, 510, 970}, {1230, 180, 610, 1100}}},
        {"sample2.jpg", {{20, 40, 880, 1328}, {800, 80, 520, 1288}, {1180, 30, 700, 1338}}},
        {"sample3.jpg", {{20, 250, 930, 1100}, {910, 140, 510, 1210}, {1390, 215, 470, 1135}}},
        {"sample4.jpg", {{60, 80, 560, 1368}, {530, 20, 450, 1428}, {760, 100, 560, 1348}, {1180, 90, 690, 1358}}},
        {"sample5.jpg",
         {{700, 40, 400, 1110}, {990, 160, 470, 1238}, {410, 330, 480, 900}, {950, 280, 890, 1118}, {60, 800, 760, 598}}},
        {"sample6.jpg", {{140, 375, 560, 1161}, {600, 210, 440, 1326}, {990, 160, 470, 1376}, {1370, 150, 430, 1386}}},
    };
    return photos;
}

inline bool bodyMatches(const cv::Rect& body, const cv::Rect2d& detection) {
    const cv::Point2d centre(detection.x + detection.width / 2, detection.y + detection.height / 2);
    const cv::Rect2d marked(body);
    const double common = (marked & detection).area();
    return marked.contains(centre) && common >= 0.3 * (marked.area() + detection.area() - common);
}

inline detector_test::Matches matchBodies(const std::vector<cv::Rect>& bodies,
                                          const std::vector<cv::Rect2d>& detections) {
    return detector_test::matchMarks(bodies, detections, bodyMatches);
}

}  // namespace detection_test
