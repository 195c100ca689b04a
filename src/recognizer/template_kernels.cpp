/*
 * Holds the plain reference versions of the quantisation and distance kernels and the dispatchers
 * that send a call to them or to a vector version. A dispatcher looks at the path and, for int4
 * blocks, at the row size, and falls back to a more general kernel where the fastest one does not
 * take that size. It does not check that the processor can run the path, so the caller must pass
 * one that it can, such as the result of bestPath. The vector kernels also call the scalar ones
 * for their leftovers, so both must agree value for value.
 */
#include "recognizer/template_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "cnn/cpu_features.h"
#include "utils/thread_exit_destroyed.h"

namespace murn::vultex::kernels {

// The processor is asked on the first call and the answer is kept; initialisation of a local
// static is thread-safe, so threads may make that first call together.
Path bestPath() {
    static const Path best = qel::cnn::hasAvx512() && __builtin_cpu_supports("avx512vnni") ? Path::Avx512
                             : qel::cnn::hasAvx2Fma()                                       ? Path::Avx2
                                                                                            : Path::Scalar;
    return best;
}

namespace scalar {

namespace {

unsigned char quantizeOne(float x, float scale) {
    // Adding 0.5 and truncating takes a scaled 2.6 to 3 but -2.6 to -2. NaN has to leave before
    // the cast to int, which is undefined for it, and the clamp keeps infinities and large values
    // in range for the same cast.
    float v = std::fmaf(scale, x, 0.5f);
    if (std::isnan(v)) return 0;
    v = std::trunc(v);
    if (v < -7.0f) v = -7.0f;
    if (v > 7.0f) v = 7.0f;
    return static_cast<unsigned char>(static_cast<int>(v) & 0x0f);
}

// Sign-extends the low four bits: 0x0d ^ 8 is 5, and 5 - 8 is -3. Higher bits are masked off.
int nibble(unsigned v) { return static_cast<int>((v & 0x0f) ^ 8u) - 8; }

}  // namespace

void quantize(const float* x, std::size_t n, std::int32_t scale, unsigned char* out) {
    const float s = static_cast<float>(scale);
    // Values are taken in whole pairs, so with an odd n the last value gets no output byte.
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        out[i / 2] = static_cast<unsigned char>(quantizeOne(x[i], s) | (quantizeOne(x[i + 1], s) << 4));
    }
}

// avx2::floatDistances passes its last count % 8 rows here. A different order of additions would
// round differently and make a row's distance depend on its place in the list.
float floatDistance(const float* a, const float* b, std::size_t n) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        const float square = d * d;
        sum += square;
    }
    return sum;
}

// Nibbles differ by at most 15, so a byte adds at most 2 * 225 = 450 and the 32-bit sum holds for
// rows of up to about 4.7 million bytes.
std::int32_t int4Distance(const unsigned char* a, const unsigned char* b, std::size_t bytes) {
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        const int dl = nibble(a[i]) - nibble(b[i]);
        const int dh = nibble(a[i] >> 4) - nibble(b[i] >> 4);
        sum += dl * dl + dh * dh;
    }
    return sum;
}

std::uint64_t selectBelow(const std::uint16_t* values, std::size_t count, std::uint16_t threshold,
                          std::uint64_t at_threshold, std::uint32_t* positions) {
    std::uint64_t taken = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // For values 5, 3, 5, 5 with threshold 5 and at_threshold 2, positions 0, 1 and 2 are
        // taken and the last 5 is left. The count drops only on an equal value that was taken, so
        // it cannot wrap below zero.
        if (values[i] < threshold || (values[i] == threshold && at_threshold > 0)) {
            at_threshold -= values[i] == threshold;
            positions[taken++] = static_cast<std::uint32_t>(i);
        }
    }
    return taken;
}

void int4DistanceBlock(const unsigned char* const* queries, std::size_t nq, const unsigned char* const* rows,
                       std::size_t count, std::size_t bytes, float* out, std::size_t out_stride) {
    for (std::size_t q = 0; q < nq; ++q) {
        for (std::size_t i = 0; i < count; ++i) {
            out[q * out_stride + i] = static_cast<float>(int4Distance(queries[q], rows[i], bytes));
        }
    }
}

}  // namespace scalar

void quantize(Path path, const float* x, std::size_t n, std::int32_t scale, unsigned char* out) {
    if (path != Path::Scalar) {
        avx2::quantize(x, n, scale, out);
    } else {
        scalar::quantize(x, n, scale, out);
    }
}

float floatDistance(const float* a, const float* b, std::size_t n) { return scalar::floatDistance(a, b, n); }

std::int32_t int4Distance(const unsigned char* a, const unsigned char* b, std::size_t bytes) {
    return bestPath() != Path::Scalar ? avx2::int4Distance(a, b, bytes) : scalar::int4Distance(a, b, bytes);
}

void floatDistances(Path path, const unsigned char* query, const unsigned char* const* rows, std::size_t count,
                    std::size_t n, float* out) {
    const auto* q = reinterpret_cast<const float*>(query);
    if (path != Path::Scalar) {
        avx2::floatDistances(q, rows, count, n, out);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = scalar::floatDistance(q, reinterpret_cast<const float*>(rows[i]), n);
}

void int4Distances(Path path, const unsigned char* query, const unsigned char* const* rows, std::size_t count,
                   std::size_t bytes, float* out) {
    if (path != Path::Scalar) {
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(avx2::int4Distance(query, rows[i], bytes));
    } else {
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(scalar::int4Distance(query, rows[i], bytes));
    }
}

void int4DistanceBlock(Path path, const unsigned char* const* queries, std::size_t nq,
                       const unsigned char* const* rows, std::size_t count, std::size_t bytes, float* out,
                       std::size_t out_stride) {
    // The AVX-512 kernel works on whole 4-byte words; empty rows and other sizes go on to the AVX2
    // one, which accepts any size.
    if (path == Path::Avx512 && bytes > 0 && bytes % 4 == 0) {
        avx512::int4DistanceBlock(queries, nq, rows, count, bytes, out, out_stride);
    } else if (path != Path::Scalar) {
        avx2::int4DistanceBlock(queries, nq, rows, count, bytes, out, out_stride);
    } else {
        scalar::int4DistanceBlock(queries, nq, rows, count, bytes, out, out_stride);
    }
}

void int4SmallDistances(Path path, const unsigned char* const* queries, std::size_t nq,
                        const unsigned char* const* rows, std::size_t count, std::size_t bytes, std::uint16_t* out,
                        std::size_t out_stride) {
    if (path == Path::Avx512 && bytes > 0 && bytes % 4 == 0 && bytes <= 32) {
        avx512::int4SmallDistances(queries, nq, rows, count, bytes, out, out_stride);
        return;
    }
    // Other paths measure a block of rows as floats, which hold these integers exactly.
    constexpr std::size_t kRows = 64;
    // Each thread has its own buffer, so threads can measure at once; its capacity stays for later
    // calls.
    VULTEX_THREAD_EXIT_DESTROYED(thread_local std::vector<float> measured;)
    measured.resize(nq * kRows);
    // With 150 rows the blocks are 64, 64 and 22. The stride in the buffer remains 64 for the
    // short block too, so the reads below use kRows and not in_block.
    for (std::size_t j = 0; j < count; j += kRows) {
        const std::size_t in_block = std::min(kRows, count - j);
        int4DistanceBlock(path, queries, nq, rows + j, in_block, bytes, measured.data(), kRows);
        for (std::size_t q = 0; q < nq; ++q) {
            for (std::size_t i = 0; i < in_block; ++i) {
                // A row of 32 bytes reaches at most 32 * 450 = 14400, which fits 16 bits.
                out[q * out_stride + j + i] = static_cast<std::uint16_t>(measured[q * kRows + i]);
            }
        }
    }
}

std::uint64_t selectBelow(Path path, const std::uint16_t* values, std::size_t count, std::uint16_t threshold,
                          std::uint64_t at_threshold, std::uint32_t* positions) {
    if (path == Path::Avx512) return avx512::selectBelow(values, count, threshold, at_threshold, positions);
    if (path == Path::Avx2) return avx2::selectBelow(values, count, threshold, at_threshold, positions);
    return scalar::selectBelow(values, count, threshold, at_threshold, positions);
}

}  // namespace murn::vultex::kernels
