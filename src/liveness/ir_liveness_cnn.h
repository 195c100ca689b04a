#pragma once
// The infrared liveness variant "cnn": the 21-point landmarks are fitted afresh on the infrared
// frame inside the colour sample's face rectangle (enlarged 1.1 times; the two frames share one
// pixel geometry). When the two landmark sets, each centred on its mean, differ on average or
// at any point by more than the thresholds (in widths of the enlarged rectangle), the verdict is
// NOT_ENOUGH_DATA; else a network judges the equalised, aligned 112 x 112 infrared face crop.
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

#include "cnn/module.h"
#include "cnn/workspace.h"
#include "keypoints/qel_keypoints.h"
#include "liveness/depth_ir_estimators.h"

namespace qel::cnn {
struct RuntimeSettings;
}
namespace qel::fitter {
class CNNFitter;
}

namespace qel {

// The infrared network: one fake score of the equalised gray crop in three equal channels
// (values 0..255, interleaved); REAL when the score is at most the threshold. The file is one
// network enciphered under the key of the model name. prepare() keeps the network input for
// estimate(): one estimation at a time.
class IRLivenessModel {
public:
    static constexpr int input_size = 112;

    IRLivenessModel(const std::string& path, const std::string& model_name, const cnn::RuntimeSettings& settings,
                    float class_threshold);

    void prepare(const cv::Mat& ir, const fitter::QelKeyPoints& ir_keypoints);
    murn::vultex::LivenessVerdict estimate();
    murn::vultex::LivenessVerdict runNetwork(const cnn::Module& network, const cv::Mat& image);

    const cv::Mat& networkInput() const { return _input; }

private:
    cv::Ptr<cnn::Module> _network;
    cnn::Workspace _pool;
    float _class_threshold;
    cv::Mat _input;
};

}  // namespace qel

namespace murn::vultex {

class ConfigWithOverrides;

class IRLivenessEstimatorCNN : public IRLivenessEstimator {
public:
    // Keys: model_path (network file under the root), ir_liveness_impl (model name), fda_file
    // (the 21-point fitter's file under the root), avg_kps_dist_threshold and
    // max_kps_dist_threshold (> 0), class_threshold (> 0), the runtime keys.
    IRLivenessEstimatorCNN(const ConfigWithOverrides& config, const std::string& root);
    ~IRLivenessEstimatorCNN() override;

    Verdict estimateLiveness(const RawSample& sample, const cv::Mat& ir_frame) const override;

    // The mean and the largest distance between the two landmark sets, each centred on its
    // mean, in units of `width`; non-finite inputs give NaN.
    static std::pair<float, float> landmarkDistances(const std::vector<cv::Point2d>& rgb,
                                                     const std::vector<cv::Point2d>& ir, float width);

    const qel::IRLivenessModel& model() const { return *_model; }

private:
    cv::Ptr<qel::IRLivenessModel> _model;
    cv::Ptr<qel::fitter::CNNFitter> _fitter;
    float _avg_kps_dist_threshold = 0;
    float _max_kps_dist_threshold = 0;
};

}  // namespace murn::vultex
