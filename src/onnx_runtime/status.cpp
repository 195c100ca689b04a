#include "onnx_runtime/status.h"

#include "utils/never_destroyed.h"

namespace ort_runtime {
namespace {
// Returned when a status cannot be allocated; never freed.
const qel::utils::NeverDestroyed<OrtStatus> out_of_memory(OrtStatus{ORT_FAIL, "out of memory"});
}  // namespace

OrtStatus* makeStatus(OrtErrorCode code, const std::string& message) {
    try {
        return new OrtStatus{code, message};
    } catch (const std::bad_alloc&) {
        return &*out_of_memory;
    }
}

void releaseStatus(OrtStatus* status) {
    if (status != &*out_of_memory) delete status;
}

}  // namespace ort_runtime
