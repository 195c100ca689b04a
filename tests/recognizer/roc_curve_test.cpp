/*
 * Checks the ROC table that turns match distances into FAR, FRR and scores, from parsing through
 * to lookup. The tests write a table as YAML text, read it back through the configuration reader
 * and query the resulting curve by distance, FAR, FRR or score. Each point is four numbers in the
 * order threshold, FAR, TAR, score column, and the thresholds must rise in even steps. Refusals
 * are pinned by error code, lookups by exact values at the edges and by a double-precision
 * reference in between. One test searches for a distance whose segment index rounds up past the
 * last segment.
 */
#include <gtest/gtest.h>

#include <opencv2/core/persistence.hpp>

#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_with_overrides.h"
#include "recognizer/roc_curve.h"
#include "support/engine_error.h"

using murn::vultex::ConfigWithOverrides;
using namespace murn::vultex::util;
using vultex_test::errorOf;

namespace {

// A table from configuration text: "roc: [...]" and the score keys.
ROCCurve fromYaml(const std::string& body) {
    // With the MEMORY flag the first argument is the content itself, not a file name, and the
    // %YAML line tells OpenCV its format. The configuration is given a pointer to this local
    // storage, so the curve has to be filled before the function returns.
    cv::FileStorage storage("%YAML:1.0\n" + body + "\n", cv::FileStorage::READ | cv::FileStorage::MEMORY);
    ConfigWithOverrides config(&storage, 0, nullptr, nullptr);
    ROCCurve curve;
    readROCCurve(curve, config);
    return curve;
}

// Nine significant digits are enough for any float to come back from decimal text as the same
// float. The exact comparisons in the tests below depend on this; with the stream's default of six
// digits the table read back could differ from the one written.
std::string rocOf(const std::vector<float>& values) {
    std::ostringstream text;
    text.precision(9);
    text << "roc: [";
    for (std::size_t i = 0; i < values.size(); ++i) text << (i ? ", " : "") << values[i];
    text << "]";
    return text.str();
}

// Five points: thresholds 10..50, FAR 0..1, TAR rising, score column rising.
const std::vector<float> kTable = {10, 0,    0.2f, 0,    20, 1e-6f, 0.5f,  0.1f, 30, 1e-4f, 0.8f, 0.4f,
                                   40, 0.1f, 0.95f, 0.8f, 50, 1,     1,     1};

}  // namespace

TEST(ROCCurve, RefusalsAndQueryRanges) {
    const std::string table = rocOf(kTable);
    // Both helpers return a call that has not run yet, so that errorOf can run it and catch what
    // it raises. The text is captured by copy because the argument strings are gone by the time
    // the call is made.
    auto build = [](std::string yaml) { return [yaml] { fromYaml(yaml); }; };
    auto query = [table](std::function<void(const ROCCurve&)> q) {
        return [table, q] { q(fromYaml(table)); };
    };
    // The codes tell the refusals apart. Thresholds 0, 0.1, 0.2, 0.35 rise, but the last step is
    // 0.15 instead of 0.1, so they share the code of a single point, which has no step at all.
    // Equal and falling thresholds have another code. A FAR that is not a number is refused with
    // the code of a FAR below 0.
    struct Case {
        const char* what;
        std::function<void()> call;
        // 0 marks a call that must succeed: a TAR column falling 0.5, 0.2, 0.1 is accepted when
        // the table is read.
        std::uint32_t code;
    } cases[] = {
        {"no roc key", build("fit_score: 0"), 0x3e4d4fe3},
        {"empty roc", build("roc: []"), 0x3e4d4fe3},
        {"five numbers", build("roc: [1, 2, 3, 4, 5]"), 0xbf684f22},
        {"uneven thresholds", build(rocOf({0, 0, 0, 0, 0.1f, 0, 0, 0, 0.2f, 0, 0, 0, 0.35f, 0, 0, 0})), 0x5100ffa9},
        {"one point", build("roc: [1, 0, 0, 0]"), 0x5100ffa9},
        {"equal thresholds", build("roc: [1, 0, 0, 0, 1, 1, 1, 1]"), 0x7b08304a},
        {"falling thresholds", build("roc: [2, 0, 0, 0, 1, 1, 1, 1]"), 0x7b08304a},
        {"text entry", build("roc: [1, 0, 0, 0, 2, abc, 1, 1]"), 0x6e0f3b52},
        {"infinite entry", build("roc: [1, 0, 0, 0, 2, .inf, 1, 1]"), 0x6e0f3b52},
        {"entry beyond single precision", build("roc: [1, 0, 0, 0, 2, 1.0e300, 1, 1]"), 0x6e0f3b52},
        {"one-character formula", build("use_custom_score_formula: 1\nscore_formula: \"1\"\n" + table), 0xf40c8364},
        {"formula that does not parse", build("use_custom_score_formula: 1\nscore_formula: \"far+\"\n" + table),
         0x051d9475},
        {"FAR below 0", query([](const ROCCurve& r) { rocPointByFAR(r, -1e-7); }), 0x1eec854f},
        {"FAR above 1", query([](const ROCCurve& r) { rocPointByFAR(r, 1.0000001); }), 0xb1fe42d2},
        {"FAR not a number", query([](const ROCCurve& r) { rocPointByFAR(r, NAN); }), 0x1eec854f},
        {"FRR below 0", query([](const ROCCurve& r) { rocPointByFRR(r, -1e-7); }), 0x9cbc883e},
        {"FRR above 1", query([](const ROCCurve& r) { rocPointByFRR(r, 1.0000001); }), 0xa2da4e5c},
        {"score below 0", query([](const ROCCurve& r) { rocPointByScoreThreshold(r, -1e-7); }), 0xa5df8880},
        {"score above 1", query([](const ROCCurve& r) { rocPointByScoreThreshold(r, 1.0000001); }), 0x07c74ee2},
        {"column that falls", build("roc: [1, 0, 0.5, 0, 2, 0, 0.2, 0, 3, 0, 0.1, 0]"), 0},
        {"lookup of a value that is not a number",
         [] { fromYaml("roc: [1, 0, 0.5, 0, 2, 0, 0.2, 0, 3, 0, 0.6, 0]").getPointByFRR(NAN); }, 0xbda29e1d},
    };
    for (const Case& c : cases) {
        const auto e = errorOf(c.call);
        // For a case with code 0 this compares 0 with 0 and proves nothing; the check on `raised`
        // below is what tests it. For the others a call that raises no error fails here.
        EXPECT_EQ(c.code ? e.code : 0u, c.code) << c.what << ": " << e.message;
        if (!c.code) {
            EXPECT_FALSE(e.raised) << c.what;
        }
    }
    // The code alone does not cover the wording, so the full message is pinned once, on the
    // one-point table.
    EXPECT_EQ(errorOf(build("roc: [1, 0, 0, 0]")).message,
              "Assertion failed (check if conf/vultex directory is updated), error code: 0x5100ffa9.");
}

TEST(ROCCurve, EdgesScoresAndNotANumber) {
    const ROCCurve roc = fromYaml(rocOf(kTable));
    // Distances outside 10..50 take the nearest end point and are not extrapolated: -5 gives the
    // TAR 0.2 of the first point, 1e9 the score column 1 of the last.
    const auto first = roc.getPointByDistanceThreshold(10.0f);
    const auto below = roc.getPointByDistanceThreshold(-5.0f);
    const auto last = roc.getPointByDistanceThreshold(50.0f);
    const auto above = roc.getPointByDistanceThreshold(1e9f);
    EXPECT_EQ(first.tar, 0.2f);
    EXPECT_EQ(below.tar, 0.2f);
    EXPECT_EQ(last.far, 1.0f);
    EXPECT_EQ(above.score_column, 1.0f);

    // A distance that is not a number: FAR, FRR and score 0 after clamping.
    const MatchResult nan = matchResultOfDistance(roc, NAN);
    // The distance is passed through unchanged, and since NaN is unequal to itself an equality
    // check could not confirm it.
    EXPECT_TRUE(std::isnan(nan.distance));
    EXPECT_EQ(nan.far, 0.0);
    EXPECT_EQ(nan.frr, 0.0);
    EXPECT_EQ(nan.score, 0.0);

    // The queries by value return their argument exactly.
    EXPECT_EQ(rocPointByFAR(roc, 0.05).far, 0.05);
    // The comparisons are exact in double. The float nearest to 0.3 widens to about 0.30000001, so
    // a result that had gone through the single-precision table would fail.
    EXPECT_EQ(rocPointByScoreThreshold(roc, 0.3).score, 0.3);
    EXPECT_EQ(rocPointByFRR(roc, 0.1).frr, 0.1);

    // Fit score from FAR: 0 -> 1, 1e-6 -> 0.75, 1e-4 -> 0.5, 1 -> 0; FAR 1e-10 clamps to 1.
    const ROCCurve fit = fromYaml("fit_score: 1\n" + rocOf({1, 0, 0, 9, 2, 1e-6f, 0, 9, 3, 1e-4f, 0, 9, 4, 1, 0, 9,
                                                            5, 1.5f, 0, 9}));
    // The score column of 9 in both tables lies outside 0..1; the scores expected below can come
    // only from the FAR, so fit_score must replace the column that was read.
    const ROCCurve tiny = fromYaml("fit_score: 1\n" + rocOf({1, 1e-10f, 0, 9, 2, 1, 0, 9}));
    // The expected scores follow -log10(FAR) / 8, limited to 0..1: 1e-6 gives 6 / 8 = 0.75, and
    // 1e-10 would give 1.25 and is cut to 1. The middle values need a tolerance because 1e-6 and
    // 1e-4 are rounded to float in the table.
    EXPECT_EQ(matchResultOfDistance(fit, 1).score, 1.0);
    EXPECT_NEAR(matchResultOfDistance(fit, 2).score, 0.75, 1e-7);
    EXPECT_NEAR(matchResultOfDistance(fit, 3).score, 0.5, 1e-7);
    EXPECT_EQ(matchResultOfDistance(fit, 4).score, 0.0);
    EXPECT_EQ(matchResultOfDistance(tiny, 1).score, 1.0);
    // A formula wins over fit_score: score = 1 - far makes the column equal FAR.
    const ROCCurve formula =
        fromYaml("use_custom_score_formula: 1\nfit_score: 1\nscore_formula: \"1 - far\"\n" + rocOf(kTable));
    // The column holds 1 - score, so the formula 1 - far leaves FAR itself. At the second point
    // that is 1e-6, where the column as read was 0.1 and fit_score would have given 0.25, so each
    // of the three sources would show.
    for (const ROCPoint& p : formula.points()) EXPECT_FLOAT_EQ(p.score_column, p.far);

    // Copies and assignments hold the same table.
    ROCCurve assigned;
    // The copy is taken before `assigned` receives the other table. If copies shared their points,
    // the later assignment would change `copied` too and the first comparison below would fail.
    assigned = formula;
    const ROCCurve copied(assigned);
    assigned = fit;
    EXPECT_EQ(copied.getPointByDistanceThreshold(25).score_column, formula.getPointByDistanceThreshold(25).score_column);
    EXPECT_EQ(assigned.getPointByDistanceThreshold(2).score_column, fit.getPointByDistanceThreshold(2).score_column);
}

TEST(ROCCurve, DistanceJustBelowTheLastThresholdUsesTheLastSegment) {
    // Find a table and a distance below its last threshold whose segment index rounds to the
    // last point, the case that used to fail.
    bool found = false;
    for (int n = 3; n < 200 && !found; ++n) {
        // The odd 0.013 makes steps that binary fractions cannot hold exactly, for example 0.213 /
        // 2 = 0.1065 for three points, so that products with the inverse step get rounded.
        const float max = 0.1f * static_cast<float>(n - 1) + 0.013f;
        const float step = max / static_cast<float>(n - 1);
        std::vector<float> values;
        for (int i = 0; i < n; ++i) {
            // The last threshold is `max` itself, since (n - 1) * step may round to a neighbouring
            // float and the search below starts right under `max`.
            const float t = i == n - 1 ? max : static_cast<float>(i) * step;
            values.insert(values.end(), {t, static_cast<float>(i) / static_cast<float>(n - 1), 0.5f, 0.5f});
        }
        const ROCCurve roc = fromYaml(rocOf(values));
        const float inverse = 1.0f / step;
        // Walks down one representable float at a time, within a tiny part of one step below
        // `max`, because a product that rounds up to a whole index can occur only this close to
        // it.
        for (float x = std::nextafter(max, 0.0f); x > max - 4 * step / 1e5f; x = std::nextafter(x, 0.0f)) {
            // Thresholds start at 0, so x * inverse is the segment index. With n = 3 the indices 0
            // and 1 have a point to their right; index 2 is the last point and has none, and that
            // is the case wanted here.
            if (static_cast<int>(x * inverse) + 1 < n) continue;
            found = true;
            const auto p = roc.getPointByDistanceThreshold(x);
            // FAR runs linearly up to 1 at the last point, so this close below it the last segment
            // must give almost 1.
            EXPECT_NEAR(p.far, 1.0f, 1e-5f) << "n " << n << " x " << x;
            break;
        }
    }
    // Without this the test would pass without checking anything if no table and distance met the
    // condition.
    EXPECT_TRUE(found);
}

TEST(ROCCurve, LookupsFollowTheDoublePrecisionInterpolation) {
    // The fixed seed makes each run use the same table and the same distances.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int n = 64;
    std::vector<double> t(n), far(n), tar(n), col(n);
    double f = 0, a = 0.02, c = 0;
    for (int i = 0; i < n; ++i) {
        // These thresholds, up to 1.5 + 243 * 63 = 15310.5, are exact in float, so writing the
        // table cannot disturb the even grid the reader demands.
        t[i] = 1.5 + 243.0 * i;
        f = std::min(1.0, f + unit(rng) * 0.03);
        a = std::min(1.0, a + unit(rng) * 0.03);
        c += 0.001 + unit(rng) * 0.014;  // rises strictly, below 1
        far[i] = f, tar[i] = a, col[i] = c;
    }
    std::vector<float> values;
    for (int i = 0; i < n; ++i) {
        values.insert(values.end(), {static_cast<float>(t[i]), static_cast<float>(far[i]), static_cast<float>(tar[i]),
                                     static_cast<float>(col[i])});
        // The reference takes over the rounded floats, so that it interpolates the same numbers as
        // the curve and a difference comes from the lookup alone.
        t[i] = values[4 * i], far[i] = values[4 * i + 1], tar[i] = values[4 * i + 2], col[i] = values[4 * i + 3];
    }
    const ROCCurve roc = fromYaml(rocOf(values));
    // The error allowed is relative to the expected value or, if larger, to the value at the
    // segment's right end. Near a FAR of 0 a purely relative limit would be too strict, as
    // rounding there scales with the end points.
    auto near = [](double actual, double expected, double scale) {
        return std::fabs(actual - expected) <= 1e-5 * std::max(std::fabs(expected), scale);
    };
    for (int k = 0; k < 2000; ++k) {
        const double x = t[0] + unit(rng) * (t[n - 1] - t[0]);
        int i = 0;
        while (i + 2 < n && t[i + 1] <= static_cast<float>(x)) ++i;
        // The weight uses x rounded to float because that is the distance the lookup receives.
        const double w = (static_cast<float>(x) - t[i]) / (t[i + 1] - t[i]);
        const auto p = roc.getPointByDistanceThreshold(static_cast<float>(x));
        EXPECT_TRUE(near(p.far, far[i] + w * (far[i + 1] - far[i]), far[i + 1])) << x;
        EXPECT_TRUE(near(p.tar, tar[i] + w * (tar[i + 1] - tar[i]), tar[i + 1])) << x;
        EXPECT_TRUE(near(p.score_column, col[i] + w * (col[i + 1] - col[i]), col[i + 1])) << x;
        // Back from the score column to the threshold.
        const double target = col[i] + w * (col[i + 1] - col[i]);
        // The way back is unique only because the column rises strictly. It gains at least 0.001
        // per 243 of distance, so a float error of 3e-8 near 1 moves the threshold by about 0.007,
        // well inside the 0.15 allowed at the top of the table.
        const auto back = roc.getPointByScoreThreshold(static_cast<float>(target));
        EXPECT_TRUE(near(back.threshold, static_cast<float>(x), t[i + 1])) << x << " " << back.threshold;
    }
}
