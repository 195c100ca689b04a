// Error objects and object release.
#include "api_base/frame.h"
#include "api_base/live_objects.h"
#include "vultex/vultex.h"

using murn::vultex::apiException;
using murn::vultex::apiObject;

namespace {

// Null unless the handle is a live object.
apiObject* liveObject(void* handle) {
    return handle && murn::vultex::live_objects::contains(handle) ? static_cast<apiObject*>(handle) : nullptr;
}

bool releasedByCaller(const apiObject& object) { return object.releasedByCaller(); }

// Null unless the handle is a live error object.
const apiException* asException(void* handle) { return dynamic_cast<const apiException*>(liveObject(handle)); }

}  // namespace

extern "C" {

// These take no exception handle: a handle that is no error object reads as none.
VULTEX_API int32_t VULTEX_FN(apiException_code)(void* exception) {
    const apiException* e = asException(exception);
    return e ? e->code : 0;
}

VULTEX_API const char* VULTEX_FN(apiException_what)(void* exception) {
    const apiException* e = asException(exception);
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
