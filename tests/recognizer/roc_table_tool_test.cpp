// The ROC tables the configuration generator writes: their text reads back through the
// recognizers' reader, thresholds on its uniform grid, rates as measured.
#include <gtest/gtest.h>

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
        // Each point's rates: the shares of the pairs at or below its threshold.
        for (std::size_t k = 0; k < 64; ++k) {
            const double t = table[4 * k];
            std::size_t far = 0, tar = 0;
            for (double d : c.impostor) far += d <= t;
            for (double d : c.genuine) tar += d <= t;
            EXPECT_FLOAT_EQ(points[k].far, static_cast<float>(far) / c.impostor.size()) << k;
            EXPECT_FLOAT_EQ(points[k].tar, static_cast<float>(tar) / c.genuine.size()) << k;
        }
    }
}
