// Getters of the video worker's callback records.
#include "api/handle_kinds.h"
#include "api_base/struct_storage.h"
#include "vultex/vultex.h"

using namespace murn::vultex;

extern "C" {

// The handle is checked before the field is looked up: one that holds no live record fails as
// kRecordHandle describes. Both steps run inside the frame, so either failure reaches `out`. The
// three getters differ in value type and wrap code.
VULTEX_API int64_t VULTEX_FN(StructStorage_get_int64)(void* record, int32_t field_id, void** out) {
    return runFrame<int64_t>(0xb2143eeb, out, [&] { return fromHandle<StructStorage>(record, kRecordHandle).get_int64(field_id); });
}

VULTEX_API double VULTEX_FN(StructStorage_get_double)(void* record, int32_t field_id, void** out) {
    return runFrame<double>(0xd356626d, out, [&] { return fromHandle<StructStorage>(record, kRecordHandle).get_double(field_id); });
}

VULTEX_API void* VULTEX_FN(StructStorage_get_pointer)(void* record, int32_t field_id, void** out) {
    return runFrame<void*>(0x29298058, out, [&] { return fromHandle<StructStorage>(record, kRecordHandle).get_pointer(field_id); });
}

}  // extern "C"
