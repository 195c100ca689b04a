#pragma once
// The face-attributes estimator's interface of the object interface; made by
// createFaceAttributesEstimator.
#include "api_base/api_object.h"

namespace murn::vultex {

class FaceAttributesEstimatorImpl : public apiObject {};

}  // namespace murn::vultex
