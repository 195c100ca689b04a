#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "recognizer/template_kernels.h"

#include "utils/thread_exit_destroyed.h"

// GCC 12 takes the undefined source of the unmasked extract intrinsics for uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#define QEL_AVX512_VNNI __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx2,fma")))

namespace murn::vultex::kernels::avx512 {

namespace {

// Int4 values in this file are held as bytes of the value plus 8 (0 to 15): a packed byte XOR
// 0x88 holds both of its values so, and a difference of two such bytes is the difference of the
// values. The order in which values are unpacked differs from the stored order, the same for
// every row, which a sum of squares does not see.

// The first `words` 4-byte words of a 64-byte block.
QEL_AVX512_VNNI inline __mmask16 firstWords(std::size_t words) {
    return static_cast<__mmask16>((std::uint32_t{1} << words) - 1u);
}

// Block c of a row of `bytes` bytes (a multiple of 4); words past the row read as zero bytes,
// which give the same values in every row and query and so add nothing.
QEL_AVX512_VNNI inline __m512i rowBlock(const unsigned char* row, std::size_t c, std::size_t bytes) {
    const std::size_t rest = bytes - c * 64;
    if (rest >= 64) return _mm512_loadu_si512(row + c * 64);
    return _mm512_maskz_loadu_epi32(firstWords(rest / 4), row + c * 64);
}

// The 128 values of 64 packed bytes plus 8: low nibbles and high nibbles.
QEL_AVX512_VNNI inline void unpackShifted(__m512i v, __m512i& low, __m512i& high) {
    const __m512i x = _mm512_xor_si512(v, _mm512_set1_epi8(static_cast<char>(0x88)));
    const __m512i mask = _mm512_set1_epi8(0x0f);
    low = _mm512_and_si512(x, mask);
    high = _mm512_and_si512(_mm512_srli_epi16(x, 4), mask);
}

// acc + the squared differences of the byte values a and b, four to a 32-bit lane.
QEL_AVX512_VNNI inline __m512i addSquares(__m512i acc, __m512i a, __m512i b) {
    const __m512i d = _mm512_abs_epi8(_mm512_sub_epi8(a, b));
    return _mm512_dpbusd_epi32(acc, d, d);
}

// Element g is the sum of the sixteen lanes of a[g].
QEL_AVX512_VNNI inline __m128i laneSums(const __m512i a[4]) {
    __m256i h[4];
    for (int g = 0; g < 4; ++g) {
        h[g] = _mm256_add_epi32(_mm512_castsi512_si256(a[g]), _mm512_extracti64x4_epi64(a[g], 1));
    }
    const __m256i s = _mm256_hadd_epi32(_mm256_hadd_epi32(h[0], h[1]), _mm256_hadd_epi32(h[2], h[3]));
    return _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
}

// Four queries against each row; `q` holds each query's blocks unpacked (low values, high
// values, 128 bytes a block), one query after the other, and the results of the first `group`
// are stored. Low and high values sum apart, so that the two chains of dot products of a query
// do not wait on each other.
QEL_AVX512_VNNI void fourQueries(const unsigned char* q, std::size_t bytes, const unsigned char* const* rows,
                                 std::size_t count, std::size_t group, float* out, std::size_t stride) {
    const std::size_t blocks = (bytes + 63) / 64;
    for (std::size_t i = 0; i < count; ++i) {
        __m512i low_sums[4], high_sums[4];
        for (int g = 0; g < 4; ++g) low_sums[g] = high_sums[g] = _mm512_setzero_si512();
        for (std::size_t c = 0; c < blocks; ++c) {
            __m512i low, high;
            unpackShifted(rowBlock(rows[i], c, bytes), low, high);
            for (std::size_t g = 0; g < 4; ++g) {
                const unsigned char* unpacked = q + (g * blocks + c) * 128;
                low_sums[g] = addSquares(low_sums[g], low, _mm512_loadu_si512(unpacked));
                high_sums[g] = addSquares(high_sums[g], high, _mm512_loadu_si512(unpacked + 64));
            }
        }
        for (int g = 0; g < 4; ++g) low_sums[g] = _mm512_add_epi32(low_sums[g], high_sums[g]);
        alignas(16) std::int32_t sums[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), laneSums(low_sums));
        for (std::size_t g = 0; g < group; ++g) out[g * stride + i] = static_cast<float>(sums[g]);
    }
}

// One query (unpacked as above) against four rows at a time.
QEL_AVX512_VNNI void oneQuery(const unsigned char* q, std::size_t bytes, const unsigned char* const* rows,
                              std::size_t count, float* out) {
    const std::size_t blocks = (bytes + 63) / 64;
    for (std::size_t i = 0; i < count; i += 4) {
        const std::size_t in_step = std::min<std::size_t>(4, count - i);
        const unsigned char* four[4];
        for (std::size_t r = 0; r < 4; ++r) four[r] = rows[i + std::min(r, in_step - 1)];
        __m512i sums[4];
        for (int r = 0; r < 4; ++r) sums[r] = _mm512_setzero_si512();
        for (std::size_t c = 0; c < blocks; ++c) {
            const __m512i query_low = _mm512_loadu_si512(q + c * 128);
            const __m512i query_high = _mm512_loadu_si512(q + c * 128 + 64);
            for (int r = 0; r < 4; ++r) {
                __m512i low, high;
                unpackShifted(rowBlock(four[r], c, bytes), low, high);
                sums[r] = addSquares(addSquares(sums[r], low, query_low), high, query_high);
            }
        }
        alignas(16) std::int32_t four_sums[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(four_sums), laneSums(sums));
        for (std::size_t r = 0; r < in_step; ++r) out[i + r] = static_cast<float>(four_sums[r]);
    }
}

// Rows a block of 64 are turned so that a register holds one 4-byte word of sixteen rows, and
// each query's words are multiplied with a whole register at once: the distance is
// |r|² + |q|² − 2 q·r = |r|² + (|q|² + 16 Σq) + Σ (r + 8)(−2q), the last sum of byte products
// four to a lane (r + 8 in 0 to 15 unsigned, −2q in −14 to 16 signed).
constexpr std::size_t kTurnedRows = 64, kMaxSmallWords = 8;

// A block of up to 64 rows of `words` words: turned[2w + h][i] holds values of word w of row i
// (h 0 the low values, 1 the high ones) plus 8, norms[i] the row's |r|².
struct TurnedRows {
    alignas(64) std::uint32_t turned[2 * kMaxSmallWords][kTurnedRows];
    alignas(64) std::int32_t norms[kTurnedRows];
};

QEL_AVX512_VNNI void turnRows(const unsigned char* const* rows, std::size_t count, std::size_t words,
                              TurnedRows& t) {
    alignas(64) std::uint32_t packed[kMaxSmallWords][kTurnedRows];
    for (std::size_t i = 0; i < kTurnedRows; ++i) {
        for (std::size_t w = 0; w < words; ++w) {
            packed[w][i] = 0;
            if (i < count) std::memcpy(&packed[w][i], rows[i] + 4 * w, 4);
        }
    }
    const __m512i eight = _mm512_set1_epi8(8);
    for (std::size_t j = 0; j < kTurnedRows; j += 16) {
        __m512i norm = _mm512_setzero_si512();
        for (std::size_t w = 0; w < words; ++w) {
            __m512i low, high;
            unpackShifted(_mm512_load_si512(&packed[w][j]), low, high);
            _mm512_store_si512(&t.turned[2 * w][j], low);
            _mm512_store_si512(&t.turned[2 * w + 1][j], high);
            norm = addSquares(addSquares(norm, low, eight), high, eight);
        }
        _mm512_store_si512(&t.norms[j], norm);
    }
}

// A query's words for the turned rows: the four values −2q of each word (low values, high
// values) and |q|² + 16 Σq.
struct TurnedQuery {
    std::uint32_t words[2 * kMaxSmallWords];
    std::int32_t constant;
};

TurnedQuery turnQuery(const unsigned char* query, std::size_t words) {
    TurnedQuery t{};
    for (std::size_t w = 0; w < words; ++w) {
        for (int h = 0; h < 2; ++h) {
            std::uint32_t word = 0;
            for (int b = 0; b < 4; ++b) {
                const int v = static_cast<int>(((query[4 * w + static_cast<std::size_t>(b)] >> (4 * h)) & 0x0f) ^ 8u) - 8;
                t.constant += v * v + 16 * v;
                word |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(-2 * v)) << (8 * b);
            }
            t.words[2 * w + static_cast<std::size_t>(h)] = word;
        }
    }
    return t;
}

}  // namespace

QEL_AVX512_VNNI void int4DistanceBlock(const unsigned char* const* queries, std::size_t nq,
                                       const unsigned char* const* rows, std::size_t count, std::size_t bytes,
                                       float* out, std::size_t out_stride) {
    const std::size_t blocks = (bytes + 63) / 64, unpacked = blocks * 128;
    VULTEX_THREAD_EXIT_DESTROYED(thread_local std::vector<unsigned char> buffer;)
    buffer.resize(4 * unpacked);
    for (std::size_t q = 0; q < nq; q += 4) {
        // A group of fewer than four queries repeats its last query; a single query goes alone.
        const std::size_t group = std::min<std::size_t>(4, nq - q);
        for (std::size_t g = 0; g < (group == 1 ? 1 : 4); ++g) {
            const unsigned char* query = queries[q + std::min(g, group - 1)];
            for (std::size_t c = 0; c < blocks; ++c) {
                __m512i low, high;
                unpackShifted(rowBlock(query, c, bytes), low, high);
                _mm512_storeu_si512(buffer.data() + g * unpacked + c * 128, low);
                _mm512_storeu_si512(buffer.data() + g * unpacked + c * 128 + 64, high);
            }
        }
        if (group == 1) {
            oneQuery(buffer.data(), bytes, rows, count, out + q * out_stride);
        } else {
            fourQueries(buffer.data(), bytes, rows, count, group, out + q * out_stride, out_stride);
        }
    }
}

QEL_AVX512_VNNI void int4SmallDistances(const unsigned char* const* queries, std::size_t nq,
                                        const unsigned char* const* rows, std::size_t count, std::size_t bytes,
                                        std::uint16_t* out, std::size_t out_stride) {
    const std::size_t words = bytes / 4;
    VULTEX_THREAD_EXIT_DESTROYED(thread_local std::vector<TurnedQuery> turned_queries;)
    turned_queries.resize(nq);
    for (std::size_t q = 0; q < nq; ++q) turned_queries[q] = turnQuery(queries[q], words);
    TurnedRows t;
    for (std::size_t j = 0; j < count; j += kTurnedRows) {
        const std::size_t in_block = std::min(kTurnedRows, count - j);
        turnRows(rows + j, in_block, words, t);
        for (std::size_t q = 0; q < nq; ++q) {
            const TurnedQuery& tq = turned_queries[q];
            const __m512i constant = _mm512_set1_epi32(tq.constant);
            __m512i sums[4];
            for (int g = 0; g < 4; ++g) sums[g] = _mm512_add_epi32(_mm512_load_si512(&t.norms[16 * g]), constant);
            for (std::size_t v = 0; v < 2 * words; ++v) {
                const __m512i query_word = _mm512_set1_epi32(static_cast<int>(tq.words[v]));
                for (int g = 0; g < 4; ++g) {
                    sums[g] = _mm512_dpbusd_epi32(sums[g], _mm512_load_si512(&t.turned[v][16 * g]), query_word);
                }
            }
            std::uint16_t* row_out = out + q * out_stride + j;
            for (std::size_t g = 0; g < 4 && 16 * g < in_block; ++g) {
                const std::size_t lanes = std::min<std::size_t>(16, in_block - 16 * g);
                const __mmask16 mask = static_cast<__mmask16>((std::uint32_t{1} << lanes) - 1u);
                _mm256_mask_storeu_epi16(row_out + 16 * g, mask, _mm512_cvtepi32_epi16(sums[g]));
            }
        }
    }
}

QEL_AVX512_VNNI std::uint64_t selectBelow(const std::uint16_t* values, std::size_t count, std::uint16_t threshold,
                                         std::uint64_t at_threshold, std::uint32_t* positions) {
    const __m512i t = _mm512_set1_epi16(static_cast<short>(threshold));
    const __m512i sixteen = _mm512_set1_epi32(16);
    __m512i at = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    std::uint64_t taken = 0;
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m512i x = _mm512_loadu_si512(values + i);
        std::uint32_t chosen = _mm512_cmplt_epu16_mask(x, t);
        if (at_threshold > 0) {
            std::uint32_t equal = _mm512_cmpeq_epi16_mask(x, t);
            const auto n = static_cast<std::uint64_t>(__builtin_popcount(equal));
            if (n > at_threshold) {
                // Only the first at_threshold equal values are taken.
                std::uint32_t past = equal;
                for (std::uint64_t c = 0; c < at_threshold; ++c) past &= past - 1;
                equal &= ~past;
                at_threshold = 0;
            } else {
                at_threshold -= n;
            }
            chosen |= equal;
        }
        // The positions of each half, packed together, are stored under a mask of their count.
        for (int half = 0; half < 2; ++half, at = _mm512_add_epi32(at, sixteen)) {
            const auto mask = static_cast<__mmask16>(chosen >> (16 * half));
            const auto n = static_cast<unsigned>(__builtin_popcount(mask));
            _mm512_mask_storeu_epi32(positions + taken, static_cast<__mmask16>((1u << n) - 1u),
                                     _mm512_maskz_compress_epi32(mask, at));
            taken += n;
        }
    }
    const std::uint64_t rest = scalar::selectBelow(values + i, count - i, threshold, at_threshold, positions + taken);
    for (std::uint64_t r = 0; r < rest; ++r) positions[taken + r] += static_cast<std::uint32_t>(i);
    return taken + rest;
}

}  // namespace murn::vultex::kernels::avx512
