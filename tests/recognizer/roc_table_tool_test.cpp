// The ROC tables the configuration generator writes: their text reads back through the
// recognizers' reader, thresholds on its uniform grid, rates as measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <opencv2/core/persistence.hpp>

#include "config/config_with_overrides.h"
#include "recognizer/roc_curve.h"
#include "roc_table/roc_table.h"

namespace rt = qel::tools::roc_table;
using murn::vultex::util::ROCCurve;

namespace {

ROCCurve readBack(const std::string& roc_node) {
    cv::FileStorage storage("<?xml version=\"1.0\"?>\n<opencv_storage>\n<fit_score>1</fit_score>\n" + roc_node +
                                "\n</opencv_storage>\n",
                            cv::FileStorage::READ | cv::FileStorage::MEMORY);
    murn::vultex::ConfigWithOverrides config(&storage, 0, nullptr, nullptr);
    ROCCurve roc;
    murn::vultex::util::readROCCurve(roc, config);
    return roc;
}

}  // namespace

TEST(RocTableTool, TablesOfSmallAndLargeDistancesReadBackOnTheirGrid) {
    struct Case {
        std::vector<double> genuine, impostor;
        double step;
    } cases[] = {
        {{0.05, 0.1, 0.2}, {0.3, 0.5, 0.9198}, 0.0146},   // 0.9198 / 63 = 0.0146
        {{0.001, 0.002}, {0.003, 0.0063}, 0.0001},        // 0.0063 / 63 = 1e-4
        {{0.01, 0.2}, {0.25, 0.7}, 0.0112},               // 0.7 / 63 = 0.011111 -> 0.0112
        {{100, 900}, {2000, 4000}, 64},                   // 4000 / 63 = 63.49 -> 64
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        const std::vector<double> table = rt::rocTable(c.genuine, c.impostor, 64);
        ASSERT_EQ(table.size(), 256u);
        EXPECT_DOUBLE_EQ(table[4], c.step);
        const ROCCurve roc = readBack(rt::rocXmlNode(table));
        const auto& points = roc.points();
        ASSERT_EQ(points.size(), 64u);
        EXPECT_GE(points.back().threshold, static_cast<float>(c.impostor.back()));
        // Each point's rates: the shares of the pairs at or below its threshold; below every
        // impostor distance a rate between the floor 1e-9 and the share of the smallest.
        for (std::size_t k = 0; k < 64; ++k) {
            const double t = table[4 * k];
            std::size_t far = 0, tar = 0;
            for (double d : c.impostor) far += d <= t;
            for (double d : c.genuine) tar += d <= t;
            if (far > 0) {
                EXPECT_FLOAT_EQ(points[k].far, static_cast<float>(far) / c.impostor.size()) << k;
            } else {
                EXPECT_GE(points[k].far, 1e-9f) << k;
                EXPECT_LE(points[k].far, 1.0f / c.impostor.size()) << k;
            }
            EXPECT_FLOAT_EQ(points[k].tar, static_cast<float>(tar) / c.genuine.size()) << k;
        }
    }
}

// Below the smallest impostor distance the false-accept rate follows a line in log10 of the
// rate fitted to the lowest 300 impostor distances: here they lie exactly on log10(k / n) =
// `intercept` + `slope` x distance, so the table must carry that line downwards, within
// [1e-9, 1 / n], and 1e-9 at 0 (an identical template scores 1). The smallest impostor pair
// never scores better than its share.
TEST(RocTableTool, BelowEveryImpostorTheRateFollowsTheFittedTail) {
    const struct {
        double intercept, slope;
    } cases[] = {{-7, 20}, {-12, 40}};  // the second falls below the floor before distance 0
    for (const auto& c : cases) {
        SCOPED_TRACE(c.intercept);
        const std::size_t n = 10000;
        std::vector<double> impostor;
        for (std::size_t k = 1; k <= 300; ++k)
            impostor.push_back((std::log10(static_cast<double>(k) / n) - c.intercept) / c.slope);
        for (std::size_t k = impostor.size(); k < n; ++k) impostor.push_back(impostor[299] + 1e-4 * static_cast<double>(k));
        const std::vector<double> table = rt::rocTable({0.05, 0.1, 0.2}, impostor, 64);
        const double smallest = impostor.front();
        EXPECT_EQ(table[1], 1e-9);
        int tail_points = 0;
        for (std::size_t k = 1; k < 64; ++k) {
            const double t = table[4 * k], far = table[4 * k + 1];
            EXPECT_GE(far, table[4 * k - 3]) << k;  // never falls
            if (t >= smallest || table[4 * k + 4] >= smallest) continue;  // measured, or the last below
            EXPECT_NEAR(std::log10(far), std::clamp(c.intercept + c.slope * t, -9.0, std::log10(1.0 / n)), 1e-9) << k;
            ++tail_points;
        }
        EXPECT_GE(tail_points, 5);
        const ROCCurve roc = readBack(rt::rocXmlNode(table));
        EXPECT_EQ(roc.getPointByDistanceThreshold(0).score_column, -0.125f);  // FAR 1e-9: score 1
        const float column = roc.getPointByDistanceThreshold(static_cast<float>(smallest)).score_column;
        EXPECT_GE(column, (std::log10(1.0 / n) + 8) / 8 - 1e-6);
    }
}

// Impostor distances that all tie give no slope: the tail is the line from 1e-9 at 0 to their
// share; the table never writes a false-accept rate of 0.
TEST(RocTableTool, TiedImpostorDistancesGiveTheLineFromTheFloor) {
    const std::vector<double> table = rt::rocTable({0.1, 0.2}, std::vector<double>(10, 0.63), 64);  // step 0.01
    for (std::size_t k = 0; k < 63; ++k) {
        EXPECT_GT(table[4 * k + 1], 0) << k;
        EXPECT_NEAR(std::log10(table[4 * k + 1]), -9 + 9 * table[4 * k] / 0.63, 1e-9) << k;
    }
    EXPECT_EQ(table[4 * 63 + 1], 1);
}
