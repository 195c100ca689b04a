#include "liveness/liveness_2d_v2.h"

#include <algorithm>

#include "cnn/settings/runtime_settings.h"
#include "config/config_with_overrides.h"
#include "liveness/liveness_2d_model_v2.h"
#include "raw_sample/raw_sample.h"
#include "image/image_t.h"

namespace murn::vultex {

Liveness2DEstimatorV2::Liveness2DEstimatorV2(const ConfigWithOverrides& config, const std::string& root) {
    const ModelSource source = modelSource(config, root, 0xac3e46c1, 0x1b14c57c);
    _score_threshold = openUnitValue(config, "liveness_2d_score_threshold", "_score_threshold", 0xdebc0dcb, 0xc4953597);
    _model = cv::makePtr<qel::Liveness2DModelV2>(source.filepath, source.impl, runtimeSettings(config));
}

Liveness2DEstimatorV2::~Liveness2DEstimatorV2() = default;

cv::Rect Liveness2DEstimatorV2::faceSquare(const std::vector<cv::Point2d>& points, const cv::Size& image_size) {
    cv::Point2f low(1000000.0f, 1000000.0f), high(0.0f, 0.0f);
    for (const cv::Point2d& p : points) {
        const cv::Point2f q(static_cast<float>(p.x), static_cast<float>(p.y));
        low = {std::min(low.x, q.x), std::min(low.y, q.y)};
        high = {std::max(high.x, q.x), std::max(high.y, q.y)};
    }
    low = {std::max(low.x, 0.0f), std::max(low.y, 0.0f)};
    high = {std::min(high.x, static_cast<float>(image_size.width - 1)),
            std::min(high.y, static_cast<float>(image_size.height - 1))};
    const float width = high.x - low.x, height = high.y - low.y;
    const float side = height < width ? height : width;
    return {static_cast<int>(low.x), static_cast<int>(low.y), static_cast<int>(side), static_cast<int>(side)};
}

Liveness2DEstimatorImpl::Result Liveness2DEstimatorV2::estimateLiveness(const RawSample& sample) const {
    const cv::Mat image = sample.image()->getBGR();
    const cv::Rect detection = faceSquare(sample.keypoints().getPoints2d(), image.size());
    const float score = _model->estimate(image, detection);
    return {score > _score_threshold ? REAL : FAKE, score};
}

}  // namespace murn::vultex
