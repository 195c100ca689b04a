/*
 * Checks a flat array of row values, prepares it for linear interpolation, and turns distances
 * into rates and a score. The constructor derives the grid step and its inverse, and gives each
 * row but the last its slopes towards the next row. lookup uses the inverse step to jump straight
 * to a row, which works because the constructor refuses an uneven grid, and figures converts and
 * clamps what lookup returns.
 */
#include "modules/recognition/roc_table.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "utils/rassert/error.h"

namespace qel::modules {

namespace {

constexpr std::uint32_t kTableCode = 0xa67072e8;

[[noreturn]] void failTable() {
    utils::rassert::failWithText("check if conf/vultex directory is updated", kTableCode);
}

double clampUnit(float value) {
    // std::max(0.0, NaN) keeps 0.
    return std::min(1.0, std::max(0.0, static_cast<double>(value)));
}

}  // namespace

RocTable::RocTable(const float* rows, std::size_t count) {
    if (rows == nullptr || count != static_cast<std::size_t>(kValues)) {
        failTable();
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(rows[i])) {
            failTable();
        }
    }
    roc.resize(kRows);
    for (int i = 0; i < kRows; ++i) {
        const float* row = rows + 4 * i;
        roc[i] = Point{row[0], row[1], row[2], row[3], 0.0f, 0.0f, 0.0f};
    }
    threshold_min = roc.front().threshold;
    threshold_max = roc.back().threshold;
    step = (threshold_max - threshold_min) / static_cast<float>(kRows - 1);
    inverse_step = static_cast<float>(1.0 / static_cast<double>(step));

    for (int i = 0; i < kRows; ++i) {
        const float expected = std::fma(static_cast<float>(i), step, threshold_min);
        const double difference = std::fabs(roc[i].threshold - expected);
        // The tolerance is relative above 1 and absolute below it: a threshold of 200 must be off
        // by less than 0.002, one of 0.5 by less than 0.00001. The negated comparison also refuses
        // a NaN difference.
        if (!(difference < 1e-5 * std::max(static_cast<double>(std::fabs(roc[i].threshold)), 1.0))) {
            failTable();
        }
    }
    for (int i = 0; i + 1 < kRows; ++i) {
        // An evenly flat or falling grid passes the check above and is refused here, before span
        // is used as a divisor.
        QEL_ASSERT(roc[i + 1].threshold > roc[i].threshold, 0xbd82a6b5);
        const float span = roc[i + 1].threshold - roc[i].threshold;
        roc[i].far_slope = (roc[i + 1].far - roc[i].far) / span;
        roc[i].tar_slope = (roc[i + 1].tar - roc[i].tar) / span;
        roc[i].score_slope = (roc[i + 1].score_column - roc[i].score_column) / span;
    }
}

RocTable::Values RocTable::lookup(float distance) const {
    if (!(distance > threshold_min)) {
        const Point& first = roc.front();
        return {first.far, first.tar, first.score_column};
    }
    if (distance >= threshold_max) {
        const Point& last = roc.back();
        return {last.far, last.tar, last.score_column};
    }
    // With thresholds 0, 1, 2 and so on, a distance of 2.25 gives row 2 and d = 0.25; a far of 0.5
    // with slope -0.1 then becomes 0.475.
    const int i = static_cast<int>((distance - threshold_min) * inverse_step);
    QEL_ASSERT(i >= 0, 0x35426378);
    QEL_ASSERT(i + 1 < (int) roc.size(), 0x85bf054a);
    const Point& p = roc[i];
    const float d = distance - p.threshold;
    return {std::fma(d, p.far_slope, p.far), std::fma(d, p.tar_slope, p.tar),
            std::fma(d, p.score_slope, p.score_column)};
}

RocTable::Figures RocTable::figures(float distance) const {
    const Values v = lookup(distance);
    return {clampUnit(v.far), clampUnit(1.0f - v.tar), clampUnit(1.0f - v.score_column)};
}

}  // namespace qel::modules
