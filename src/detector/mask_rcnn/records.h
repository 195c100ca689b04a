#pragma once
// The records that travel through the pipeline's blackboard.
#include <opencv2/core/types.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::tflite {
struct Tensor;
}

namespace qel::processing {

// Proposal boxes of the first stage in unit coordinates of the network input, each with
// width and height > 0, in kept order.
struct RegionProposals {
    std::vector<cv::Rect_<float>> rois;
};

// One feature-pyramid level of the first stage: its output tensor (owned by the first
// stage's interpreter, valid while its proxy lives) and its NHWC width and height.
struct FPNTensor {
    std::int32_t index = 0;
    qel::tflite::Tensor* tensor = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// One final detection; the box relative to the window of the picture in the network input
// (fractions of its width and height from its top-left corner).
struct Detection {
    std::int32_t classId = 0;
    std::string className;
    cv::Rect_<float> box;
    float score = 0.0f;
};

}  // namespace qel::processing
