#include "detector/uld/uld_input_kernels.h"

#include "cnn/cpu_features.h"

namespace qel::detector {

void uldInputRowScalar(const std::uint8_t* bgr, int pixels, float* values) {
    for (int k = 0; k < pixels; ++k, bgr += 3, values += 3) {
        // Exact: v - 127 is a whole number of at most 8 bits, and a division by 128 only
        // moves the exponent.
        values[0] = (static_cast<float>(bgr[2]) - 127.0f) / 128.0f;
        values[1] = (static_cast<float>(bgr[1]) - 127.0f) / 128.0f;
        values[2] = (static_cast<float>(bgr[0]) - 127.0f) / 128.0f;
    }
}

UldInputRow fastestUldInputRow() {
    static const UldInputRow chosen = cnn::hasAvx512() ? uldInputRowAvx512 : uldInputRowScalar;
    return chosen;
}

}  // namespace qel::detector
