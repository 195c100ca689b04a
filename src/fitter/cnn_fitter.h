#pragma once
// The network-backed CNN fitter: cuts the face crop, runs the fitter id's network and
// decodes its output (FDA: points, visibilities, head directions; mesh: points with depth,
// the two eye centres, score, angles). A face whose fitted eye line is turned far from the
// crop's angle is fitted again on a crop turned by that line. The network is shared through the model cache; fits
// write no member, so several threads may fit with one fitter (each gets its own workspace).
#include <memory>
#include <string>

#include "fitter/cnn_fitter_base.h"
#include "fitter/cnn_fitter_model.h"
#include "fitter/thread_workspaces.h"

namespace qel::fitter {

class CNNFitter : public CNNFitterBase {
public:
    // Loads (or shares) the network of (fitter_id, model_path) and checks its sizes against
    // the id's record.
    CNNFitter(std::int32_t fitter_id, const std::string& model_path, bool smooth_downscale, bool use_mobile_gpu);

    using CNNFitterBase::fit;
    cv::Ptr<IShape> fit(const ImagePtr& image, const cv::RotatedRect& rrect, const QelKeyPoints& initial_keypoints,
                        const ShapePose& previous_pose) override;
    std::int32_t get_cnn_mini_hash() const override;
    bool fitsConcurrently() const override { return true; }

private:
    // One fit on a crop of `rrect` turned by `crop_angle` degrees; `eye_roll` receives the
    // angle of the fitted eye line in the image, degrees.
    cv::Ptr<IShape> fitInCrop(const ImagePtr& image, const cv::RotatedRect& rrect, float crop_angle,
                              const QelKeyPoints& initial_keypoints, const ShapePose& previous_pose,
                              float& eye_roll) const;

    CNNFitterModelLoader model_;
    const cnn::Module& the_cnn;
    mutable ThreadWorkspaces workspaces_;
};

// Benchmarks time the turned refits against single fits: false makes every later fit of a CNN
// fitter in this process a single fit, true (the default) restores the refits.
void setRollRefitForTesting(bool refit);

}  // namespace qel::fitter
