#pragma once
// Samples and depth maps of the made depth scenes (support/depth_scenes.h): the maps are
// 320 x 240 at scale 2 to the sample's 640 x 480 frame, whose landmarks are the scene's eyes.
#include "image/image_builders.h"
#include "liveness/depth_ir_estimators.h"
#include "raw_sample/raw_sample.h"
#include "support/depth_scenes.h"

namespace liveness_test {

inline const cv::Size kMapSize(320, 240), kFrameSize(640, 480);

// A sample of the frame `image` (gray, kFrameSize) with the eyes of the scene.
inline murn::vultex::RawSample sceneSample(const cv::Mat& image = cv::Mat(kFrameSize, CV_8UC1, cv::Scalar(128))) {
    const auto [left, right] = depth_scenes::eyes(kFrameSize);
    bool low_size = false;
    const cv::RotatedRect face((left + right) * 0.5f, cv::Size2f(150, 180), 0);
    return murn::vultex::RawSample::create(imaget::fromMat(image.clone(), false, true),
                                           qel::fitter::QelKeyPoints::fromEyes(left, right), face, 0, 0, low_size, {},
                                           0, 0, 0, 1, 1);
}

inline murn::vultex::DepthMap sceneMap(const cv::Mat& depth) {
    murn::vultex::DepthMap map;
    map.depth = depth;
    map.depth_map_2_image_scale_x = map.depth_map_2_image_scale_y =
        static_cast<float>(kFrameSize.width) / static_cast<float>(depth.cols);
    map.horizontal_fov = static_cast<float>(depth_scenes::kHorizontalFov);
    map.vertical_fov = static_cast<float>(depth_scenes::kVerticalFov);
    map.depth_unit_in_millimeters = 1;
    return map;
}

}  // namespace liveness_test
