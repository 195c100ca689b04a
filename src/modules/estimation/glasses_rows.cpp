/*
 * Holds the scalar row kernels and hands out a table of kernels as function pointers, picked by
 * what the processor runs.
 */
#include "modules/estimation/glasses_rows.h"

#include "cnn/cpu_features.h"

namespace qel::modules::glasses_rows {

namespace {

void grayScalar(const unsigned char* rgb, int width, float* gray) {
    for (int x = 0; x < width; ++x, rgb += 3)
        gray[x] = float((rgb[0] * 9798 + rgb[1] * 19235 + rgb[2] * 3735 + (1 << 14)) >> 15);
}

void blendScalar(const float* a, const float* b, float wa, float wb, int width, float* line) {
    for (int x = 0; x < width; ++x) line[x] = wa * a[x] + wb * b[x];
}

void resampleScalar(const float* line, int, const Taps& taps, float* levels) {
    for (std::size_t k = 0; k < taps.a.size(); ++k)
        levels[k] = taps.wa[k] * line[taps.a[k]] + taps.wb[k] * line[taps.b[k]];
}

// Going upwards matters when `levels` is the last third of `out`: the last level, at 3 count - 1,
// is read just before its own triple covers it.
void tripleScalar(const float* levels, std::size_t count, float shift, float scale, float* out) {
    for (std::size_t k = 0; k < count; ++k, out += 3) out[0] = out[1] = out[2] = shift + scale * levels[k];
}

}  // namespace

Kernels scalarKernels() { return {grayScalar, blendScalar, resampleScalar, tripleScalar}; }

Kernels fastestKernels() {
    // Widest first; the choice is made once, on the first call, and later calls copy the table.
    static const Kernels fastest = cnn::hasAvx512() ? avx512Kernels() : cnn::hasAvx2Fma() ? avx2Kernels() : scalarKernels();
    return fastest;
}

}  // namespace qel::modules::glasses_rows
