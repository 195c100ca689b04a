#pragma once
// A recognition method's ROC table: points at equally spaced distance thresholds with the
// false-accept rate (FAR), the true-accept rate (TAR) and the score column (1 - score), with the
// slopes towards the next point. Distances become match results by a constant-time lookup;
// FAR, TAR and score column look up thresholds by a scan. The score column may come from the
// table, from FAR on a logarithmic scale (fit score) or from a formula over far, tar and
// distance. Built once, then only read, by any number of threads at once (lookups read only the
// points; the formula is evaluated while the table is built); copies are independent.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace murn::vultex {
class ConfigWithOverrides;
}

namespace murn::vultex::util {

struct ROCPoint {
    float threshold = 0, far = 0, tar = 0, score_column = 0;
    float d_far = 0, d_tar = 0, d_score_column = 0;
    float inv_d_far = 0, inv_d_tar = 0, inv_d_score_column = 0;
};

// Four values of a match: distance, FAR, FRR and score.
struct MatchResult {
    double distance, far, frr, score;
};

class ROCCurve {
public:
    ROCCurve();
    ROCCurve(const ROCCurve& other);
    ROCCurve(ROCCurve&& other) noexcept;
    ROCCurve& operator=(const ROCCurve& other);
    ROCCurve& operator=(ROCCurve&& other) noexcept;
    ~ROCCurve();

    // Four numbers per point (threshold, FAR, TAR, score column); fills the table and
    // finalises it. The flags and the formula are set before.
    void read(const std::vector<float>& elements);
    // Spacing check, score column, order check, slopes.
    void finalize();

    struct ByDistance {
        float far, tar, score_column;
    };
    // At or below the first threshold the first point, at or above the last the last point;
    // a distance that is not a number takes the first point's segment and yields NaN values.
    // Rounding past the last segment takes the last one.
    ByDistance getPointByDistanceThreshold(float distance) const;

    struct ByValue {
        float threshold, first, second;
    };
    // (threshold, score column, TAR)
    ByValue getPointByFAR(float far) const;
    // Argument TAR = 1 - FRR: (threshold, score column, FAR)
    ByValue getPointByFRR(float tar) const;
    // Argument score column = 1 - score: (threshold, TAR, FAR)
    ByValue getPointByScoreThreshold(float score_column) const;

    const std::vector<ROCPoint>& points() const { return roc; }

    std::string custom_score_function;
    bool fit_score = false;
    bool use_custom_score_formula = false;

private:
    struct Parser;
    enum Column { kFar, kTar, kScore };
    ROCPoint byColumn(Column column, float x) const;
    void applyScoreFormula();

    float min_threshold = 0, max_threshold = 0, step = 0, inverse_step = 0;
    std::vector<ROCPoint> roc;
    std::unique_ptr<Parser> fparser;
};

// Reads use_custom_score_formula, then fit_score (only without a formula), score_formula and
// the "roc" node (a missing key is an empty node; an element that is not a finite number is
// refused with 0x6e0f3b52), then fills and finalises the table.
void readROCCurve(ROCCurve& curve, const ConfigWithOverrides& config);

// Clamped to [0, 1] in double precision; NaN gives 0.
double clampRate(double value);

// The score column of a false-accept rate when the score is fitted to it: log10 of the rate on a
// scale where 1e-8 is 0 and 1 is 1, so that a score (1 - column) of 0.5 means a rate of 1e-4 and
// 0.8 about 4e-7; rates below 1e-9 count as 1e-9, and a rate of exactly 0 gives 0. The processing
// blocks' ROC rows carry the same column, so one score means one risk on both interfaces.
double fitScoreColumn(double far);

// Verification and the query by distance: d, FAR, 1 - TAR, 1 - score column, all clamped.
MatchResult matchResultOfDistance(const ROCCurve& roc, float distance);
// The three queries require 0 <= x <= 1 (NaN fails the first test).
MatchResult rocPointByFAR(const ROCCurve& roc, double far);
MatchResult rocPointByFRR(const ROCCurve& roc, double frr);
MatchResult rocPointByScoreThreshold(const ROCCurve& roc, double score);

}  // namespace murn::vultex::util
