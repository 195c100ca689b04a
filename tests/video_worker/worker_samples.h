#pragma once
// A face sample with a given id (the track id in the worker) on a plain 200 x 200 frame.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "image/image_builders.h"
#include "keypoints/qel_keypoints.h"
#include "raw_sample/raw_sample.h"

namespace video_worker_test {

inline murn::vultex::RawSample sampleWithId(std::int32_t id) {
    static const auto image = imaget::fromMat(cv::Mat(200, 200, CV_8UC3, cv::Scalar(90, 120, 150)), false, false);
    bool failed = false;
    murn::vultex::RawSample s =
        murn::vultex::RawSample::create(image, qel::fitter::QelKeyPoints::fromEyes({80, 90}, {120, 90}),
                                        cv::RotatedRect({100, 100}, {80, 80}, 0), id, 0, failed, {}, 1, 2, 3, 1.f, 1.f);
    EXPECT_FALSE(failed);
    return s;
}

}  // namespace video_worker_test
