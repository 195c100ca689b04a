// The service's constructors, the version query and the algorithm-cache switch.
#include <cstring>

#include "api_base/frame.h"
#include "api/service.h"
#include "api_base/streams.h"
#include "utils/algorithms_cache.h"
#include "vultex/vultex.h"

using namespace murn::vultex;

namespace {
// The service is made inside the frame, so a folder refused by its constructor is reported through
// `out`. The wrap code is all that differs between the four exported constructors once their
// ignored arguments are dropped.
void* constructService(WrapCode wrap, const char* conf_dir, void** out) {
    return runFrame<void*>(wrap, out, [&] { return toHandle(new VultexService(conf_dir)); });
}
}  // namespace

extern "C" {

VULTEX_API void* VULTEX_FN(VultexService_constructor2)(const char* conf_dir, const char*, const char*, void** out) {
    return constructService(0x3a41b0f0, conf_dir, out);
}

// The unnamed pointer and the two unnamed strings are never read, so null will do for them; only
// conf_dir reaches the service.
VULTEX_API void* VULTEX_FN(VultexService_constructor3)(void*, const char* conf_dir, const char*, const char*,
                                                      void** out) {
    return constructService(0x2c55e162, conf_dir, out);
}

VULTEX_API void* VULTEX_FN(VultexService_constructor4)(const char* conf_dir, const char*, const char*, void** out) {
    return constructService(0xc9529453, conf_dir, out);
}

VULTEX_API void* VULTEX_FN(VultexService_constructor5)(void*, const char* conf_dir, const char*, const char*,
                                                      void** out) {
    return constructService(0x0f307b2a, conf_dir, out);
}

VULTEX_API void VULTEX_FN(get_version)(void* stream, vultex_write_func write_func, void** out) {
    runFrame(0x790d5848, out, [&] {
        FunctionalWrapOStream wrapper(stream, write_func);
        // The length leaves out the terminating zero: "3.25.00" is sent as 7 bytes.
        wrapper.write(kVersionText, std::strlen(kVersionText));
    });
}

// Any non-zero value keeps the cache and zero clears it; no service handle is involved, so the
// switch belongs to no single service.
VULTEX_API void VULTEX_FN(VultexService_toggleAlgorithmsCacheKepp)(int32_t keep, void** out) {
    runFrame(0x5bd201ab, out, [&] {
        if (keep != 0)
            qel::utils::keepAlgorithmsCache();
        else
            qel::utils::clearAlgorithmsCache();
    });
}

}  // extern "C"
