#pragma once
// The head's feature crop: a proposal's region of one feature-pyramid level resampled
// bilinearly onto the head input's pool cells (crop and resize, corners aligned).
#include "detector/mask_rcnn/box_operations.h"
#include "detector/mask_rcnn/records.h"

namespace qel::tflite {
struct Tensor;
}

namespace qel::processing {

namespace utils {
class TFLiteProxy;
}

// One level's float values, height x width x channels.
struct FeatureMap {
    const float* data;
    int height;
    int width;
    int channels;
};

// The level for a proposal of unit size w x h among `levels` (largest first): finer levels
// for smaller proposals, sqrt(w * h) >= 0.5 on the last.
int roiAlignLevel(const Box& box, int levels);

// Pool height and width of a head input: dimensions 1, 2 of 4, or 2, 3 of 5; else a
// runtime error "Not able to deduct pooling size".
cv::Size poolSize(const qel::tflite::Tensor& target);

// Writes pool height x pool width x channels values from the start of `target` (float32, or
// uint8 quantised with its own parameters); cells sampled outside the map get 0. The target
// must hold that many values.
void cropAndResize(const FeatureMap& map, const Box& box, cv::Size pool, qel::tflite::Tensor& target);

// The crop of `box` from its level of the first stage's pyramid into the head input.
void ROIAlign(const Box& box, qel::tflite::Tensor& target, const std::vector<FPNTensor>& levels,
              utils::TFLiteProxy& firstStage);

}  // namespace qel::processing
