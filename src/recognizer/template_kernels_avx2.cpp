/*
 * Computes quantisation, distances and threshold selection with AVX2, giving the same values as
 * the scalar references. For int4 blocks, up to four queries at a time are unpacked into a
 * per-thread buffer of sign-extended nibbles, and then every row is unpacked once and compared
 * with the whole group. Rows of 16 bytes go two to a register, longer or shorter rows of whole
 * words go in 32-byte blocks, and the rest go pair by pair through int4Distance. The buffer layout
 * written by unpackQuery has to match what the row loops read. Float distances keep one row per
 * vector lane, so each row's additions stay in value order.
 */
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "recognizer/template_kernels.h"

#include "utils/thread_exit_destroyed.h"

// Enables the instructions per function, so the file itself needs no AVX2 compiler flag; the
// functions may run only after the processor was checked.
#define QEL_AVX2 __attribute__((target("avx2,fma")))

namespace murn::vultex::kernels::avx2 {

namespace {

// Eight quantised values as 32-bit integers in [-7, 7]; NaN gives 0.
QEL_AVX2 inline __m256i quantize8(const float* x, __m256 scale) {
    // The fused multiply-add rounds once, as fmaf does in the scalar version; a separate multiply
    // and add could land on the other side of an integer.
    const __m256 v = _mm256_fmadd_ps(scale, _mm256_loadu_ps(x), _mm256_set1_ps(0.5f));
    __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    t = _mm256_min_ps(_mm256_max_ps(t, _mm256_set1_ps(-7.0f)), _mm256_set1_ps(7.0f));
    // The mask is taken from v because the clamp has already turned a NaN in t into -7: max
    // returns its second operand when one is NaN.
    t = _mm256_and_ps(t, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    return _mm256_cvttps_epi32(t);
}

// Nibbles of 32 packed values, sign-extended to bytes: low nibbles and high nibbles.
QEL_AVX2 inline void unpack(__m256i v, __m256i& low, __m256i& high) {
    const __m256i mask = _mm256_set1_epi8(0x0f);
    const __m256i eight = _mm256_set1_epi8(8);
    low = _mm256_sub_epi8(_mm256_xor_si256(_mm256_and_si256(v, mask), eight), eight);
    // There is no byte shift, so the 16-bit shift drags bits of the upper byte into the lower one;
    // the mask removes them. As in the scalar version, 0x0d becomes 5 and then -3.
    high = _mm256_sub_epi8(_mm256_xor_si256(_mm256_and_si256(_mm256_srli_epi16(v, 4), mask), eight), eight);
}

// maddubs reads its first operand as unsigned, so the difference must be made absolute: -3 would
// count as 253. Each 16-bit lane gets two squares, at most 450.
QEL_AVX2 inline __m256i squares(__m256i a, __m256i b) {
    const __m256i d = _mm256_abs_epi8(_mm256_sub_epi8(a, b));
    return _mm256_maddubs_epi16(d, d);
}

// Turns lane i of r[k] into lane k of r[i]. Unpack and shuffle collect four rows within each
// 128-bit half, then 0x20 joins the lower halves and 0x31 the upper ones.
QEL_AVX2 inline void transpose8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Element g is the sum of the eight lanes of a[g].
QEL_AVX2 inline __m128i laneSums(const __m256i a[4]) {
    // hadd works inside 128-bit halves, so after two rounds each half holds partial sums of a[0]
    // to a[3] in order, and adding the halves completes them.
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(a[0], a[1]), _mm256_hadd_epi32(a[2], a[3]));
    return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// Block c of a row of `full` whole 32-byte blocks and a last part of its 4-byte words that
// `tail` selects (the rest of that block reads as zero nibbles, which add nothing).
QEL_AVX2 inline __m256i rowBlock(const unsigned char* row, std::size_t c, std::size_t full, __m256i tail) {
    const unsigned char* at = row + c * 32;
    // Past the full blocks a plain load would read beyond the row; maskload does not touch the
    // words left out.
    if (c < full) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return _mm256_maskload_epi32(reinterpret_cast<const int*>(at), tail);
}

// The mask of the words of a row's last part of `bytes` % 32 bytes (a multiple of 4).
QEL_AVX2 inline __m256i tailWords(std::size_t bytes) {
    // For 44 bytes, 44 % 32 / 4 = 3 and words 0, 1 and 2 are selected. For a multiple of 32 the
    // mask is empty, but then no partial block is read.
    const auto words = static_cast<int>(bytes % 32 / 4);
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(words), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Finds nibble half `half` of block c of query g. With 2 chunks, query 1, block 0, high half lies
// at ((1 * 2 + 0) * 2 + 1) * 32 = 160, which is where unpackQuery puts it: 128 for the first query
// plus 32.
QEL_AVX2 inline __m256i block(const unsigned char* q, std::size_t chunks, int g, std::size_t c, int half) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + ((static_cast<std::size_t>(g) * chunks + c) * 2 +
                                                                    static_cast<std::size_t>(half)) * 32));
}

// G queries against rows of `bytes` bytes in 32-byte blocks, the last one possibly partial;
// `q` holds each query's unpacked blocks (low nibbles, high nibbles) one after the other.
// Squares are summed in 16-bit lanes for at most 32 blocks (900 a block and lane) before they
// are widened.
template <int G>
QEL_AVX2 void wideRows(const unsigned char* q, std::size_t bytes, const unsigned char* const* rows,
                       std::size_t count, float* out, std::size_t stride) {
    const std::size_t full = bytes / 32, chunks = (bytes + 31) / 32;
    const __m256i tail = tailWords(bytes);
    const __m256i ones = _mm256_set1_epi16(1);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* row = rows[i];
        __m256i acc[4], part[G];
        // laneSums takes four registers whatever G is, so the unused ones must be zero and not
        // uninitialised.
        for (int g = 0; g < 4; ++g) acc[g] = _mm256_setzero_si256();
        for (int g = 0; g < G; ++g) part[g] = _mm256_setzero_si256();
        for (std::size_t c = 0; c < chunks; ++c) {
            __m256i rl, rh;
            unpack(rowBlock(row, c, full, tail), rl, rh);
            for (int g = 0; g < G; ++g) {
                part[g] = _mm256_add_epi16(part[g],
                                           _mm256_add_epi16(squares(rl, block(q, chunks, g, c, 0)), squares(rh, block(q, chunks, g, c, 1))));
            }
            // Widens after blocks 31, 63 and so on, and after the last one. 32 blocks reach 32 *
            // 900 = 28800, below the 32767 limit of the signed lanes that madd reads; 37 blocks
            // could pass it.
            if ((c & 31) == 31 || c + 1 == chunks) {
                for (int g = 0; g < G; ++g) {
                    acc[g] = _mm256_add_epi32(acc[g], _mm256_madd_epi16(part[g], ones));
                    part[g] = _mm256_setzero_si256();
                }
            }
        }
        alignas(16) std::int32_t sums[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), laneSums(acc));
        for (int g = 0; g < G; ++g) out[g * stride + i] = static_cast<float>(sums[g]);
    }
}

// G queries against rows of 16 bytes, two rows to a register; `q` holds each query's unpacked
// nibbles (low, high), repeated in both halves.
template <int G>
QEL_AVX2 void pairedRows(const unsigned char* q, const unsigned char* const* rows, std::size_t count, float* out,
                         std::size_t stride) {
    const __m256i ones = _mm256_set1_epi16(1);
    for (std::size_t i = 0; i < count; i += 2) {
        // An odd last row is paired with itself to fill the register without reading rows[count];
        // its second result is not stored.
        const unsigned char* second = i + 1 < count ? rows[i + 1] : rows[i];
        const __m256i both = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i]))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
        __m256i rl, rh;
        unpack(both, rl, rh);
        __m256i s[4];
        for (int g = 0; g < 4; ++g) s[g] = _mm256_setzero_si256();
        for (int g = 0; g < G; ++g) {
            const __m256i ql = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + g * 64));
            const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + g * 64 + 32));
            // One block adds at most 900 a lane, so the sums can be widened at once.
            s[g] = _mm256_madd_epi16(_mm256_add_epi16(squares(rl, ql), squares(rh, qh)), ones);
        }
        // Lane half 0: the first row's sums of queries 0..3; half 1: the second row's.
        const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(s[0], s[1]), _mm256_hadd_epi32(s[2], s[3]));
        alignas(32) std::int32_t sums[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(sums), h);
        for (int g = 0; g < G; ++g) {
            out[g * stride + i] = static_cast<float>(sums[g]);
            if (i + 1 < count) out[g * stride + i + 1] = static_cast<float>(sums[4 + g]);
        }
    }
}

// A query row unpacked block by block into `out`: low nibbles then high nibbles of each 32-byte
// block (the last one possibly partial, zero past the row), or of its 16 bytes repeated in both
// halves when `paired`.
QEL_AVX2 void unpackQuery(const unsigned char* query, std::size_t bytes, bool paired, unsigned char* out) {
    if (paired) {
        __m256i l, h;
        // Both halves hold the same query, since each half of the row register is a different row.
        unpack(_mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(query))), l, h);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), l);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), h);
        return;
    }
    const __m256i tail = tailWords(bytes);
    // A 44-byte row writes 128 bytes: low and high nibbles of block 0 at 0 and 32, of block 1 at
    // 64 and 96. The buffer needs room for the whole last block.
    for (std::size_t c = 0; c < (bytes + 31) / 32; ++c) {
        __m256i l, h;
        unpack(rowBlock(query, c, bytes / 32, tail), l, h);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c * 64), l);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c * 64 + 32), h);
    }
}

template <int G>
QEL_AVX2 void groupRows(const unsigned char* q, std::size_t bytes, const unsigned char* const* rows,
                        std::size_t count, float* out, std::size_t stride) {
    // This test must agree with `paired` in int4DistanceBlock, because the two row loops expect
    // differently laid out queries.
    if (bytes == 16) {
        pairedRows<G>(q, rows, count, out, stride);
    } else {
        wideRows<G>(q, bytes, rows, count, out, stride);
    }
}

}  // namespace

QEL_AVX2 void quantize(const float* x, std::size_t n, std::int32_t scale, unsigned char* out) {
    const __m256 s = _mm256_set1_ps(static_cast<float>(scale));
    // The packs work within 128-bit halves and leave groups of four values in the order 0-3, 8-11,
    // 16-19, 24-27, 4-7, 12-15, 20-23, 28-31; this permutation puts them back in sequence.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i mask = _mm256_set1_epi8(0x0f);
    const __m256i low_word = _mm256_set1_epi16(0x000f);
    const __m256i high_word = _mm256_set1_epi16(0x00f0);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32, x += 32, out += 16) {
        const __m256i p01 = _mm256_packs_epi32(quantize8(x, s), quantize8(x + 8, s));
        const __m256i p23 = _mm256_packs_epi32(quantize8(x + 16, s), quantize8(x + 24, s));
        const __m256i bytes = _mm256_and_si256(_mm256_permutevar8x32_epi32(_mm256_packs_epi16(p01, p23), order), mask);
        // Each 16-bit word has value 2i in its low byte and 2i + 1 in its high byte. For 3 and -3
        // the word 0x0d03 gives 0x03 | 0xd0 = 0xd3, so the unsigned pack that follows cannot
        // saturate.
        const __m256i words = _mm256_or_si256(_mm256_and_si256(bytes, low_word),
                                              _mm256_and_si256(_mm256_srli_epi16(bytes, 4), high_word));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                         _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
    }
    // x and out have moved along with i, so they already point at the remainder: with n = 40 the
    // last 8 values fill 4 bytes.
    if (i < n) scalar::quantize(x, n - i, scale, out);
}

// Takes any size: whole 32-byte blocks here, the rest through the scalar version. Sums are widened
// to 32 bits in every block, so no 16-bit lane can overflow however long the row is.
QEL_AVX2 std::int32_t int4Distance(const unsigned char* a, const unsigned char* b, std::size_t bytes) {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        __m256i al, ah, bl, bh;
        unpack(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)), al, ah);
        unpack(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)), bl, bh);
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_add_epi16(squares(al, bl), squares(ah, bh)), ones));
    }
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    sum = _mm_hadd_epi32(sum, sum);
    sum = _mm_hadd_epi32(sum, sum);
    std::int32_t total = _mm_cvtsi128_si32(sum);
    if (i < bytes) total += scalar::int4Distance(a + i, b + i, bytes - i);
    return total;
}

QEL_AVX2 void floatDistances(const float* query, const unsigned char* const* rows, std::size_t count, std::size_t n,
                             float* out) {
    std::size_t r = 0;
    for (; r + 8 <= count; r += 8) {
        const float* row[8];
        for (int k = 0; k < 8; ++k) row[k] = reinterpret_cast<const float*>(rows[r + k]);
        __m256 sum = _mm256_setzero_ps();
        // Each step reads eight floats, so an n that is not a multiple of 8 would read past the
        // rows.
        for (std::size_t i = 0; i < n; i += 8) {
            const __m256 q = _mm256_loadu_ps(query + i);
            __m256 t[8];
            for (int k = 0; k < 8; ++k) {
                const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(row[k] + i), q);
                t[k] = _mm256_mul_ps(d, d);
            }
            // Before this t[k] holds eight squares of row k; after it, the squares of value i + k
            // for all eight rows. Adding t[0] to t[7] in turn gives each lane the additions of
            // scalar::floatDistance in the same order.
            transpose8(t);
            for (int k = 0; k < 8; ++k) sum = _mm256_add_ps(sum, t[k]);
        }
        _mm256_storeu_ps(out + r, sum);
    }
    for (; r < count; ++r) out[r] = scalar::floatDistance(query, reinterpret_cast<const float*>(rows[r]), n);
}

QEL_AVX2 std::uint64_t selectBelow(const std::uint16_t* values, std::size_t count, std::uint16_t threshold,
                                   std::uint64_t at_threshold, std::uint32_t* positions) {
    // AVX2 compares 16-bit lanes only as signed numbers, so the loop tests min(x, t) == x with the
    // unsigned minimum, which is true exactly when x <= t.
    const __m256i t = _mm256_set1_epi16(static_cast<short>(threshold));
    std::uint64_t taken = 0;
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
        // Two mask bits a value: the low one of each is kept.
        unsigned chosen =
            static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(_mm256_min_epu16(x, t), x))) & 0x55555555u;
        if (!chosen) continue;
        const unsigned equal = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(x, t))) & 0x55555555u;
        if (equal) {
            const auto n = static_cast<std::uint64_t>(__builtin_popcount(equal));
            if (n > at_threshold) {
                // Only the first at_threshold equal values are taken.
                unsigned past = equal;
                // Clears the lowest at_threshold bits and so leaves the equal values to drop: with
                // equal lanes 1, 4 and 6 and two still wanted, only lane 6 remains in `past`. Once
                // the count is 0, later blocks drop all their equal values.
                for (std::uint64_t c = 0; c < at_threshold; ++c) past &= past - 1;
                chosen &= ~past;
                at_threshold = 0;
            } else {
                at_threshold -= n;
            }
        }
        for (; chosen; chosen &= chosen - 1) {
            // Lane 3 owns mask bits 6 and 7, of which 6 was kept, so ctz / 2 gives 3; in the block
            // at i = 32 that is position 35.
            positions[taken++] = static_cast<std::uint32_t>(i + static_cast<std::size_t>(__builtin_ctz(chosen)) / 2);
        }
    }
    // The remainder goes on with the at_threshold that is left. The scalar version counts
    // positions from values + i, so i is added to them afterwards.
    const std::uint64_t rest = scalar::selectBelow(values + i, count - i, threshold, at_threshold, positions + taken);
    for (std::uint64_t r = 0; r < rest; ++r) positions[taken + r] += static_cast<std::uint32_t>(i);
    return taken + rest;
}

QEL_AVX2 void int4DistanceBlock(const unsigned char* const* queries, std::size_t nq, const unsigned char* const* rows,
                                std::size_t count, std::size_t bytes, float* out, std::size_t out_stride) {
    const bool paired = bytes == 16;
    // maskload selects whole 4-byte words, so other row sizes cannot use the block loops.
    if (!paired && (bytes == 0 || bytes % 4 != 0)) {
        for (std::size_t q = 0; q < nq; ++q) {
            for (std::size_t i = 0; i < count; ++i) {
                out[q * out_stride + i] = static_cast<float>(int4Distance(queries[q], rows[i], bytes));
            }
        }
        return;
    }
    const std::size_t unpacked = paired ? 64 : (bytes + 31) / 32 * 64;
    // One buffer per thread, refilled for every group of queries, so it must not be shared between
    // threads running this at once.
    VULTEX_THREAD_EXIT_DESTROYED(thread_local std::vector<unsigned char> buffer;)
    buffer.resize(4 * unpacked);
    for (std::size_t q = 0; q < nq; q += 4) {
        const std::size_t group = std::min<std::size_t>(4, nq - q);
        for (std::size_t g = 0; g < group; ++g) unpackQuery(queries[q + g], bytes, paired, buffer.data() + g * unpacked);
        float* group_out = out + q * out_stride;
        // Six queries make a group of 4 and one of 2. The size becomes a template argument, giving
        // the inner loops a fixed length; group lies between 1 and 4, so the default case is 4.
        switch (group) {
            case 1: groupRows<1>(buffer.data(), bytes, rows, count, group_out, out_stride); break;
            case 2: groupRows<2>(buffer.data(), bytes, rows, count, group_out, out_stride); break;
            case 3: groupRows<3>(buffer.data(), bytes, rows, count, group_out, out_stride); break;
            default: groupRows<4>(buffer.data(), bytes, rows, count, group_out, out_stride); break;
        }
    }
}

}  // namespace murn::vultex::kernels::avx2
