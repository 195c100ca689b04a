/*
 * Samples image windows at fractional positions, accumulates weighted gradient sums over them, and
 * builds the derivative rows and half-size image rows. Each job exists as a plain loop and as an
 * SSE2 version, gathered in two tables of function pointers between which activeKernels chooses.
 * bilinearWeights turns a fractional position into the integer weights that samplePatch and
 * stepSums take. samplePatch fills the patches that stepSums later reads, so it has to run first
 * for the same window. A change to one version needs the same change in the other, down to the
 * order of the float operations.
 */
#include "tracker/flow_kernels.h"

#include <emmintrin.h>

#include <atomic>
#include <cstring>

#include "tracker/flow_testing.h"

namespace facetrackerscommon {

namespace flow_testing {
namespace {
// Atomic, so one thread can set a switch while others read it. The kernels below take their
// weights from Window and do not look at unitWeights; activeKernels reads scalarOnly.
std::atomic<bool> unitWeights{false};
std::atomic<bool> scalarOnly{false};
}  // namespace
void setUnitWindowWeights(bool on) { unitWeights = on; }
bool unitWindowWeights() { return unitWeights; }
void setScalarKernels(bool on) { scalarOnly = on; }
bool scalarKernels() { return scalarOnly; }
}  // namespace flow_testing

namespace flow_kernels {

namespace {

// The weights of one sample add up to 1 << 14 = 16384, which still fits the signed 16-bit lanes of
// _mm_madd_epi16; with 15 bits a full weight of 32768 would not.
constexpr int kWeightBits = 14;

// Adds half the divisor before shifting, so results are rounded and a half goes up: with bits 1, 3
// gives 2 and -3 gives -1. bits must be at least 1.
inline int descale(int value, int bits) { return (value + (1 << (bits - 1))) >> bits; }

// Reads an element, the same channel of the next pixel, and both again one row down, so a window
// needs one more readable pixel column and row than its own size. step counts elements of T, not
// bytes.
template <typename T>
inline int bilinear(const T* p, std::size_t step, int cn, Bilinear w) {
    return p[0] * w.w00 + p[cn] * w.w01 + p[step] * w.w10 + p[step + cn] * w.w11;
}

// Float addition is not associative, so both versions finish through this one left-to-right order
// to round alike.
float laneTotal(const float lanes[4]) { return ((lanes[0] + lanes[1]) + lanes[2]) + lanes[3]; }

// ---- scalar reference ----

PatchSums samplePatchScalar(const Window& win, const PatchSource& src, Bilinear w, const Patches& out) {
    // Column x adds to lane x & 3, as the SSE2 loop spreads a row over its register: columns 0, 4
    // and 8 share lane 0. A single running total would round differently.
    float xx[4] = {}, xy[4] = {}, yy[4] = {};
    for (int y = 0; y < win.rows; ++y) {
        const std::uint8_t* image = src.image + y * src.imageStep;
        const std::int16_t* dx = src.dx + y * src.derivStep;
        const std::int16_t* dy = src.dy + y * src.derivStep;
        const float* weight = win.weights + y * win.width;
        std::int16_t* intensity = out.intensity + y * win.width;
        std::int16_t* ix = out.dx + y * win.width;
        std::int16_t* iy = out.dy + y * win.width;
        for (int x = 0; x < win.width; ++x) {
            // Shifting by 14 - 5 = 9 keeps 5 fraction bits: a flat area of value 100 sums to 100 *
            // 16384 and becomes 3200 = 100 * 32. The largest result, 255 * 32 = 8160, fits the
            // 16-bit patch.
            intensity[x] = static_cast<std::int16_t>(descale(bilinear(image + x, src.imageStep, win.cn, w), kWeightBits - 5));
            const int gx = descale(bilinear(dx + x, src.derivStep, win.cn, w), kWeightBits);
            const int gy = descale(bilinear(dy + x, src.derivStep, win.cn, w), kWeightBits);
            ix[x] = static_cast<std::int16_t>(gx);
            iy[x] = static_cast<std::int16_t>(gy);
            const float fx = static_cast<float>(gx), fy = static_cast<float>(gy);
            // The weight multiplies the finished product, as in samplePatchSse2; (weight * fx) *
            // fx could round to another float.
            xx[x & 3] += weight[x] * (fx * fx);
            xy[x & 3] += weight[x] * (fx * fy);
            yy[x & 3] += weight[x] * (fy * fy);
        }
    }
    return {laneTotal(xx), laneTotal(xy), laneTotal(yy)};
}

StepSums stepSumsScalar(const Window& win, const std::uint8_t* image, std::size_t step, Bilinear w,
                        const Patches& patches) {
    float bx[4] = {}, by[4] = {};
    for (int y = 0; y < win.rows; ++y) {
        const std::uint8_t* row = image + y * step;
        const float* weight = win.weights + y * win.width;
        const std::int16_t* intensity = patches.intensity + y * win.width;
        const std::int16_t* ix = patches.dx + y * win.width;
        const std::int16_t* iy = patches.dy + y * win.width;
        for (int x = 0; x < win.width; ++x) {
            // Uses the same 9-bit shift as the stored intensity, so both sides are in 1/32 grey
            // levels and the integer difference is exact.
            const int diff = descale(bilinear(row + x, step, win.cn, w), kWeightBits - 5) - intensity[x];
            const float fd = static_cast<float>(diff);
            bx[x & 3] += weight[x] * (fd * static_cast<float>(ix[x]));
            by[x & 3] += weight[x] * (fd * static_cast<float>(iy[x]));
        }
    }
    return {laneTotal(bx), laneTotal(by)};
}

// Mirrors without repeating the edge pixel: column -1 copies column 1 and column cols copies
// column cols - 2. With cols 5 and cn 3, elements -3 to -1 come from 3 to 5, and 15 to 17 from 9
// to 11. Both buffers therefore need cn writable elements before the pointer and cn after the row.
void scharrBorders(std::int16_t* smooth, std::int16_t* diff, int cols, int cn) {
    const int colsn = cols * cn;
    // A single column has no neighbour to mirror, so it is copied to both sides and dx comes out
    // as 0.
    const int x0 = (cols > 1 ? 1 : 0) * cn, x1 = (cols > 1 ? cols - 2 : 0) * cn;
    for (int k = 0; k < cn; ++k) {
        smooth[-cn + k] = smooth[x0 + k], smooth[colsn + k] = smooth[x1 + k];
        diff[-cn + k] = diff[x0 + k], diff[colsn + k] = diff[x1 + k];
    }
}

// Splits the 3 x 3 filter into a vertical pass over the source rows and a horizontal pass over its
// results. On a ramp rising by 1 per column, smooth is 16 times the grey value and dx is 32, the
// same factor of 32 that the intensity patch carries.
void scharrRowScalar(const std::uint8_t* above, const std::uint8_t* centre, const std::uint8_t* below, int cols,
                     int cn, std::int16_t* smooth, std::int16_t* diff, std::int16_t* dx, std::int16_t* dy) {
    const int colsn = cols * cn;
    for (int x = 0; x < colsn; ++x) {
        // At most (255 + 255) * 3 + 255 * 10 = 4080, so 16 bits are enough here and for dx and dy,
        // which stay between -4080 and 4080.
        smooth[x] = static_cast<std::int16_t>((above[x] + below[x]) * 3 + centre[x] * 10);
        diff[x] = static_cast<std::int16_t>(below[x] - above[x]);
    }
    // Has to come between the passes, because the second one reads cn elements beyond either end
    // of the row.
    scharrBorders(smooth, diff, cols, cn);
    for (int x = 0; x < colsn; ++x) {
        dx[x] = static_cast<std::int16_t>(smooth[x + cn] - smooth[x - cn]);
        dy[x] = static_cast<std::int16_t>((diff[x + cn] + diff[x - cn]) * 3 + diff[x] * 10);
    }
}

// Reads 2 * cols bytes from each source row. The shift drops the remainder, so 1 + 2 + 2 + 2 = 7
// gives 1.
void pyrDownGrayRowScalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* dst, int cols) {
    for (int x = 0; x < cols; ++x)
        dst[x] = static_cast<std::uint8_t>((row0[2 * x] + row0[2 * x + 1] + row1[2 * x] + row1[2 * x + 1]) >> 2);
}

// ---- SSE2 ----

inline __m128i load4Bytes(const std::uint8_t* p) {
    // memcpy reads exactly four bytes at any alignment, so the load does not reach beyond the
    // samples it needs.
    int v;
    std::memcpy(&v, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}
inline __m128i load4Shorts(const std::int16_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// Four 32-bit bilinear sums of 16-bit samples: a p[0] + b p[cn] on each of two rows.
inline __m128i bilinear4(__m128i top, __m128i topNext, __m128i bottom, __m128i bottomNext, __m128i wTop,
                         __m128i wBottom) {
    // Interleaving puts each element beside its right neighbour, so one madd multiplies both by
    // their weights and adds the pair in 32 bits.
    return _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(top, topNext), wTop),
                         _mm_madd_epi16(_mm_unpacklo_epi16(bottom, bottomNext), wBottom));
}

inline __m128i descale4(__m128i v, int bits) {
    return _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(1 << (bits - 1))), bits);
}

// b in the high 16 bits, a in the low ones (each may be negative).
inline __m128i weightPair(int a, int b) {
    // The mask stops the sign bits of a negative a from overwriting b: a = -1 and b = 5 give
    // 0x0005ffff.
    return _mm_set1_epi32(static_cast<int>((static_cast<unsigned>(b) << 16) | (static_cast<unsigned>(a) & 0xffffu)));
}

inline void store4Shorts(std::int16_t* p, __m128i v32) {
    // The pack saturates where the scalar cast would wrap; the two agree for values within 16
    // bits, such as the maxima of 8160 and 4080 above.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(v32, v32));
}

float laneTotal(__m128 v) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    return laneTotal(lanes);
}

// Takes four columns per step and has no scalar tail, so win.width has to be a multiple of 4; at
// width 6 the last step would reach two elements past the row.
PatchSums samplePatchSse2(const Window& win, const PatchSource& src, Bilinear w, const Patches& out) {
    const __m128i wTop = weightPair(w.w00, w.w01), wBottom = weightPair(w.w10, w.w11);
    const int cn = win.cn;
    __m128 xx = _mm_setzero_ps(), xy = _mm_setzero_ps(), yy = _mm_setzero_ps();
    for (int y = 0; y < win.rows; ++y) {
        const std::uint8_t* image = src.image + y * src.imageStep;
        const std::int16_t* dx = src.dx + y * src.derivStep;
        const std::int16_t* dy = src.dy + y * src.derivStep;
        const float* weight = win.weights + y * win.width;
        std::int16_t* intensity = out.intensity + y * win.width;
        std::int16_t* ix = out.dx + y * win.width;
        std::int16_t* iy = out.dy + y * win.width;
        for (int x = 0; x < win.width; x += 4) {
            const std::uint8_t* p = image + x;
            const __m128i i = descale4(bilinear4(load4Bytes(p), load4Bytes(p + cn), load4Bytes(p + src.imageStep),
                                                 load4Bytes(p + src.imageStep + cn), wTop, wBottom),
                                       kWeightBits - 5);
            const std::int16_t* px = dx + x;
            const __m128i gx = descale4(bilinear4(load4Shorts(px), load4Shorts(px + cn), load4Shorts(px + src.derivStep),
                                                  load4Shorts(px + src.derivStep + cn), wTop, wBottom),
                                        kWeightBits);
            const std::int16_t* py = dy + x;
            const __m128i gy = descale4(bilinear4(load4Shorts(py), load4Shorts(py + cn), load4Shorts(py + src.derivStep),
                                                  load4Shorts(py + src.derivStep + cn), wTop, wBottom),
                                        kWeightBits);
            store4Shorts(intensity + x, i);
            store4Shorts(ix + x, gx);
            store4Shorts(iy + x, gy);
            const __m128 fx = _mm_cvtepi32_ps(gx), fy = _mm_cvtepi32_ps(gy), wt = _mm_loadu_ps(weight + x);
            xx = _mm_add_ps(xx, _mm_mul_ps(wt, _mm_mul_ps(fx, fx)));
            xy = _mm_add_ps(xy, _mm_mul_ps(wt, _mm_mul_ps(fx, fy)));
            yy = _mm_add_ps(yy, _mm_mul_ps(wt, _mm_mul_ps(fy, fy)));
        }
    }
    return {laneTotal(xx), laneTotal(xy), laneTotal(yy)};
}

StepSums stepSumsSse2(const Window& win, const std::uint8_t* image, std::size_t step, Bilinear w,
                      const Patches& patches) {
    const __m128i wTop = weightPair(w.w00, w.w01), wBottom = weightPair(w.w10, w.w11);
    const int cn = win.cn;
    __m128 bx = _mm_setzero_ps(), by = _mm_setzero_ps();
    for (int y = 0; y < win.rows; ++y) {
        const std::uint8_t* row = image + y * step;
        const float* weight = win.weights + y * win.width;
        const std::int16_t* intensity = patches.intensity + y * win.width;
        const std::int16_t* ix = patches.dx + y * win.width;
        const std::int16_t* iy = patches.dy + y * win.width;
        for (int x = 0; x < win.width; x += 4) {
            const std::uint8_t* p = row + x;
            const __m128i j = descale4(bilinear4(load4Bytes(p), load4Bytes(p + cn), load4Bytes(p + step),
                                                 load4Bytes(p + step + cn), wTop, wBottom),
                                       kWeightBits - 5);
            // SSE2 has no direct sign extension from 16 to 32 bits. Placing each short above 16
            // zero bits and shifting right arithmetically does it: -5 becomes 0xfffb0000 and then
            // -5 again.
            const __m128i widen = _mm_setzero_si128();
            const __m128i i32 = _mm_srai_epi32(_mm_unpacklo_epi16(widen, load4Shorts(intensity + x)), 16);
            const __m128 fd = _mm_cvtepi32_ps(_mm_sub_epi32(j, i32));
            const __m128 fx = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(widen, load4Shorts(ix + x)), 16));
            const __m128 fy = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(widen, load4Shorts(iy + x)), 16));
            const __m128 wt = _mm_loadu_ps(weight + x);
            bx = _mm_add_ps(bx, _mm_mul_ps(wt, _mm_mul_ps(fd, fx)));
            by = _mm_add_ps(by, _mm_mul_ps(wt, _mm_mul_ps(fd, fy)));
        }
    }
    return {laneTotal(bx), laneTotal(by)};
}

// Steps over interleaved elements rather than pixels, so one loop serves any channel count. What
// remains after groups of eight goes through the scalar formulas.
void scharrRowSse2(const std::uint8_t* above, const std::uint8_t* centre, const std::uint8_t* below, int cols, int cn,
                   std::int16_t* smooth, std::int16_t* diff, std::int16_t* dx, std::int16_t* dy) {
    const int colsn = cols * cn;
    const __m128i zero = _mm_setzero_si128(), three = _mm_set1_epi16(3), ten = _mm_set1_epi16(10);
    int x = 0;
    for (; x + 8 <= colsn; x += 8) {
        const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(above + x)), zero);
        const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(centre + x)), zero);
        const __m128i c = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(below + x)), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(smooth + x),
                         _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(a, c), three), _mm_mullo_epi16(b, ten)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(diff + x), _mm_sub_epi16(c, a));
    }
    for (; x < colsn; ++x) {
        smooth[x] = static_cast<std::int16_t>((above[x] + below[x]) * 3 + centre[x] * 10);
        diff[x] = static_cast<std::int16_t>(below[x] - above[x]);
    }
    // Waits for the tail loop too, since the right border copies the second-last column, which the
    // tail may have written.
    scharrBorders(smooth, diff, cols, cn);
    x = 0;
    for (; x + 8 <= colsn; x += 8) {
        const auto load = [](const std::int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dx + x), _mm_sub_epi16(load(smooth + x + cn), load(smooth + x - cn)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dy + x),
                         _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(load(diff + x + cn), load(diff + x - cn)), three),
                                       _mm_mullo_epi16(load(diff + x), ten)));
    }
    for (; x < colsn; ++x) {
        dx[x] = static_cast<std::int16_t>(smooth[x + cn] - smooth[x - cn]);
        dy[x] = static_cast<std::int16_t>((diff[x + cn] + diff[x - cn]) * 3 + diff[x] * 10);
    }
}

void pyrDownGrayRowSse2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* dst, int cols) {
    const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi16(1);
    int x = 0;
    for (; x + 8 <= cols; x += 8) {
        const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 2 * x));
        const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 2 * x));
        // Adds the two rows column by column; the madd with ones then adds horizontal neighbours,
        // leaving one 2 x 2 sum in each 32-bit lane.
        const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(r0, zero), _mm_unpacklo_epi8(r1, zero));
        const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(r0, zero), _mm_unpackhi_epi8(r1, zero));
        const __m128i sumLo = _mm_srai_epi32(_mm_madd_epi16(lo, ones), 2);
        const __m128i sumHi = _mm_srai_epi32(_mm_madd_epi16(hi, ones), 2);
        // The means are at most 1020 >> 2 = 255, so neither saturating pack changes a value.
        const __m128i packed = _mm_packs_epi32(sumLo, sumHi);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(packed, packed));
    }
    // Finishes the last 0 to 7 pixels, or the whole row when cols is below 8.
    pyrDownGrayRowScalar(row0 + 2 * x, row1 + 2 * x, dst + x, cols - x);
}

}  // namespace

// w11 takes what the other three leave, so the weights add up to exactly 16384 and a flat area
// keeps its value. a = 0.25 and b = 0.5 give 6144, 2048, 6144 and 2048. The remainder can be -1:
// with a = b = 0.6 / 16384 the others round to 16383, 1 and 1.
Bilinear bilinearWeights(float a, float b) {
    constexpr float scale = 1 << kWeightBits;
    Bilinear w;
    w.w00 = cvRound((1.f - a) * (1.f - b) * scale);
    w.w01 = cvRound(a * (1.f - b) * scale);
    w.w10 = cvRound((1.f - a) * b * scale);
    w.w11 = (1 << kWeightBits) - w.w00 - w.w01 - w.w10;
    return w;
}

const Kernels& scalarKernels() {
    static const Kernels kernels{samplePatchScalar, stepSumsScalar, scharrRowScalar, pyrDownGrayRowScalar};
    return kernels;
}

const Kernels& sse2Kernels() {
    static const Kernels kernels{samplePatchSse2, stepSumsSse2, scharrRowSse2, pyrDownGrayRowSse2};
    return kernels;
}

// The qualified name is the test switch, the other two are the tables. The switch is read on each
// call, so a reference fetched earlier keeps its kernels when the switch changes.
const Kernels& activeKernels() { return flow_testing::scalarKernels() ? scalarKernels() : sse2Kernels(); }

}  // namespace flow_kernels
}  // namespace facetrackerscommon
