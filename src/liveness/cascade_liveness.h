#pragma once
// The 2D liveness variant "cascade": a face must lie fully inside its frame, face the camera
// and show no image-quality grade above 4 before the two-network variant judges it; each failed
// gate gives its own verdict with score 0. The public operation keeps its outputs on failure.
#include <memory>
#include <string>

#include "liveness/liveness_2d_estimator.h"

namespace murn::vultex {

class Liveness2DEstimatorV2;
class QualityEstimatorISO;

class CascadeLivenessEstimator : public Liveness2DEstimatorImpl {
public:
    // Key quality_estimator_config: the quality estimator's file under `root` (an ISO
    // estimator's keys); the other keys are the two-network variant's.
    CascadeLivenessEstimator(const ConfigWithOverrides& config, const std::string& root);
    ~CascadeLivenessEstimator() override;

    Result estimateLiveness(const RawSample& sample) const override { return runCascade(sample); }
    Result runCascade(const RawSample& sample) const;

protected:
    bool keepsOutputsOnFailure() const override { return true; }

private:
    std::shared_ptr<Liveness2DEstimatorV2> _liveness_estimator;
    std::shared_ptr<QualityEstimatorISO> _quality_estimator;
};

}  // namespace murn::vultex
