// The ROC tables the configuration generator writes: their text reads back through the
// recognizers' reader, thresholds on its uniform grid, rates as measured.
#include <gtest/gtest.h>

#include <algorithm>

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
        // Each point's rates: the shares of the pairs at or below its threshold (the false-accept
        // rate at least 3 / n, here 1 for n < 4).
        for (std::size_t k = 0; k < 64; ++k) {
            const double t = table[4 * k];
            std::size_t far = 0, tar = 0;
            for (double d : c.impostor) far += d <= t;
            for (double d : c.genuine) tar += d <= t;
            EXPECT_FLOAT_EQ(points[k].far, std::max(static_cast<float>(far), 3.0f) / std::max<float>(c.impostor.size(), 3)) << k;
            EXPECT_FLOAT_EQ(points[k].tar, static_cast<float>(tar) / c.genuine.size()) << k;
        }
    }
}

// Where none of the n impostor pairs lies at or below a threshold, the false-accept rate (and
// the score column) is the one-sided 95 % upper bound 3 / n, never 0; above it, the share.
TEST(RocTableTool, NeverWritesAFalseAcceptRateOfZero) {
    const struct {
        std::size_t impostors;
        double below_all;  // the rate below every impostor distance
    } cases[] = {{10, 0.3}, {100, 0.03}, {1000, 0.003}, {2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.impostors);
        // Impostor distances 1, 1.01, ...; genuine ones below them all.
        std::vector<double> impostor;
        for (std::size_t k = 0; k < c.impostors; ++k) impostor.push_back(1 + 0.01 * static_cast<double>(k));
        const std::vector<double> table = rt::rocTable({0.1, 0.5}, impostor, 64);
        const ROCCurve roc = readBack(rt::rocXmlNode(table));
        for (std::size_t k = 0; k < 64; ++k) {
            const double t = table[4 * k];
            const double share = static_cast<double>(std::count_if(impostor.begin(), impostor.end(), [t](double d) { return d <= t; })) /
                                 static_cast<double>(impostor.size());
            EXPECT_GT(table[4 * k + 1], 0) << k;
            EXPECT_EQ(table[4 * k + 1], std::max(share, c.below_all)) << k;
            EXPECT_EQ(table[4 * k + 3], table[4 * k + 1]) << k;
            EXPECT_GT(roc.getPointByDistanceThreshold(static_cast<float>(t)).score_column, 0.0f) << k;  // score below 1
        }
        EXPECT_EQ(table[1], c.below_all);
    }
}
