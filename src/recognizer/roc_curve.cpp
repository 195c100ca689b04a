/*
 * Keeps FAR, TAR and score column as straight segments over equally spaced distances and answers
 * queries in both directions. read fills the points and calls finalize, which checks the spacing,
 * may replace the score column and then derives the slopes. A distance finds its segment by
 * arithmetic, while the other three queries share the scan in byColumn. The free functions at the
 * end turn the curve's TAR and score column into FRR and score and clamp the looked-up rates.
 */
#include "recognizer/roc_curve.h"

#include <fparser.hh>

#include <algorithm>
#include <cmath>

#include "utils/rassert/error.h"

namespace murn::vultex::util {

// Defined here so that the header needs no fparser include. The constructors, moves and destructor
// are in this file because unique_ptr needs the complete type there.
struct ROCCurve::Parser {
    FunctionParser parser;
};

ROCCurve::ROCCurve() : fparser(std::make_unique<Parser>()) {}

ROCCurve::ROCCurve(const ROCCurve& other)
    : custom_score_function(other.custom_score_function),
      fit_score(other.fit_score),
      use_custom_score_formula(other.use_custom_score_formula),
      min_threshold(other.min_threshold),
      max_threshold(other.max_threshold),
      step(other.step),
      inverse_step(other.inverse_step),
      roc(other.roc),
      fparser(std::make_unique<Parser>(*other.fparser)) {
    // The parser's copy shares its data under a plain reference count; a copy of its own keeps
    // the two tables apart.
    fparser->parser.ForceDeepCopy();
}

// Moving takes the points and the parser along, so the source can afterwards be assigned to or
// destroyed but not copied.
ROCCurve::ROCCurve(ROCCurve&&) noexcept = default;
ROCCurve& ROCCurve::operator=(ROCCurve&&) noexcept = default;

ROCCurve& ROCCurve::operator=(const ROCCurve& other) {
    // The copy is finished before anything is moved in, so an exception while copying leaves this
    // curve as it was.
    if (this != &other) *this = ROCCurve(other);
    return *this;
}

ROCCurve::~ROCCurve() = default;

void ROCCurve::read(const std::vector<float>& elements) {
    const std::size_t size = elements.size();
    if (!(size > 0)) qel::utils::rassert::failAssertion("node.size() > 0", 0x3e4d4fe3);
    if (!(size % 4 == 0)) qel::utils::rassert::failAssertion("node.size() % 4 == 0", 0xbf684f22);
    roc.assign(size / 4, ROCPoint());
    for (std::size_t i = 0; i < roc.size(); ++i) {
        roc[i].threshold = elements[4 * i];
        roc[i].far = elements[4 * i + 1];
        roc[i].tar = elements[4 * i + 2];
        roc[i].score_column = elements[4 * i + 3];
    }
    min_threshold = roc.front().threshold;
    max_threshold = roc.back().threshold;
    // A single point gives 0 / 0 here, and the resulting NaN step fails the spacing check in
    // finalize, so a table needs at least two points.
    step = (max_threshold - min_threshold) / static_cast<float>(roc.size() - 1);
    inverse_step = 1.0f / step;
    finalize();
}

void ROCCurve::finalize() {
    for (std::size_t i = 0; i < roc.size(); ++i) {
        // The distance lookup computes an index from the step, so each threshold must sit where
        // its index predicts. The tolerance is 1e-5 up to a magnitude of 1 and grows with the
        // threshold: 2e-3 at 200. The negated comparison also refuses NaN.
        const float d = std::fabs(roc[i].threshold - std::fmaf(static_cast<float>(i), step, min_threshold));
        const double bound = std::max(std::fabs(static_cast<double>(roc[i].threshold)), 1.0) * 1e-5;
        if (!(bound > d)) qel::utils::rassert::failWithText("check if conf/vultex directory is updated", 0x5100ffa9);
    }
    // The score column must be final before the slopes below are taken from it. With neither flag
    // set, the column read from the table stays.
    if (use_custom_score_formula) {
        applyScoreFormula();
    } else if (fit_score) {
        for (ROCPoint& p : roc) p.score_column = static_cast<float>(fitScoreColumn(p.far));
    }
    for (std::size_t i = 0; i + 1 < roc.size(); ++i) {
        // Strictly rising thresholds keep dt above zero for the divisions that follow; NaN is
        // refused as well.
        if (!(roc[i + 1].threshold > roc[i].threshold)) {
            qel::utils::rassert::failAssertion("roc[i + 1].threshold > roc[i].threshold", 0x7b08304a);
        }
        ROCPoint& p = roc[i];
        const ROCPoint& n = roc[i + 1];
        const float dt = n.threshold - p.threshold;
        p.d_far = (n.far - p.far) / dt;
        p.d_tar = (n.tar - p.tar) / dt;
        p.d_score_column = (n.score_column - p.score_column) / dt;
        // A flat segment gets an infinite inverse. In a column that never falls, byColumn does not
        // use it: a value equal to the flat stretch is met first by the front check or by the
        // segment before.
        p.inv_d_far = 1.0f / p.d_far;
        p.inv_d_tar = 1.0f / p.d_tar;
        p.inv_d_score_column = 1.0f / p.d_score_column;
    }
    // The last point has no successor, so its slopes are set to zero.
    ROCPoint& last = roc.back();
    last.d_far = last.d_tar = last.d_score_column = 0;
    last.inv_d_far = last.inv_d_tar = last.inv_d_score_column = 0;
}

void ROCCurve::applyScoreFormula() {
    QEL_ASSERT(custom_score_function.length() > 1, 0xf40c8364);
    // Parse returns -1 on success and otherwise the position of the error. The variable order in
    // this string must match the vars array below.
    if (!(fparser->parser.Parse(custom_score_function, "far,tar,distance") < 0)) {
        qel::utils::rassert::failAssertion("fparser.Parse(custom_score_function, \"far,tar,distance\") < 0",
                                           0x051d9475);
    }
    for (ROCPoint& p : roc) {
        const double vars[3] = {p.far, p.tar, p.threshold};
        double v = fparser->parser.Eval(vars);
        // The formula yields a score, while the table stores its complement: 0.8 is stored as 0.2,
        // and 1.7 is clamped to 1 and stored as 0.
        v = std::isnan(v) ? 1.0 : std::min(std::max(v, 0.0), 1.0);
        p.score_column = static_cast<float>(1.0 - v);
    }
}

ROCCurve::ByDistance ROCCurve::getPointByDistanceThreshold(float x) const {
    if (x <= min_threshold) return {roc.front().far, roc.front().tar, roc.front().score_column};
    if (x >= max_threshold) return {roc.back().far, roc.back().tar, roc.back().score_column};
    int i = 0;
    // Converting NaN to int is undefined, so it skips the computation and keeps segment 0. For
    // thresholds 0, 0.5 and 1, a distance of 0.7 gives 0.7 * 2 = 1.4, hence segment 1 with dx =
    // 0.2.
    if (!std::isnan(x)) {
        // Within (min, max) the product lies in [0, n - 1] up to rounding, so the conversion is defined.
        i = static_cast<int>((x - min_threshold) * inverse_step);
        QEL_ASSERT(i >= 0, 0x66694a8b);
        i = std::min(i, static_cast<int>(roc.size()) - 2);
    }
    const ROCPoint& p = roc[static_cast<std::size_t>(i)];
    const float dx = x - p.threshold;
    return {std::fmaf(p.d_far, dx, p.far), std::fmaf(p.d_tar, dx, p.tar),
            std::fmaf(p.d_score_column, dx, p.score_column)};
}

ROCPoint ROCCurve::byColumn(Column column, float x) const {
    auto value = [column](const ROCPoint& p) {
        return column == kFar ? p.far : column == kTar ? p.tar : p.score_column;
    };
    // Values beyond the ends get the end point itself, with no extrapolation.
    if (x <= value(roc.front())) return roc.front();
    if (x >= value(roc.back())) return roc.back();
    for (std::size_t i = 0; i + 1 < roc.size(); ++i) {
        const ROCPoint& p = roc[i];
        if (value(p) <= x && x <= value(roc[i + 1])) {
            const float inverse = column == kFar ? p.inv_d_far : column == kTar ? p.inv_d_tar : p.inv_d_score_column;
            // The inverse slope turns the value's offset into a distance offset, which then moves
            // the other columns too. With FAR 0.1 at distance 0.5 and 0.3 at 1.0, asking for 0.2
            // gives 0.1 * 2.5 = 0.25 and so a threshold of 0.75.
            const float dt = (x - value(p)) * inverse;
            ROCPoint r = p;
            r.threshold = p.threshold + dt;
            r.far = p.far + p.d_far * dt;
            r.tar = p.tar + p.d_tar * dt;
            r.score_column = p.score_column + p.d_score_column * dt;
            return r;
        }
    }
    // With a table free of NaN, some segment spans any number between the end values, so just a
    // NaN argument arrives here.
    QEL_ERROR(0xbda29e1d, "");
}

ROCCurve::ByValue ROCCurve::getPointByFAR(float far) const {
    const ROCPoint p = byColumn(kFar, far);
    return {p.threshold, p.score_column, p.tar};
}

ROCCurve::ByValue ROCCurve::getPointByFRR(float tar) const {
    const ROCPoint p = byColumn(kTar, tar);
    return {p.threshold, p.score_column, p.far};
}

ROCCurve::ByValue ROCCurve::getPointByScoreThreshold(float score_column) const {
    const ROCPoint p = byColumn(kScore, score_column);
    return {p.threshold, p.tar, p.far};
}

// NaN needs its own test, since std::max and std::min in this argument order would pass it
// through.
double clampRate(double value) { return std::isnan(value) ? 0.0 : std::min(std::max(value, 0.0), 1.0); }

double fitScoreColumn(double far) {
    if (far == 0.0) return 0.0;
    if (far == 1.0) return 1.0;
    // Rates below 1e-8 give a negative column, down to -0.125 at 1e-9; the resulting score above 1
    // is cut to 1 by clampRate.
    return (std::log10(std::max(far, 1e-9)) + 8) / 8;
}

MatchResult matchResultOfDistance(const ROCCurve& roc, float distance) {
    const auto p = roc.getPointByDistanceThreshold(distance);
    return {distance, clampRate(p.far), clampRate(1.0f - p.tar), clampRate(1.0f - p.score_column)};
}

MatchResult rocPointByFAR(const ROCCurve& roc, double desired_far) {
    QEL_ASSERT(desired_far >= 0, 0x1eec854f);
    QEL_ASSERT(desired_far <= 1.0, 0xb1fe42d2);
    const auto p = roc.getPointByFAR(static_cast<float>(desired_far));
    // The requested FAR is returned as asked, even when the curve answered with an end point. Here
    // first is the score column and second the TAR.
    return {p.threshold, desired_far, clampRate(1.0f - p.second), clampRate(1.0f - p.first)};
}

MatchResult rocPointByFRR(const ROCCurve& roc, double desired_frr) {
    QEL_ASSERT(desired_frr >= 0, 0x9cbc883e);
    QEL_ASSERT(desired_frr <= 1.0, 0xa2da4e5c);
    const auto p = roc.getPointByFRR(static_cast<float>(1.0 - desired_frr));
    return {p.threshold, clampRate(p.second), desired_frr, clampRate(1.0f - p.first)};
}

MatchResult rocPointByScoreThreshold(const ROCCurve& roc, double score_threshold) {
    QEL_ASSERT(score_threshold >= 0, 0xa5df8880);
    QEL_ASSERT(score_threshold <= 1.0, 0x07c74ee2);
    const auto p = roc.getPointByScoreThreshold(static_cast<float>(1.0 - score_threshold));
    return {p.threshold, clampRate(p.second), clampRate(1.0f - p.first), score_threshold};
}

}  // namespace murn::vultex::util
