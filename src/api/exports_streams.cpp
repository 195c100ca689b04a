// Writing into a stream that the library handed to a caller's callback.
#include "api_base/streams.h"
#include "vultex/vultex.h"

extern "C" {

// Has no exception handle: a null stream is ignored and a failing write is dropped.
VULTEX_API void VULTEX_FN(VideoWorker_errStreamWriteFunc)(void* stream, const void* buffer, uint64_t bytes) {
    if (!stream) return;
    try {
        static_cast<murn::stl_wraps::WrapOStream*>(stream)->write(buffer, bytes);
    } catch (...) {
    }
}

}  // extern "C"
