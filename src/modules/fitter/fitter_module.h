#pragma once
// The face fitter block (unit FACE_FITTER): one inner fitter chosen by "model_version" (1 the
// mesh fitter, 3 the FDA fitter; others "not supported version") that writes landmarks, pose
// and visibility into the face objects of the caller's Context.
//
// The request-based fitters share the per-object requests (fitter_requests.h): one request per
// face object of every input item, "extra_output" and "without_objects" (bools), the crop
// rectangle ("rrect", else "bbox" clamped to the image, else the whole image) and the crop
// transform getCropTransform.
#include "modules/base_estimation_module.h"

namespace qel::modules {

class FitterModule : public BaseEstimationModule {
public:
    explicit FitterModule(const Context& config);
};

}  // namespace qel::modules
