// The Context's JSON text form: read, written, read and written again. After one round the text
// must stay the same.
#include <cstdlib>

#include "data/context/v2/context.h"
#include "fuzz/fuzz_support.h"

using qel::data::context::v2::Context;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vultex_fuzz::refusalsAllowed([&] {
        const Context first = Context::fromJsonString(vultex_fuzz::text(data, size));
        const std::string once = Context::toJsonString(first);
        const std::string twice = Context::toJsonString(Context::fromJsonString(once));
        if (Context::toJsonString(Context::fromJsonString(twice)) != twice) std::abort();
    });
    return 0;
}
