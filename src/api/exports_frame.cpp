// Error objects and object release.
#include "api_base/frame.h"
#include "vultex/vultex.h"

using murn::vultex::apiException;
using murn::vultex::apiObject;

namespace {
const apiException* asException(void* handle) {
    return static_cast<const apiException*>(static_cast<apiObject*>(handle));
}
}  // namespace

extern "C" {

VULTEX_API int32_t VULTEX_FN(apiException_code)(void* exception) {
    return exception ? asException(exception)->code : 0;
}

VULTEX_API const char* VULTEX_FN(apiException_what)(void* exception) {
    return exception ? asException(exception)->message.c_str() : "";
}

VULTEX_API void VULTEX_FN(apiObject_destructor)(void* object) { delete static_cast<apiObject*>(object); }

}  // extern "C"
