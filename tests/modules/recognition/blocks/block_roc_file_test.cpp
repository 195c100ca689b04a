// The blocks' ROC rows as the generator writes them from measured distances: on the grid the
// blocks' table checks, the end rows given, the rows between measured and kept between them, the
// score column the object interface's fitted score of each row's false-accept rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "modules/recognition/roc_table.h"
#include "roc_table/roc_table.h"

namespace {

TEST(BlockRocFile, MeasuredRowsOnTheBlocksGrid) {
    // Genuine 1000, 3000, 6000; impostor 5000, 9000, 12000 and 27 past the last threshold.
    std::vector<double> impostors(27, 20000.0);
    impostors.insert(impostors.end(), {5000, 9000, 12000});
    const std::vector<double> table =
        qel::tools::roc_table::blockRocTable({1000, 3000, 6000}, impostors, 1.51268f, 15311.3f, 0.0174188, 0.999949);
    ASSERT_EQ(table.size(), 256u);
    const std::vector<float> rows(table.begin(), table.end());
    EXPECT_NO_THROW(qel::modules::RocTable(rows.data(), rows.size()));  // the grid the blocks check
    EXPECT_EQ(rows[0], 1.51268f);
    EXPECT_EQ(rows[2], 0.0174188f);
    EXPECT_EQ(std::vector<float>(rows.end() - 4, rows.end()), (std::vector<float>{15311.3f, 1, 1, 0.999949f}));
    for (int i = 0; i < 63; ++i) {
        const double threshold = table[4 * i], far = table[4 * i + 1], tar = table[4 * i + 2];
        const int genuine = (threshold >= 1000) + (threshold >= 3000) + (threshold >= 6000);
        const int impostor = (threshold >= 5000) + (threshold >= 9000) + (threshold >= 12000);
        EXPECT_DOUBLE_EQ(tar, std::max(genuine / 3.0, 0.0174188)) << i;
        if (impostor > 0) {
            EXPECT_DOUBLE_EQ(far, impostor / 30.0) << i;
        } else {  // below every impostor: the fitted tail, between the floor and 1 / n
            EXPECT_GE(far, 1e-9) << i;
            EXPECT_LE(far, 1 / 30.0) << i;
        }
        // 1e-4 scores 0.5 as on the object interface; the floor of 1e-9 keeps a rate above 0.
        EXPECT_DOUBLE_EQ(table[4 * i + 3], std::clamp((std::log10(far) + 8) / 8, 0.0, 0.999949)) << i;
    }
    for (std::size_t k = 4; k < table.size(); ++k) EXPECT_GE(table[k], table[k - 4]) << k;
}

}  // namespace
