// Encoded images as the capturers and the sample reader decode them, EXIF orientation applied.
#include <climits>

#include "fuzz/fuzz_support.h"
#include "image/encoded_image.h"
#include "image/image_t.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > INT_MAX) return 0;
    vultex_fuzz::refusalsAllowed([&] {
        const auto image = imaget::fromEncodedImage(data, static_cast<std::int32_t>(size), true, "fuzz");
        image->getGray();
    });
    return 0;
}
