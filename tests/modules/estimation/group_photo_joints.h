#pragma once
// Hand-marked joints of the shared group photo's three standing people (the first three person
// boxes of modules/detection/photo_bodies.h: the man in green, the man in grey, the woman at the
// right), in pixels of the 600 x 400 photo, by COCO point index (0 nose, 1 left eye, 2 right eye,
// 5 and 6 left and right shoulder, 11 and 12 left and right hip; left is the person's own, on
// the image's right as they face the camera). Only joints that the photo shows plainly are marked.
#include <vector>

namespace pose_test {

struct MarkedJoint {
    int point;
    float x, y;
};

inline const std::vector<std::vector<MarkedJoint>>& groupPhotoJoints() {
    static const std::vector<std::vector<MarkedJoint>> people = {
        {{0, 192, 128}, {1, 198, 122}, {2, 186, 122}, {5, 215, 150}, {6, 166, 150}},
        {{0, 387, 124}, {1, 395, 117}, {2, 382, 117}, {5, 420, 143}, {6, 370, 143}, {11, 412, 212}, {12, 378, 212}},
        {{0, 515, 152}, {1, 521, 145}, {2, 508, 145}, {5, 538, 170}, {6, 500, 172}, {11, 537, 228}, {12, 503, 228}},
    };
    return people;
}

}  // namespace pose_test
