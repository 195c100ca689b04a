// Error objects and object release.
#include "api_base/frame.h"
#include "api_base/live_objects.h"
#include "vultex/vultex.h"

using murn::vultex::apiException;
using murn::vultex::apiObject;

namespace {

bool releasedByCaller(const apiObject& object) { return object.releasedByCaller(); }

}  // namespace

extern "C" {

// These take no exception handle: a handle that is no error object reads as none. A release on
// another thread waits for the read.
VULTEX_API int32_t VULTEX_FN(apiException_code)(void* exception) {
    const murn::vultex::CallScope scope;
    const apiException* e = murn::vultex::heldErrorObject(exception);
    return e ? e->code : 0;
}

VULTEX_API const char* VULTEX_FN(apiException_what)(void* exception) {
    const murn::vultex::CallScope scope;
    const apiException* e = murn::vultex::heldErrorObject(exception);
    return e ? e->message.c_str() : "";
}

// Only an object handed out as the caller's is released, once: taking it out of the live set
// decides which of two concurrent releases frees it, after the calls in progress on it. A handle
// that is no live object, or an object only lent to the caller (a video worker's record), is left
// alone.
VULTEX_API void VULTEX_FN(apiObject_destructor)(void* object) {
    if (!object) return;
    if (apiObject* taken = murn::vultex::live_objects::take(object, releasedByCaller))
        murn::vultex::releaseTakenObject(*taken);
}

}  // extern "C"
