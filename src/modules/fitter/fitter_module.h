#pragma once
// The face fitter block (unit FACE_FITTER): one inner fitter chosen by "model_version" (1 the
// mesh fitter, 2 the TDDFA fitter, 3 the FDA fitter; others "not supported version") that writes
// landmarks, pose and visibility into the face objects of the caller's Context. The TDDFA fitter
// runs once per face object, the request-based ones once for the whole Context; objects of
// another "class" than "face" are left as they are (isFaceObject). A failed run leaves the
// caller's Context as it was: no face object fitted or emptied.
//
// The request-based fitters share the per-object requests (fitter_requests.h): one request per
// face object of every input item, "extra_output" and "without_objects" (bools), the crop
// rectangle ("rrect", else "bbox" clamped to the image, else the whole image) and the crop
// transform getCropTransform.
#include "inference/server/processing_server.h"
#include "modules/base_estimation_module.h"

namespace qel::modules {

class FitterModule : public BaseEstimationModule {
public:
    explicit FitterModule(const Context& config);
    // The TDDFA fitter's model keys ("face_fitter" and its version in the key table).
    static inference::ModelKeyProvider modelKeyProvider();
};

}  // namespace qel::modules
