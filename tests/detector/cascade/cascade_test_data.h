#pragma once
// Data of the cascade detector tests: Debian's OpenCV cascades and the shared photos.
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_builders.h"
#include "image/image_test_data.h"

namespace cascade_test {

const std::string kHaar = "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
const std::string kLbp = "/usr/share/opencv4/lbpcascades/lbpcascade_frontalface_improved.xml";

inline cv::Mat photo(const std::string& name) {
    return cv::imread(image_test::sharedPath("data/photos/" + name), cv::IMREAD_COLOR);
}

inline std::shared_ptr<imaget::ImageT> image(const cv::Mat& bgr) { return imaget::fromMat(bgr.clone(), false, false); }

// The faces framed in green in the group photo: the bounding boxes of the green outlines.
inline std::vector<cv::Rect> greenFrames(const cv::Mat& bgr) {
    cv::Mat green;
    cv::inRange(bgr, cv::Scalar(0, 170, 0), cv::Scalar(110, 255, 110), green);
    cv::dilate(green, green, cv::Mat());  // joins outlines the JPEG broke
    std::vector<std::vector<cv::Point>> outlines;
    cv::findContours(green, outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    std::vector<cv::Rect> frames;
    for (const auto& outline : outlines) {
        const cv::Rect box = cv::boundingRect(outline);
        if (box.width >= 10 && box.height >= 10) frames.push_back(box);
    }
    return frames;
}

}  // namespace cascade_test
