#pragma once
// A method's ROC table: 64 rows (threshold, far, tar, score column) on a uniform threshold grid,
// checked once when built, then read-only. A distance in the kernels' squared units becomes the
// false-accept rate, the false-reject rate and the score by linear interpolation.
#include <cstddef>
#include <vector>

namespace qel::modules {

class RocTable {
public:
    static constexpr int kRows = 64;
    static constexpr int kValues = kRows * 4;

    struct Point {
        float threshold;
        float far;
        float tar;
        float score_column;
        float far_slope;
        float tar_slope;
        float score_slope;
    };
    struct Values {
        float far;
        float tar;
        float score_column;
    };
    struct Figures {
        double far;
        double frr;
        double score;
    };

    // From `count` floats, row after row. Fewer or more than 256 values, a value that is not
    // finite, or thresholds off the uniform grid fail with 0xa67072e8; thresholds that do not
    // rise fail with 0xbd82a6b5.
    RocTable(const float* rows, std::size_t count);

    // Distances at or below the first threshold, and NaN, take the first row; at or above the
    // last threshold the last row; between rows the interpolation of the two.
    Values lookup(float distance) const;
    // far, 1 - tar and 1 - score column, each clamped to [0, 1] (NaN gives 0).
    Figures figures(float distance) const;

    float threshold_min = 0;
    float threshold_max = 0;
    float step = 0;
    float inverse_step = 0;
    std::vector<Point> roc;
};

}  // namespace qel::modules
