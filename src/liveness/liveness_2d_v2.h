#pragma once
// The 2D liveness variant "the_two": the square spanned by the sample's landmarks goes to the
// two-network model (liveness_2d_model_v2.h); REAL when the score exceeds the threshold. The
// networks judge colour pictures: a gray one is refused with kGrayPictureCode. Gray is one
// channel, or a face square whose median chroma (largest channel minus smallest) is below
// kLeastFaceChroma, so that a gray picture with a few coloured pixels, a coloured border or a
// small coloured mark counts as gray.
#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

#include "liveness/liveness_2d_estimator.h"

namespace qel {
class Liveness2DModelV2;
}

namespace murn::vultex {

class ConfigWithOverrides;

inline constexpr std::uint32_t kGrayPictureCode = 0x6a7e3c21;
// The face squares of the shared colour photos and of the six group photos hold a median chroma
// of 16 to 113; gray ORL faces with a changed pixel, a coloured border, a coloured mark of
// 16 x 12 pixels or a JPEG's colour noise hold 0.
inline constexpr int kLeastFaceChroma = 8;

class Liveness2DEstimatorV2 : public Liveness2DEstimator {
public:
    // Keys: liveness_2d_data (model file under `root`), liveness_2d_impl (model name),
    // liveness_2d_score_threshold in (0, 1), the runtime keys; liveness_2d_num_threads, when
    // not 0, is taken as num_threads with a warning on the standard output.
    Liveness2DEstimatorV2(const ConfigWithOverrides& config, const std::string& root);
    ~Liveness2DEstimatorV2() override;

    Result estimateLiveness(const RawSample& sample) const override;

    // The face square of landmarks on an image of `image_size`: the points' bounding box
    // clamped to the image, its shorter side, truncated to integers.
    static cv::Rect faceSquare(const std::vector<cv::Point2d>& points, const cv::Size& image_size);

private:
    float _score_threshold = 0;
    cv::Ptr<qel::Liveness2DModelV2> _model;
};


}  // namespace murn::vultex
