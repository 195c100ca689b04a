// Writing into a stream that the library handed to a caller's callback.
#include <string>

#include "api_base/streams.h"
#include "vultex/vultex.h"

extern "C" {

// Has no exception handle: a null stream is ignored and a failing write is dropped. A null buffer
// is refused through the stream itself: the refusal is written in place of the bytes, so the
// callback fails with it as its error.
VULTEX_API void VULTEX_FN(VideoWorker_errStreamWriteFunc)(void* stream, const void* buffer, uint64_t bytes) {
    if (!stream) return;
    try {
        auto& wrapper = *static_cast<murn::stl_wraps::WrapOStream*>(stream);
        if (!buffer) {
            const std::string refusal = "VideoWorker_errStreamWriteFunc refused a null buffer of " +
                                        std::to_string(bytes) + " bytes";
            wrapper.write(refusal.data(), refusal.size());
            return;
        }
        wrapper.write(buffer, bytes);
    } catch (...) {
    }
}

}  // extern "C"
