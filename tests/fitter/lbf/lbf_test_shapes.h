/*
 * Gives the LBF tests a shared 68-point face and a point-by-point comparison within a tolerance.
 */
#pragma once
// Shapes of the LBF tests.
#include <gtest/gtest.h>

#include <vector>

#include <opencv2/core/types.hpp>

#include "support/lbf_model_writer.h"

namespace lbf_test {

using vultex_test::lbf::face68;

inline void expectPoints(const std::vector<cv::Point2f>& actual, const std::vector<cv::Point2f>& expected, float tolerance) {
    // A failed ASSERT returns from this helper only, before the loop could index past the shorter
    // list.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i].x, expected[i].x, tolerance) << "point " << i;
        EXPECT_NEAR(actual[i].y, expected[i].y, tolerance) << "point " << i;
    }
}

}  // namespace lbf_test
