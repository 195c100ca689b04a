/*
 * Tests the fit of a similarity (scale, rotation and shift) to point pairs by M_estimator, which
 * can repeat the fit with new weights so that outliers lose influence. Points are sent through a
 * known matrix, sometimes with one of them displaced, and the estimate is compared with that
 * matrix or with a separate least-squares solution. The flags for good points and the refusal of
 * unusable point sets are checked as well.
 */
#include "tracker/robust_similarity.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/engine_error.h"

using namespace facetrackerscommon;

namespace {

// Applies the upper two rows only; the last row is taken to be (0, 0, 1), so there is no division.
std::vector<cv::Point2f> mapped(const std::vector<cv::Point2f>& points, const cv::Matx33f& m) {
    std::vector<cv::Point2f> out;
    for (const cv::Point2f& p : points)
        out.emplace_back(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2));
    return out;
}

void expectNear(const cv::Matx33f& actual, const cv::Matx33f& expected, float tolerance) {
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(actual.val[i], expected.val[i], tolerance) << "element " << i;
}

// Spread unevenly and not on one line. The tests displace points by index, so a change of order
// changes which point is the outlier.
const std::vector<cv::Point2f> kGrid{{10, 10}, {60, 12}, {15, 70}, {58, 66}, {35, 40}, {20, 45}, {50, 30}};

}  // namespace

TEST(RobustSimilarity, ExactSimilaritiesAreRecoveredInEveryPassCount) {
    const float angle = 0.3f, s = 1.2f;
    const cv::Matx33f truth(s * std::cos(angle), s * std::sin(angle), 5, -s * std::sin(angle), s * std::cos(angle), -7,
                            0, 0, 1);
    const cv::Matx33f translation(1, 0, 3.5f, 0, 1, -2, 0, 0, 1);
    for (int passes : {0, 1, 10}) {
        // Two pairs give four equations for the four unknowns a, b, tx and ty, the fewest that fix
        // a similarity.
        const std::vector<cv::Point2f> two(kGrid.begin(), kGrid.begin() + 2);
        expectNear(M_estimator(two, mapped(two, truth), passes), truth, 1e-3f);
        expectNear(M_estimator(kGrid, mapped(kGrid, translation), passes), translation, 1e-3f);
    }
}

TEST(RobustSimilarity, ZeroPassesGiveTheLeastSquaresFit) {
    std::vector<cv::Point2f> next = mapped(kGrid, cv::Matx33f(1, 0, 2, 0, 1, 3, 0, 0, 1));
    // One displaced point leaves errors that no similarity can remove, so the weighting of the
    // points affects the answer.
    next[4] += cv::Point2f(6, -4);
    // Least squares of the design rows (x, y, 1, 0) -> x', (y, -x, 0, 1) -> y'.
    cv::Mat A(2 * static_cast<int>(kGrid.size()), 4, CV_64F), y(A.rows, 1, CV_64F);
    // Each point fills two rows, one for x' = a x + b y + tx and one for y' = a y - b x + ty, so a
    // and b are shared between them.
    for (int i = 0; i < static_cast<int>(kGrid.size()); ++i) {
        cv::Mat(cv::Matx14d(kGrid[i].x, kGrid[i].y, 1, 0)).copyTo(A.row(2 * i));
        cv::Mat(cv::Matx14d(kGrid[i].y, -kGrid[i].x, 0, 1)).copyTo(A.row(2 * i + 1));
        y.at<double>(2 * i) = next[i].x, y.at<double>(2 * i + 1) = next[i].y;
    }
    cv::Mat p;
    cv::solve(A, y, p, cv::DECOMP_SVD);
    const float a = static_cast<float>(p.at<double>(0)), b = static_cast<float>(p.at<double>(1));
    const float tx = static_cast<float>(p.at<double>(2)), ty = static_cast<float>(p.at<double>(3));
    expectNear(M_estimator(kGrid, next, 0), cv::Matx33f(a, b, tx, -b, a, ty, 0, 0, 1), 1e-4f);
}

TEST(RobustSimilarity, ReweightingRejectsAnOutlierAndFlagsIt) {
    const cv::Matx33f truth(1.1f, 0.1f, 4, -0.1f, 1.1f, 1, 0, 0, 1);
    std::vector<cv::Point2f> next = mapped(kGrid, truth);
    // About 47 pixels off, enough to bend the unweighted fit that serves as the yardstick below.
    next[2] += cv::Point2f(40, 25);
    const cv::Matx33f plain = M_estimator(kGrid, next, 0);
    std::vector<bool> good;
    std::vector<cv::Point2f> predicted;
    const cv::Matx33f robust = M_estimator(kGrid, next, 10, &good, &predicted);
    EXPECT_LT(cv::norm(robust - truth), 0.1 * cv::norm(plain - truth));
    EXPECT_EQ(good, std::vector<bool>({true, true, false, true, true, true, true}));
    ASSERT_EQ(predicted.size(), kGrid.size());
    EXPECT_NEAR(predicted[0].x, mapped({kGrid[0]}, robust)[0].x, 1e-3);

    // The predicted points are an optional output, and leaving them out must not change the flags.
    std::vector<bool> onlyFlags;
    M_estimator(kGrid, next, 10, &onlyFlags);
    EXPECT_EQ(onlyFlags, good);
}

TEST(RobustSimilarity, SelectGoodPointsThresholdsAtTheMedianSpread) {
    std::vector<bool> good;
    // Of four errors the upper middle one counts as d: 3, not 2.
    selectGoodPoints({1, 2, 3, 100}, good);  // m = 1, d = 3: threshold 7
    EXPECT_EQ(good, std::vector<bool>({true, true, true, false}));
    selectGoodPoints({7, 1, 3, 7.0001f, 2}, good);  // d = 3: an error equal to the threshold is good
    EXPECT_EQ(good, std::vector<bool>({true, true, true, false, true}));
    EXPECT_EQ(vultex_test::errorOf([&] { selectGoodPoints({}, good); }),
              (vultex_test::EngineError{0, "Assertion '!errors.empty()' failed, error code: 0x00000000."}));
}

TEST(RobustSimilarity, WrongPointSetsAreRefused) {
    const std::vector<cv::Point2f> one{{1, 1}}, two{{1, 1}, {2, 2}}, three{{1, 1}, {2, 2}, {3, 3}};
    // Refused are sets with fewer than two points and sets of unequal length, whichever side is
    // longer.
    for (const auto& [prev, next] : std::vector<std::pair<std::vector<cv::Point2f>, std::vector<cv::Point2f>>>{
             {{}, {}}, {one, one}, {two, three}, {three, two}}) {
        try {
            M_estimator(prev, next, 10);
            // Reached only if nothing was thrown; FAIL returns from the test, so the catch below
            // does not swallow it.
            FAIL() << "no error for " << prev.size() << " and " << next.size() << " points";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "M_estimator got wrong points set");
        }
    }
}
