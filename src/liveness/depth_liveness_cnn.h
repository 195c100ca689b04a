#pragma once
// The depth liveness variant "cnn": the depth map warped so that the eyes land at the model's
// crop positions, the face ellipse's depths shifted so that their median sits at a fixed depth
// (millimetres; depths far from the median replaced by it) and judged by a one-channel network
// whose first two outputs are the logits of (live, fake). NOT_ENOUGH_DATA when the face cannot
// be measured: no depth in the ellipse, a median out of range, too few depths near it, or eyes
// under one depth pixel apart; the network does not run then.
//
// Model file (plain, little-endian): 0x520a6ac4, crop width and height, left and right eye in
// the crop (x, y floats), target median and face depth range (mm), 0x3093d33f, the network
// (1 x height x width in, 6 x 1 x 1 out), 0x9582d4b2.
#include <string>

#include <opencv2/core/mat.hpp>

#include "cnn/module.h"
#include "liveness/depth_ir_estimators.h"

namespace murn::vultex {

class ConfigWithOverrides;

class DepthLivenessEstimatorCNN : public DepthLivenessEstimator {
public:
    // Keys: depth_liveness_cnn (model file under the root), liveness_threshold in [0, 1],
    // min_valid_depth_proportion (> 0.4), min_median_mm and max_median_mm (> 0, min < max).
    DepthLivenessEstimatorCNN(const ConfigWithOverrides& config, const std::string& root);
    ~DepthLivenessEstimatorCNN() override;

    Verdict estimateLiveness(const RawSample& sample, const DepthMap& depth_map) const override;

    // The network input of the eyes in depth-map coordinates, or an empty matrix.
    cv::Mat cropFaceDepth(const cv::Mat& depth, const cv::Point2d& left_eye, const cv::Point2d& right_eye,
                          float depth_unit_in_millimeters) const;

    // The live probability of the logits (live, fake), computed without overflow.
    static float liveProbability(float live_logit, float fake_logit);

private:
    float _liveness_threshold = 0;
    float _min_valid_depth_proportion = 0;
    float _min_median_mm = 0;
    float _max_median_mm = 0;
    cv::Size _target_size;
    cv::Point2f _target_left_eye, _target_right_eye;
    float _target_median_mm = 0;
    float _max_face_depth_range_mm = 0;
    cv::Ptr<qel::cnn::Module> _liveness_cnn;
};

}  // namespace murn::vultex
