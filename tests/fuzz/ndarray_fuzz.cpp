// The NDARRAY form read from a Context: the input is the Context's JSON text ("format",
// "dtype", "shape"), a zero byte, then the blob's bytes.
#include <algorithm>
#include <cstring>

#include "data/context/v2/context.h"
#include "data/context/v2/ndarray.h"
#include "fuzz/fuzz_support.h"

using qel::data::context::v2::Context;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string header = R"({"format": "NDARRAY", "dtype": "uint8_t", "shape": [2, 3, 3]})";
    // Blob sizes match the headers: 2 * 3 * 3 single bytes make 18, and 1 * 2 floats of 4 bytes
    // make 8. The zero byte is appended as a counted string because a plain literal would end at
    // it.
    vultex_fuzz::writeSeedsIfAsked({{"image", header + std::string(1, '\0') + std::string(18, 'x')},
                                    {"floats", R"({"format": "NDARRAY", "dtype": "float", "shape": [1, 2]})" +
                                                   std::string(1, '\0') + std::string(8, '\0')}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* end = data + size;
    const std::uint8_t* zero = std::find(data, end, 0);
    if (zero == end) return 0;
    vultex_fuzz::refusalsAllowed([&] {
        Context context = Context::fromJsonString(vultex_fuzz::text(data, zero - data));
        // The 1 is the separator: 10 bytes with the zero at index 6 leave a blob of 3. A zero in
        // last place gives an empty blob.
        const std::size_t length = end - zero - 1;
        const std::shared_ptr<unsigned char> blob = qel::data::makeOwnedBlob(length);
        if (length) std::memcpy(blob.get(), zero + 1, length);
        // Set after parsing, so it replaces a "blob" value that the JSON text itself may hold.
        context["blob"] = blob;
        for (const bool copy : {false, true}) {
            const cv::Mat m = qel::data::bsmToCvMat(context, copy);
            // Volatile keeps the compiler from dropping the reads, which are there to touch every
            // byte the matrix claims to have.
            volatile std::uint64_t sum = 0;
            for (std::size_t i = 0; i < m.total() * m.elemSize(); ++i) sum = sum + m.data[i];
        }
    });
    return 0;
}
