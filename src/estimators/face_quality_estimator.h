#pragma once
// The face-quality estimator's interface of the object interface; made by
// createFaceQualityEstimator.
#include "api/api_object.h"

namespace murn::vultex {

class FaceQualityEstimatorImpl : public apiObject {};

}  // namespace murn::vultex
