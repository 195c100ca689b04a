#pragma once
// The row kernels of the glasses band. The scalar kernels are the reference; the vector kernels
// give the same floats for every input.
//   gray:     the gray levels of a row of 8-bit RGB pixels (channel 0 red) as cv::cvtColor's RGB
//             to gray makes them, 0.299 R + 0.587 G + 0.114 B in units of 2^-15, rounded; as floats.
//   blend:    line[x] = wa a[x] + wb b[x], x < width (the two products, then their sum).
//   resample: levels[k] = wa[k] line[a[k]] + wb[k] line[b[k]] over the taps (the same order), the
//             line `width` levels long.
//   triple:   out[3k], out[3k + 1], out[3k + 2] = shift + scale levels[k], k < count; `levels` may
//             lie in `out` from out + 2 count on (each level is read before a write reaches it).
#include <cstddef>
#include <vector>

namespace qel::modules::glasses_rows {

// The two source taps of each output, indices into the row read (all within it), and their weights.
struct Taps {
    std::vector<int> a, b;
    std::vector<float> wa, wb;
};

struct Kernels {
    void (*gray)(const unsigned char* rgb, int width, float* gray);
    void (*blend)(const float* a, const float* b, float wa, float wb, int width, float* line);
    void (*resample)(const float* line, int width, const Taps& taps, float* levels);
    void (*triple)(const float* levels, std::size_t count, float shift, float scale, float* out);
};

Kernels scalarKernels();
// Only where the processor runs AVX2: its gray and triple kernels, the others the scalar ones.
Kernels avx2Kernels();
// Only where the processor runs AVX-512 (F, BW, DQ and VL).
Kernels avx512Kernels();
// The widest kernels the processor runs.
Kernels fastestKernels();

}  // namespace qel::modules::glasses_rows
