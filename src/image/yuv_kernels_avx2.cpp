// AVX2 row kernels: the 5-bit kernels on 16 pixels per step in 16-bit lanes, bit for bit equal
// to the scalar reference (the intermediates never leave the signed 16-bit range).
#include <immintrin.h>

#include <array>

#include "image/yuv_kernels.h"

namespace murn::vultex::yuv_nv21_2_bgr::detail {
namespace {

// Enables AVX2 for single functions, so the rest of the program can be built for processors
// without it. Functions marked this way may run only after avx2Kernels() has confirmed support.
#define VULTEX_AVX2 __attribute__((target("avx2")))

// pshufb masks that spread 16 bytes of one channel over 48 interleaved bytes: entry
// [channel][part][i] picks the source byte of output byte 16 * part + i, or zero (0x80).
constexpr std::array<std::array<std::array<std::uint8_t, 16>, 3>, 3> makeInterleaveMasks() {
    std::array<std::array<std::array<std::uint8_t, 16>, 3>, 3> masks{};
    for (int channel = 0; channel < 3; ++channel)
        for (int part = 0; part < 3; ++part)
            for (int i = 0; i < 16; ++i) {
                const int k = 16 * part + i;
                // Output byte 4 is the green of pixel 1, so masks[1][0][4] is 1 while channels 0
                // and 2 hold 0x80 there.
                masks[channel][part][i] = k % 3 == channel ? static_cast<std::uint8_t>(k / 3) : 0x80;
            }
    return masks;
}
constexpr auto kInterleaveMasks = makeInterleaveMasks();

VULTEX_AVX2 inline __m128i mask(int channel, int part) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kInterleaveMasks[channel][part].data()));
}

// Stores 16 pixels given as 16-bit channel values (already shifted, not yet saturated).
template <int Channels>
VULTEX_AVX2 inline void store16(__m256i b, __m256i g, __m256i r, std::uint8_t* out) {
    // packus clamps to 0..255 but works within 128-bit lanes, leaving b0-7, g0-7, b8-15, g8-15.
    // The permutation 0xD8 swaps the middle two quarters, so blue fills the low half and green the
    // high half.
    const __m256i bg = _mm256_permute4x64_epi64(_mm256_packus_epi16(b, g), 0xD8);
    // Red is packed with itself merely to fill the second operand; only the low half is used.
    const __m256i rr = _mm256_permute4x64_epi64(_mm256_packus_epi16(r, r), 0xD8);
    const __m128i blue = _mm256_castsi256_si128(bg);
    const __m128i green = _mm256_extracti128_si256(bg, 1);
    const __m128i red = _mm256_castsi256_si128(rr);
    if constexpr (Channels == 4) {
        const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));
        // Interleaving bytes gives B G and R A pairs, and interleaving those as 16-bit units gives
        // B G R A pixels in order, four to each store.
        const __m128i bg_lo = _mm_unpacklo_epi8(blue, green), bg_hi = _mm_unpackhi_epi8(blue, green);
        const __m128i ra_lo = _mm_unpacklo_epi8(red, alpha), ra_hi = _mm_unpackhi_epi8(red, alpha);
        auto* dst = reinterpret_cast<__m128i*>(out);
        _mm_storeu_si128(dst + 0, _mm_unpacklo_epi16(bg_lo, ra_lo));
        _mm_storeu_si128(dst + 1, _mm_unpackhi_epi16(bg_lo, ra_lo));
        _mm_storeu_si128(dst + 2, _mm_unpacklo_epi16(bg_hi, ra_hi));
        _mm_storeu_si128(dst + 3, _mm_unpackhi_epi16(bg_hi, ra_hi));
    } else {
        auto* dst = reinterpret_cast<__m128i*>(out);
        for (int part = 0; part < 3; ++part) {
            // Each output byte is picked by exactly one channel's mask and is zero in the other
            // two, so OR merges them.
            const __m128i v = _mm_or_si128(
                _mm_or_si128(_mm_shuffle_epi8(blue, mask(0, part)), _mm_shuffle_epi8(green, mask(1, part))),
                _mm_shuffle_epi8(red, mask(2, part)));
            // Three stores write exactly the 48 bytes of 16 pixels, so nothing past the last pixel
            // is touched.
            _mm_storeu_si128(dst + part, v);
        }
    }
}

// Chroma terms of the 5-bit kernels, rounding constant included.
struct ChromaTerms {
    __m256i b, g, r;
};

VULTEX_AVX2 inline ChromaTerms chromaTerms(__m256i u, __m256i v) {
    const __m256i round = _mm256_set1_epi16(16);
    // With u and v in -128..127 the blue term lies in -8176..8144 and the other two are smaller in
    // size. The luma term is at most 37 * 239 = 8843, so the sums stay far inside 16 bits.
    return {_mm256_add_epi16(_mm256_slli_epi16(u, 6), round),
            _mm256_sub_epi16(round, _mm256_add_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(26)),
                                                     _mm256_mullo_epi16(u, _mm256_set1_epi16(12)))),
            _mm256_add_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(51)), round)};
}

template <int Channels>
VULTEX_AVX2 inline void storeWithLuma(__m256i luma_term, const ChromaTerms& t, std::uint8_t* out) {
    // The shift must be arithmetic: a negative sum has to stay negative for store16 to clamp it to
    // 0. A logical shift would turn it into a large positive value.
    store16<Channels>(_mm256_srai_epi16(_mm256_add_epi16(luma_term, t.b), 5),
                      _mm256_srai_epi16(_mm256_add_epi16(luma_term, t.g), 5),
                      _mm256_srai_epi16(_mm256_add_epi16(luma_term, t.r), 5), out);
}

// 37 * max(Y - 16, 0) for 16 luma bytes.
VULTEX_AVX2 inline __m256i fullLumaTerm(const std::uint8_t* luma) {
    // The unsigned saturating subtraction does the max with 0 by itself: a luma of 10 gives 0, and
    // 235 gives 219, hence a term of 8103.
    const __m128i y = _mm_subs_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma)), _mm_set1_epi8(16));
    return _mm256_mullo_epi16(_mm256_cvtepu8_epi16(y), _mm256_set1_epi16(37));
}

template <int Channels, bool Nv12>
VULTEX_AVX2 void fullRows(const std::uint8_t* luma0, const std::uint8_t* luma1, const std::uint8_t* chroma,
                          int count, std::uint8_t* out0, std::uint8_t* out1) {
    // Each 16-bit chroma value duplicated for the two pixels of its pair, within 128-bit lanes.
    const __m256i first_of_pair = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0,
                                                   1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
    // Together the two masks split the U and V of each pair into separate registers, every value
    // standing twice. The byte indices restart at 0 in the upper half because the shuffle cannot
    // cross 128-bit lanes.
    const __m256i second_of_pair = _mm256_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15, 2, 3,
                                                    2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
    int c = 0;
    for (; c + 16 <= count; c += 16) {
        // Sixteen chroma bytes are eight pairs, enough for 16 pixels at full resolution, so chroma
        // advances by c just like luma.
        const __m256i pairs = _mm256_sub_epi16(
            _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma + c))),
            _mm256_set1_epi16(128));
        const __m256i first = _mm256_shuffle_epi8(pairs, first_of_pair);
        const __m256i second = _mm256_shuffle_epi8(pairs, second_of_pair);
        // NV12 stores U first and NV21 V first, so only the argument order differs. The terms are
        // computed once and serve both luma rows.
        const ChromaTerms terms = Nv12 ? chromaTerms(first, second) : chromaTerms(second, first);
        storeWithLuma<Channels>(fullLumaTerm(luma0 + c), terms, out0 + c * Channels);
        if (luma1) storeWithLuma<Channels>(fullLumaTerm(luma1 + c), terms, out1 + c * Channels);
    }
    // As count is a multiple of 8, at most 8 pixels are left. They go to the scalar kernel, since
    // another vector step would read and write past the row. c is a multiple of 16, so chroma + c
    // still starts on a pair.
    if (c < count) {
        const Layout layout{Nv12, Channels};
        scalarKernels().full_rows(luma0 + c, luma1 ? luma1 + c : nullptr, chroma + c, count - c, layout,
                                  out0 + c * Channels, out1 ? out1 + c * Channels : nullptr);
    }
}

template <int Channels, bool Nv12>
VULTEX_AVX2 void halfRow(const std::uint8_t* luma, const std::uint8_t* chroma, int count, std::uint8_t* out) {
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
    const __m256i centre = _mm256_set1_epi16(128);
    int c = 0;
    for (; c + 16 <= count; c += 16) {
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma + 2 * c));
        // Adds neighbouring luma bytes into 16-bit lanes. The unsigned operand must come first,
        // and a sum of at most 510 cannot saturate.
        const __m256i pair_sum = _mm256_maddubs_epi16(y, ones);
        // For two luma values of 100 the sum is 200, and (2 * 200 - 64) * 9 = 3024; with neutral
        // chroma the pixel becomes (3024 + 16) >> 5 = 95.
        const __m256i luma_term = _mm256_mullo_epi16(
            _mm256_max_epi16(_mm256_sub_epi16(_mm256_slli_epi16(pair_sum, 1), _mm256_set1_epi16(64)),
                             _mm256_setzero_si256()),
            _mm256_set1_epi16(9));
        const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chroma + 2 * c));
        // Each 16-bit lane holds one chroma pair, its first byte in the low half, and each pair
        // serves one output pixel. No value needs doubling here, unlike at full resolution.
        const __m256i first = _mm256_sub_epi16(_mm256_and_si256(pairs, low_bytes), centre);
        const __m256i second = _mm256_sub_epi16(_mm256_srli_epi16(pairs, 8), centre);
        const ChromaTerms terms = Nv12 ? chromaTerms(first, second) : chromaTerms(second, first);
        storeWithLuma<Channels>(luma_term, terms, out + c * Channels);
    }
    // Luma and chroma both advance two bytes per output pixel, hence 2 * c for each input but c *
    // Channels for the output.
    if (c < count)
        scalarKernels().half_row(luma + 2 * c, chroma + 2 * c, count - c, Layout{Nv12, Channels},
                                 out + c * Channels);
}

void fullRowsAvx2(const std::uint8_t* luma0, const std::uint8_t* luma1, const std::uint8_t* chroma, int count,
                  Layout layout, std::uint8_t* out0, std::uint8_t* out1) {
    // Channel count and chroma order are settled once per call by choosing an instantiation, so
    // the pixel loops do not branch on them.
    if (layout.channels == 4)
        (layout.nv12 ? fullRows<4, true> : fullRows<4, false>)(luma0, luma1, chroma, count, out0, out1);
    else
        (layout.nv12 ? fullRows<3, true> : fullRows<3, false>)(luma0, luma1, chroma, count, out0, out1);
}

void halfRowAvx2(const std::uint8_t* luma, const std::uint8_t* chroma, int count, Layout layout,
                 std::uint8_t* out) {
    if (layout.channels == 4)
        (layout.nv12 ? halfRow<4, true> : halfRow<4, false>)(luma, chroma, count, out);
    else
        (layout.nv12 ? halfRow<3, true> : halfRow<3, false>)(luma, chroma, count, out);
}

#undef VULTEX_AVX2

}  // namespace

const Kernels* avx2Kernels() {
    static const Kernels kernels{fullRowsAvx2, halfRowAvx2};
    // The processor is asked once, on the first call, and the answer is kept. Holding pointers to
    // the kernels is harmless without AVX2; calling them would raise an illegal instruction, so
    // callers must handle the null result.
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported ? &kernels : nullptr;
}

}  // namespace murn::vultex::yuv_nv21_2_bgr::detail
