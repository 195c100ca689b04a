/*
 * Checks how a ROC table turns a distance into three figures and which tables its constructor
 * refuses. Both tests start from the same generated grid of 64 rows of four floats, threshold
 * first. The first looks up distances on, between and beyond the thresholds; the second spoils one
 * property per copy and compares the error raised.
 */
#include "modules/recognition/roc_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "modules/recognition/roc_rows.h"
#include "support/engine_error.h"

namespace {

using qel::modules::RocTable;
using vultex_test::EngineError;
using vultex_test::errorOf;
using vultex_test::table1000;

TEST(RocTable, FiguresOnTheGrid) {
    const std::vector<float> rows = table1000();
    const RocTable table(rows.data(), rows.size());
    struct Case {
        const char* name;
        float distance;
        double far, frr, score;
    };
    // Halfway between two thresholds each figure is the mean of both rows: far is (0.0153612 +
    // 0.02) / 2 = 0.0176806. frr and score are one minus the third and fourth columns.
    const float mid = (rows[4 * 40] + rows[4 * 41]) / 2.0f;
    const Case cases[] = {
        {"identical templates", 0.0f, 0.0, 1.0f - 0.0174188f, 1.0},
        {"NaN takes the first row", std::numeric_limits<float>::quiet_NaN(), 0.0, 1.0f - 0.0174188f, 1.0},
        {"last threshold", 15311.3f, 1.0, 0.0, 1.0f - 0.999949f},
        {"past the last threshold", 1e9f, 1.0, 0.0, 1.0f - 0.999949f},
        {"on row 40", rows[4 * 40], 0.0153612f, 1.0f - 0.996944f, 1.0f - 0.817886f},
        {"between rows 40 and 41", mid, (0.0153612 + 0.02) / 2, 1 - (0.996944 + 0.997) / 2,
         1 - (0.817886 + 0.83) / 2},
    };
    for (const Case& c : cases) {
        const RocTable::Figures f = table.figures(c.distance);
        EXPECT_NEAR(f.far, c.far, 1e-6) << c.name;
        EXPECT_NEAR(f.frr, c.frr, 1e-6) << c.name;
        EXPECT_NEAR(f.score, c.score, 1e-6) << c.name;
    }
    // Exact on purpose: the subtraction is done in float and then widened, a difference the 1e-6
    // tolerance above would hide.
    EXPECT_EQ(table.figures(0.0f).frr, static_cast<double>(1.0f - 0.0174188f));
}

TEST(RocTable, DamagedTablesAreRefused) {
    const std::string grid = "Assertion failed (check if conf/vultex directory is updated), error code: 0xa67072e8.";
    std::vector<float> drifted = table1000();
    // Rows lie about 243 apart, so a shift of 1 keeps the thresholds rising and only the even
    // spacing is broken.
    drifted[4 * 10] += 1.0f;
    std::vector<float> flat = table1000();
    for (int i = 0; i < 64; ++i) flat[4 * i] = 5.0f;
    std::vector<float> infinite = table1000();
    // Column 2 is not a threshold, so the spacing stays intact and only the finiteness of the
    // values is at stake.
    infinite[4 * 7 + 2] = std::numeric_limits<float>::infinity();
    const std::vector<float> good = table1000();
    struct Case {
        const char* name;
        const float* rows;
        std::size_t count;
        EngineError expected;
    };
    const Case cases[] = {
        {"threshold off the grid", drifted.data(), 256, {0xa67072e8, grid}},
        {"thresholds that do not rise", flat.data(), 256,
         {0xbd82a6b5, "Assertion 'roc[i + 1].threshold > roc[i].threshold' failed, error code: 0xbd82a6b5."}},
        {"a value that is not finite", infinite.data(), 256, {0xa67072e8, grid}},
        {"too few values", good.data(), 252, {0xa67072e8, grid}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf([&] { RocTable(c.rows, c.count); }), c.expected) << c.name;
    }
}

}  // namespace
