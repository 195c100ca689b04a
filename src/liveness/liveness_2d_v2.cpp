#include "liveness/liveness_2d_v2.h"

#include <algorithm>

#include "cnn/settings/runtime_settings.h"
#include "config/config_with_overrides.h"
#include "liveness/liveness_2d_model_v2.h"
#include "raw_sample/raw_sample.h"
#include "image/image_t.h"

namespace murn::vultex {

Liveness2DEstimatorV2::Liveness2DEstimatorV2(const ConfigWithOverrides& config, const std::string& root) {
    const std::string filepath = root + config.getString("liveness_2d_data");
    const std::string liveness_2d_impl = config.getString("liveness_2d_impl");
    _score_threshold = static_cast<float>(config.getDouble("liveness_2d_score_threshold"));
    checkConfigValue(!filepath.empty(), "!filepath.empty()", "liveness_2d_data", "non-empty. Check config", 0xac3e46c1);
    checkConfigValue(!liveness_2d_impl.empty(), "!liveness_2d_impl.empty()", "liveness_2d_impl",
                     "non-empty. Check config", 0x1b14c57c);
    checkConfigValue(_score_threshold > 0, "_score_threshold > 0", "liveness_2d_score_threshold",
                     "greater than 0. Check config", 0xdebc0dcb);
    checkConfigValue(_score_threshold < 1, "_score_threshold < 1", "liveness_2d_score_threshold",
                     "less than 1. Check config", 0xc4953597);
    _model = cv::makePtr<qel::Liveness2DModelV2>(filepath, liveness_2d_impl, runtimeSettings(config));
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
