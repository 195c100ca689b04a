#pragma once
// ROC rows for the recognition tests: the "1000_1" grid with its telling rows 0, 40, 41 and 63
// (the rows between rise linearly).
#include <cmath>
#include <vector>

namespace vultex_test {

inline std::vector<float> table1000() {
    const float first = 1.51268f;
    const float last = 15311.3f;
    const float step = (last - first) / 63.0f;
    std::vector<float> rows(256);
    for (int i = 0; i < 64; ++i) {
        const float t = static_cast<float>(i) / 63.0f;
        rows[4 * i + 0] = i == 63 ? last : std::fma(static_cast<float>(i), step, first);
        rows[4 * i + 1] = t;
        rows[4 * i + 2] = 0.0174188f + t * (1.0f - 0.0174188f);
        rows[4 * i + 3] = t * 0.999949f;
    }
    const float row40[] = {0.0153612f, 0.996944f, 0.817886f};
    const float row41[] = {0.02f, 0.997f, 0.83f};
    for (int k = 0; k < 3; ++k) {
        rows[4 * 40 + 1 + k] = row40[k];
        rows[4 * 41 + 1 + k] = row41[k];
    }
    rows[1] = 0.0f;
    rows[4 * 63 + 1] = 1.0f;
    rows[4 * 63 + 2] = 1.0f;
    return rows;
}

}  // namespace vultex_test
