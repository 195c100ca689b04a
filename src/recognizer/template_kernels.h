#pragma once
// Quantisation and distance kernels of templates: scalar references, AVX2/FMA paths and AVX-512
// paths with dot products of bytes (VNNI) for int4 distances, all with equal results, the path
// chosen at run time.
//   - Quantisation: q = trunc(fmaf(scale, x, 0.5)) clamped to [-7, 7]; NaN gives 0. Value 2i goes
//     into the low nibble of byte i, value 2i + 1 into the high nibble.
//   - Float distance: squared differences in single precision added one by one in value order
//     into a sum starting at +0 (bit-exact; the vector path works across rows, not within one).
//   - Int4 distance: every nibble sign-extended (-8 to 7), squared differences summed exactly.
#include <cstddef>
#include <cstdint>

namespace murn::vultex::kernels {

enum class Path { Scalar, Avx2, Avx512 };

// Avx512 when the processor runs AVX-512 (F, BW, DQ, VL) and VNNI code, else Avx2 when it runs
// AVX2 and FMA code, else Scalar. The Avx512 path takes the AVX2 kernels where it has none of
// its own.
Path bestPath();

void quantize(Path path, const float* x, std::size_t n, std::int32_t scale, unsigned char* out);
float floatDistance(const float* a, const float* b, std::size_t n);
std::int32_t int4Distance(const unsigned char* a, const unsigned char* b, std::size_t bytes);

// Distances of one query row to `count` rows: out[i] = distance(query, rows[i]). Float rows hold
// `n` floats (n a multiple of 8); int4 rows hold `n` bytes.
void floatDistances(Path path, const unsigned char* query, const unsigned char* const* rows, std::size_t count,
                    std::size_t n, float* out);
void int4Distances(Path path, const unsigned char* query, const unsigned char* const* rows, std::size_t count,
                   std::size_t bytes, float* out);
// Distances of `nq` int4 query rows to `count` int4 rows of `bytes` bytes each:
// out[q * out_stride + i] = distance(queries[q], rows[i]).
void int4DistanceBlock(Path path, const unsigned char* const* queries, std::size_t nq,
                       const unsigned char* const* rows, std::size_t count, std::size_t bytes, float* out,
                       std::size_t out_stride);

// The same distances as 16-bit integers, for rows of at most 32 bytes (whose distances are
// below 2^14): out[q * out_stride + i] = distance(queries[q], rows[i]).
void int4SmallDistances(Path path, const unsigned char* const* queries, std::size_t nq,
                        const unsigned char* const* rows, std::size_t count, std::size_t bytes, std::uint16_t* out,
                        std::size_t out_stride);

// The positions, ascending, of the values below `threshold` and of the first `at_threshold`
// values equal to it among `count` values; returns how many were written.
std::uint64_t selectBelow(Path path, const std::uint16_t* values, std::size_t count, std::uint16_t threshold,
                          std::uint64_t at_threshold, std::uint32_t* positions);

namespace scalar {
std::uint64_t selectBelow(const std::uint16_t* values, std::size_t count, std::uint16_t threshold,
                          std::uint64_t at_threshold, std::uint32_t* positions);
void int4DistanceBlock(const unsigned char* const* queries, std::size_t nq, const unsigned char* const* rows,
                       std::size_t count, std::size_t bytes, float* out, std::size_t out_stride);
void quantize(const float* x, std::size_t n, std::int32_t scale, unsigned char* out);
float floatDistance(const float* a, const float* b, std::size_t n);
std::int32_t int4Distance(const unsigned char* a, const unsigned char* b, std::size_t bytes);
}  // namespace scalar

namespace avx2 {
void quantize(const float* x, std::size_t n, std::int32_t scale, unsigned char* out);
std::int32_t int4Distance(const unsigned char* a, const unsigned char* b, std::size_t bytes);
// Queries four at a time against each row; rows of 16 bytes two to a register, other rows of
// whole 4-byte words in 32-byte blocks (a last partial one read under a mask); rows of other
// sizes a pair at a time through int4Distance.
void int4DistanceBlock(const unsigned char* const* queries, std::size_t nq, const unsigned char* const* rows,
                       std::size_t count, std::size_t bytes, float* out, std::size_t out_stride);
// Sixteen values a step; the rest through the scalar reference.
std::uint64_t selectBelow(const std::uint16_t* values, std::size_t count, std::uint16_t threshold,
                          std::uint64_t at_threshold, std::uint32_t* positions);
// Rows in groups of eight; the rest through the scalar reference.
void floatDistances(const float* query, const unsigned char* const* rows, std::size_t count, std::size_t n,
                    float* out);
}  // namespace avx2

namespace avx512 {
// Rows of whole 4-byte words (a last partial 64-byte block read under a mask): queries four at
// a time against each row, a single query against four rows at a time.
void int4DistanceBlock(const unsigned char* const* queries, std::size_t nq, const unsigned char* const* rows,
                       std::size_t count, std::size_t bytes, float* out, std::size_t out_stride);
// Rows of whole 4-byte words, at most 32 bytes, a block of 64 rows against every query.
void int4SmallDistances(const unsigned char* const* queries, std::size_t nq, const unsigned char* const* rows,
                        std::size_t count, std::size_t bytes, std::uint16_t* out, std::size_t out_stride);
// Thirty-two values a step, their positions packed by compression; the rest through the scalar
// reference.
std::uint64_t selectBelow(const std::uint16_t* values, std::size_t count, std::uint16_t threshold,
                          std::uint64_t at_threshold, std::uint32_t* positions);
}  // namespace avx512

}  // namespace murn::vultex::kernels
