// Writing into a stream that the library handed to a caller's callback.
#include <string>

#include "api_base/lent.h"
#include "vultex/vultex.h"

extern "C" {

// Has no exception handle: a stream that is not one lent to a callback now running (null, one
// whose callback has returned, any other address) is ignored, and a failing write is dropped. A
// null buffer is refused through the stream itself: the refusal is written in place of the bytes,
// so the callback fails with it as its error.
VULTEX_API void VULTEX_FN(VideoWorker_errStreamWriteFunc)(void* stream, const void* buffer, uint64_t bytes) {
    if (buffer) {
        murn::vultex::lent::writeToLent(stream, buffer, bytes);
        return;
    }
    try {
        const std::string refusal =
            "VideoWorker_errStreamWriteFunc refused a null buffer of " + std::to_string(bytes) + " bytes";
        murn::vultex::lent::writeToLent(stream, refusal.data(), refusal.size());
    } catch (...) {
    }
}

}  // extern "C"
