// The engine's own EXIF reader, on the bytes of a JPEG file.
#include "image/exif_orientation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    imaget::readExifOrientation(data, size);
    return 0;
}
