#pragma once
// Inner loops of the weighted pyramidal flow: a scalar reference and an SSE2 path with
// the same results (integer arithmetic is exact; float sums run in four lanes, element x
// of a row into lane x % 4, the lanes added in order at the end).
#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

namespace facetrackerscommon::flow_kernels {

// 14-bit bilinear weights of the fractional position (a, b).
struct Bilinear {
    int w00, w01, w10, w11;
};
Bilinear bilinearWeights(float a, float b);

// Window of `rows` rows of `width` interleaved elements (window columns times channels).
struct Window {
    int rows = 0, width = 0, cn = 1;
    const float* weights = nullptr;  // rows x width, each channel holding its pixel's weight
};

// Samples the previous level and its derivative planes at a window corner: the intensity
// patch (5 fraction bits) and the derivative patches, rows x width each; returns the
// weighted sums of Ix², Ix Iy and Iy² (not yet scaled).
struct PatchSums {
    float xx, xy, yy;
};
struct PatchSource {
    const std::uint8_t* image;
    std::size_t imageStep;  // bytes
    const std::int16_t* dx;
    const std::int16_t* dy;
    std::size_t derivStep;  // elements
};
struct Patches {
    std::int16_t* intensity;
    std::int16_t* dx;
    std::int16_t* dy;
};

// The weighted sums of δ Ix and δ Iy, δ the later image sampled at a window corner minus
// the intensity patch.
struct StepSums {
    float bx, by;
};

struct Kernels {
    PatchSums (*samplePatch)(const Window&, const PatchSource&, Bilinear, const Patches&);
    StepSums (*stepSums)(const Window&, const std::uint8_t* image, std::size_t step, Bilinear, const Patches&);
    // One row of Scharr derivatives from three source rows (mirrored at the edges).
    void (*scharrRow)(const std::uint8_t* above, const std::uint8_t* centre, const std::uint8_t* below, int cols,
                      int cn, std::int16_t* vertSmooth, std::int16_t* vertDiff, std::int16_t* dx, std::int16_t* dy);
    // One destination row of the 2 x 2 floor-mean reduction of a one-channel image.
    void (*pyrDownGrayRow)(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* dst, int cols);
};

const Kernels& scalarKernels();
const Kernels& sse2Kernels();
// The kernels in use: SSE2 unless a test asked for the scalar reference.
const Kernels& activeKernels();

}  // namespace facetrackerscommon::flow_kernels
