#pragma once
// Matrices of the three tiled-convolution configurations F(m x m, r x r) and the order in
// which a tile transform visits its taps. Every value is the float nearest to the fraction.
#include <array>

namespace qel::cnn::meat_simd128::winograd {

constexpr float frac(int num, int den) { return static_cast<float>(static_cast<double>(num) / den); }

// Input matrices B^T, tile 6 (points 0, 1, -1, 2, -2, inf) and tile 8 (adds 3, -3).
inline constexpr float kBT6[36] = {
    4, 0, -5, 0, 1, 0,  0, -4, -4, 1, 1, 0,  0, 4, -4, -1, 1, 0,
    0, -2, -1, 2, 1, 0, 0, 2, -1, -2, 1, 0,  0, 4, 0, -5, 0, 1};
inline constexpr float kBT8[64] = {
    36, 0, -49, 0, 14, 0, -1, 0,   0, 36, 36, -13, -13, 1, 1, 0,
    0, -36, 36, 13, -13, -1, 1, 0, 0, 18, 9, -20, -10, 2, 1, 0,
    0, -18, 9, 20, -10, -2, 1, 0,  0, 12, 4, -15, -5, 3, 1, 0,
    0, -12, 4, 15, -5, -3, 1, 0,   0, -36, 0, 49, 0, -14, 0, 1};

// Kernel matrices G (in_tile x r).
inline constexpr float kG4003[18] = {
    frac(1, 4),   0,            0,
    frac(-1, 6),  frac(-1, 6),  frac(-1, 6),
    frac(-1, 6),  frac(1, 6),   frac(-1, 6),
    frac(1, 24),  frac(1, 12),  frac(1, 6),
    frac(1, 24),  frac(-1, 12), frac(1, 6),
    0,            0,            1};
inline constexpr float kG6003[24] = {
    frac(1, 36),   0,             0,
    frac(1, 48),   frac(1, 48),   frac(1, 48),
    frac(1, 48),   frac(-1, 48),  frac(1, 48),
    frac(-1, 120), frac(-1, 60),  frac(-1, 30),
    frac(-1, 120), frac(1, 60),   frac(-1, 30),
    frac(1, 720),  frac(1, 240),  frac(1, 80),
    frac(1, 720),  frac(-1, 240), frac(1, 80),
    0,             0,             1};
inline constexpr float kG4005[40] = {
    frac(1, 36),   0,             0,            0,            0,
    frac(1, 48),   frac(1, 48),   frac(1, 48),  frac(1, 48),  frac(1, 48),
    frac(1, 48),   frac(-1, 48),  frac(1, 48),  frac(-1, 48), frac(1, 48),
    frac(-1, 120), frac(-1, 60),  frac(-1, 30), frac(-1, 15), frac(-2, 15),
    frac(-1, 120), frac(1, 60),   frac(-1, 30), frac(1, 15),  frac(-2, 15),
    frac(1, 720),  frac(1, 240),  frac(1, 80),  frac(3, 80),  frac(9, 80),
    frac(1, 720),  frac(-1, 240), frac(1, 80),  frac(-3, 80), frac(9, 80),
    0,             0,             0,            0,            1};

// Output matrices A^T (m x in_tile).
inline constexpr float kAT4003[24] = {
    1, 1, 1, 1, 1, 0,  0, 1, -1, 2, -2, 0,  0, 1, 1, 4, 4, 0,  0, 1, -1, 8, -8, 1};
inline constexpr float kAT6003[48] = {
    1, 1, 1, 1, 1, 1, 1, 0,        0, 1, -1, 2, -2, 3, -3, 0,
    0, 1, 1, 4, 4, 9, 9, 0,        0, 1, -1, 8, -8, 27, -27, 0,
    0, 1, 1, 16, 16, 81, 81, 0,    0, 1, -1, 32, -32, 243, -243, 1};
inline constexpr float kAT4005[32] = {
    1, 1, 1, 1, 1, 1, 1, 0,  0, 1, -1, 2, -2, 3, -3, 0,
    0, 1, 1, 4, 4, 9, 9, 0,  0, 1, -1, 8, -8, 27, -27, 1};

// Tap visit orders, as tap indices s * n + t of an n x n grid.
// Kernel transforms: column by column, top to bottom.
template <int N>
constexpr std::array<int, N * N> columnOrder() {
    std::array<int, N * N> order{};
    int k = 0;
    for (int t = 0; t < N; ++t)
        for (int s = 0; s < N; ++s) order[k++] = s * N + t;
    return order;
}

// Input and output transforms: blocks of two rows by three columns (6 x 6 grid) or two by
// two (8 x 8 grid); blocks of columns outer, pairs of rows inner, column by column inside.
template <int N>
constexpr std::array<int, N * N> blockOrder() {
    constexpr int block_cols = N == 6 ? 3 : 2;
    std::array<int, N * N> order{};
    int k = 0;
    for (int cb = 0; cb < N; cb += block_cols)
        for (int rb = 0; rb < N; rb += 2)
            for (int t = cb; t < cb + block_cols; ++t)
                for (int s = rb; s < rb + 2; ++s) order[k++] = s * N + t;
    return order;
}

inline constexpr auto kColumnOrder3 = columnOrder<3>();
inline constexpr auto kColumnOrder5 = columnOrder<5>();
inline constexpr auto kBlockOrder6 = blockOrder<6>();
inline constexpr auto kBlockOrder8 = blockOrder<8>();

// One configuration: key 1000 * m + r.
struct Config {
    int key;
    int m;
    int r;
    int in_tile;
    const float* g;   // in_tile x r
    const float* bt;  // in_tile x in_tile
    const float* at;  // m x in_tile
    const int* kernel_order;  // r x r taps
    const int* tile_order;    // in_tile x in_tile taps
};

inline constexpr Config kConfigs[] = {
    {4003, 4, 3, 6, kG4003, kBT6, kAT4003, kColumnOrder3.data(), kBlockOrder6.data()},
    {6003, 6, 3, 8, kG6003, kBT8, kAT6003, kColumnOrder3.data(), kBlockOrder8.data()},
    {4005, 4, 5, 8, kG4005, kBT8, kAT4005, kColumnOrder5.data(), kBlockOrder8.data()},
};

// The configuration of a key, or null.
inline const Config* findConfig(int key) {
    for (const Config& c : kConfigs)
        if (c.key == key) return &c;
    return nullptr;
}

}  // namespace qel::cnn::meat_simd128::winograd
