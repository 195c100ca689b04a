#pragma once
// The ISO quality estimator: grades lighting, noise, blur, flare, dynamic range and (V3)
// watermark with one of the CNN quality models, chosen by `quality_estimator_iso_v`.
// Its model keeps each call's images: the base's busy mark lets one call in at a time.
#include <string>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "estimators/quality_estimator.h"

namespace cv {
class FileStorage;
}
namespace qel {
class QualityModel;
}

namespace murn::vultex {

class QualityEstimatorISO : public QualityEstimator {
public:
    // Keys qm_fne, qm_ill (both required), quality_estimator_iso_v (1 to 3), qm_destr,
    // num_quality_gradations (0: 5; negative refused) and the runtime settings; model paths
    // are `root` followed by the key's text.
    QualityEstimatorISO(cv::FileStorage& storage, const std::string& root);
    ~QualityEstimatorISO() override;

    using QualityEstimator::estimateQuality;
    Quality estimateQuality(const RawSample& sample) const override;

private:
    cv::Ptr<qel::QualityModel> _model;
};

}  // namespace murn::vultex
