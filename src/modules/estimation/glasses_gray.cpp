/*
 * Turns rows of 8-bit RGB into gray bytes in fixed point; the weights sum to 2^15, so white (255,
 * 255, 255) stays exactly 255.
 */
#include "modules/estimation/glasses_gray.h"

#include "cnn/cpu_features.h"

namespace qel::modules::glasses_gray {

void grayRowScalar(const unsigned char* rgb, int width, unsigned char* gray) {
    for (int x = 0; x < width; ++x, rgb += 3)
        gray[x] = static_cast<unsigned char>((rgb[0] * 9798 + rgb[1] * 19235 + rgb[2] * 3735 + (1 << 14)) >> 15);
}

GrayRow fastestGrayRow() { return cnn::hasAvx2Fma() ? grayRowAvx2 : grayRowScalar; }

}  // namespace qel::modules::glasses_gray
