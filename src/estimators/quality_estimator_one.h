#pragma once
// The quality estimator by assessment trees: lighting, noise, blur and flare gradations 1 to 5
// of the sample's face (its upright rectangle in the gray image, graded at 120 x 120), the
// forest trained from `quality_dir`/Train.txt when the estimator is built.
#include <string>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "estimators/quality_estimator.h"

namespace cv {
class FileStorage;
}
namespace qel {
class QualAssess;
}

namespace murn::vultex {

class QualityEstimatorOne : public QualityEstimator {
public:
    QualityEstimatorOne(cv::FileStorage& storage, const std::string& root);
    ~QualityEstimatorOne() override;

    using QualityEstimator::estimateQuality;
    Quality estimateQuality(const RawSample& sample) const override;

private:
    cv::Ptr<qel::QualAssess> _quality_estimator_one;
};

}  // namespace murn::vultex
