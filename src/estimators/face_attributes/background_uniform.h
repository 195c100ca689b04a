#pragma once
// Whether the background around a face is plain: the head is separated from the background by
// a seeded graph cut on a small crop around the landmarks, the head and its surroundings are
// removed, and the remaining edges' mean against their deviation is compared with the
// threshold (below: uniform). Holds only constants; one object serves any number of threads.
#include <cstdint>

#include "estimators/face_attributes/face_attribute.h"

namespace qel::faceattributes {

struct BackgroundParams {
    std::int32_t object_label = 2;
    std::int32_t background_label = 1;
    float crop_scale = 1.8f;
    float crop_size = 205;
    float prob_radius = 0.35f;
    std::int32_t prob_shift = 37;
    std::int32_t gradient_threshold = 50;
    std::int32_t border = 5;
    float min_background_ratio = 0.06f;
};

class BackgroundUniform : public FaceAttribute {
public:
    explicit BackgroundUniform(const BackgroundParams& params = BackgroundParams()) : _params(params) {}

    // verdict: uniform; score in [0, 1]. The landmark set must hold finite points.
    void estimate(const cv::Mat& image, const fitter::QelKeyPoints& keypoints, bool& verdict, float& score,
                  float threshold) override;

private:
    BackgroundParams _params;
};

// Seeded segmentation of an 8-bit blue-green-red image over the labels 1 to 9 of `cuemap`
// (0: no cue): one minimum cut per label present, the pixels left on a label's side get
// label - 1 in `resmap` (later labels win; unclaimed pixels keep their value). `fprob`, when
// not empty, pulls uncued pixels towards label 2.
void segmentCueMap(const cv::Mat& image, const cv::Mat& cuemap, cv::Mat& resmap, const cv::Mat& fprob);

// The edge map: box blur 5 x 5, Scharr magnitudes per channel averaged, gray, values below
// `threshold` zeroed.
cv::Mat gradientMap(const cv::Mat& image, std::int32_t threshold);

// Zeroes `grad_xy` wherever the 11 x 11 box blur of `blured_object_mask` is not 0.
void maskOutObject(cv::Mat& grad_xy, const cv::Mat& blured_object_mask);

}  // namespace qel::faceattributes
