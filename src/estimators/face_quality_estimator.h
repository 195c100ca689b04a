#pragma once
// The face-quality estimator of the object interface: how typical the face's local texture is
// (0 best, more negative less typical), scored by the model of the sample's landmark layout.
// No busy mark: its models are only read after construction, so any number of threads may call
// estimateQuality at once. Made by createFaceQualityEstimator.
#include <string>

#include "api_base/api_object.h"
#include "estimators/quality/face_quality_model.h"

namespace cv {
class FileStorage;
}

namespace murn::vultex {

class RawSampleImpl;

class FaceQualityEstimatorImpl : public apiObject {};

class FaceQualityEstimator : public FaceQualityEstimatorImpl {
public:
    // Keys fqm_fda, fqm_esr and fqm_lbf, each a model file under `root`, all required.
    FaceQualityEstimator(cv::FileStorage& storage, const std::string& root);
    ~FaceQualityEstimator() override;

    // The score; 0 with the error in `out_exception` on failure (nothing done when it is null).
    virtual float estimateQuality(const RawSampleImpl* sample, void** out_exception) const;

private:
    qel::FaceQualityModel _fda;
    qel::FaceQualityModel _esr;
    qel::FaceQualityModel _lbf;
};

}  // namespace murn::vultex
