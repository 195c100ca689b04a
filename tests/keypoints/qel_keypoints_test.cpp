/*
 * Checks the set of face key points: its builders for each detector layout, the lookup from a
 * feature to a point, and the assertions that guard both. The set keeps a list of points and a
 * table from feature to index, and each side refers to the other, so many tests look at whether
 * the two still agree. Synthetic points carry their own index in their coordinates, which makes a
 * wrong lookup visible at once. Failures are compared by code and full text, so rewording an
 * assertion in the engine breaks these tests.
 */
#include "keypoints/qel_keypoints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "support/engine_error.h"

using qel::fitter::QelKeyPoints;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Point i is (i, 1000 + i), so a coordinate tells which index was returned, and swapped axes would
// not go unnoticed.
template <typename P>
std::vector<P> numbered(std::size_t count) {
    std::vector<P> points;
    for (std::size_t i = 0; i < count; ++i) points.emplace_back(P(i, 1000 + i));
    return points;
}

// The depth is -0.5 * i, different for each point as well: point 4 is (4, 1004, -2).
std::vector<cv::Point3f> numbered3d(std::size_t count) {
    std::vector<cv::Point3f> points;
    for (std::size_t i = 0; i < count; ++i) points.emplace_back(i, 1000 + i, -0.5f * i);
    return points;
}

TEST(QelKeyPoints, DefaultSetIsEmptyAndValid) {
    const QelKeyPoints set;
    EXPECT_TRUE(set.empty());
    // The source -2 means not set yet. An empty set passes check() with it, while a set with
    // points does not, as the "unset source" case further down shows.
    EXPECT_EQ(set.points_source, -2);
    // check() reports by raising, so reaching the next line is the expectation.
    set.check();
    EXPECT_FALSE(set.isAvailable(QelKeyPoints::FF_LEFT_EYE));
    // A known feature without a point is an error for getPoint but a plain false for isAvailable,
    // so callers ask first.
    EXPECT_EQ(errorOf([&] { set.getPoint(QelKeyPoints::FF_LEFT_EYE); }),
              (EngineError{0xf8e44365, "Assertion 'index >= 0' failed, error code: 0xf8e44365."}));
}

TEST(QelKeyPoints, EachLayoutAnswersFeatureQueriesByItsTable) {
    // feature -> point index, for the features each layout gives out.
    using Layout = std::map<int, int>;
    const Layout esr{{0, 8}, {1, 10}, {2, 22}, {3, 23}, {4, 34}, {5, 25}, {6, 11},
                     {7, 9}, {8, 18}, {9, 19}, {10, 16}, {11, 17}, {12, 20}, {13, 21}};
    const Layout lbf29{{0, 11}, {1, 14}, {2, 23}, {3, 25}, {4, 26}, {5, 24}, {6, 17},
                       {7, 20}, {8, 8},  {9, 10}, {10, 29}, {11, 30}, {12, 7}, {13, 9}};
    // Features 10 and 11 lie at 68 and 69, past the first 68 points, which is why this layout is
    // built from 70 points here.
    const Layout lbf68{{0, 36}, {1, 39}, {2, 48}, {3, 54}, {4, 57}, {5, 51}, {6, 42},
                       {7, 45}, {8, 31}, {9, 35}, {10, 68}, {11, 69}, {12, 30}, {13, 33}};
    // Features 4 and 5 are absent although 16 to 19 are present, so a layout's features need not
    // form one unbroken range.
    const Layout fda{{0, 6},  {1, 8},   {2, 17},  {3, 19},  {6, 9},   {7, 11},  {8, 13},  {9, 15},
                     {10, 7}, {11, 10}, {12, 14}, {16, 12}, {17, 16}, {18, 20}, {19, 18}};
    const Layout mesh{{0, 33},   {1, 133},  {2, 78}, {3, 308}, {4, 16},  {5, 0},    {6, 362},  {7, 263}, {8, 218},
                      {9, 294},  {10, 468}, {11, 469}, {12, 1}, {13, 2}, {16, 93}, {17, 361}, {18, 152}};
    // Of the 40 points only two answer a feature: the first of each half of 20.
    const Layout iris{{10, 0}, {11, 20}};
    const struct {
        const char* name;
        std::function<QelKeyPoints()> make;
        int source;
        Layout features;
    } layouts[] = {
        {"esr", [] { return QelKeyPoints::fromEsrPoints(numbered<cv::Point2d>(47)); }, 0, esr},
        {"lbf29", [] { return QelKeyPoints::fromLbf29Points(numbered<cv::Point2d>(31)); }, 1, lbf29},
        {"lbf68", [] { return QelKeyPoints::fromLbf68Points(numbered<cv::Point2d>(70)); }, 2, lbf68},
        {"fda", [] { return QelKeyPoints::fromFdaPoints(numbered<cv::Point2f>(21), {}); }, 4, fda},
        {"mesh", [] { return QelKeyPoints::fromMeshPoints(numbered3d(470), {}); }, 5, mesh},
        {"iris", [] { return QelKeyPoints::fromIrisPoints(numbered<cv::Point2f>(40), {}); }, 6, iris},
    };
    for (const auto& layout : layouts) {
        const QelKeyPoints set = layout.make();
        EXPECT_EQ(set.points_source, layout.source) << layout.name;
        // No visibility scores were passed, so none of the three optional parts may be switched
        // on.
        EXPECT_FALSE(set.with_points_visibility || set.with_directions || set.with_face_visibility);
        // Goes through all feature numbers, not just those in the table, so a feature the layout
        // should not give is caught too.
        for (int feature = 0; feature < QelKeyPoints::FEATURES_COUNT; ++feature) {
            const auto it = layout.features.find(feature);
            // An assertion rather than an expectation, because getPoint below would raise for a
            // feature that is missing.
            ASSERT_EQ(set.isAvailable(feature), it != layout.features.end()) << layout.name << " " << feature;
            if (it != layout.features.end()) {
                // For example, "esr" maps feature 3 to index 23, so the point must be (23, 1023).
                EXPECT_EQ(set.getPoint(feature), cv::Point2d(it->second, 1000 + it->second)) << layout.name;
                // The link has to hold in the other direction as well: the point names the feature
                // that leads to it.
                EXPECT_EQ(set.points[it->second].feature, feature);
            }
        }
    }
}

TEST(QelKeyPoints, BuildersKeepInputsAndSkipMissingIndices) {
    const QelKeyPoints eyes = QelKeyPoints::fromEyes({10.5f, 20}, {30, 21});
    ASSERT_EQ(eyes.points.size(), 2u);
    // A pair of eyes has no source of its own and is filed under the ESR one, though its indices
    // are 0 and 1 and not those of that layout.
    EXPECT_EQ(eyes.points_source, QelKeyPoints::PS_ESR);
    EXPECT_EQ(eyes.points[0].feature, QelKeyPoints::FF_LEFT_EYE);
    // A score of -1 stands for none given; it is outside 0 to 1, so it must not be read as a
    // visibility.
    EXPECT_EQ(eyes.points[1].visibility_score, -1.f);
    EXPECT_EQ(eyes.getPoint(QelKeyPoints::FF_RIGHT_EYE), cv::Point2d(30, 21));

    // With only 68 points the indices 68 and 69 do not exist. The builder leaves those two eye
    // features unset instead of raising, and feature 13 at index 33 is unaffected.
    const QelKeyPoints lbf68 = QelKeyPoints::fromLbf68Points(numbered<cv::Point2d>(68));
    EXPECT_FALSE(lbf68.isAvailable(QelKeyPoints::FF_LEFT_EYE) || lbf68.isAvailable(QelKeyPoints::FF_RIGHT_EYE));
    EXPECT_TRUE(lbf68.isAvailable(13));

    // One score for each of the 470 points; the other accepted choice is an empty list.
    const QelKeyPoints mesh = QelKeyPoints::fromMeshPoints(numbered3d(470), std::vector<float>(470, 0.25f));
    EXPECT_EQ(mesh.getPoints3d()[4], cv::Point3d(4, 1004, -2));
    EXPECT_EQ(mesh.points[7].visibility_score, 0.25f);
    // The flat view of a 3D set drops the depth and keeps the order, down to the last index.
    EXPECT_EQ(mesh.getPoints2d()[469], cv::Point2d(469, 1469));
    EXPECT_EQ(mesh.points[0].toPoint2f(), cv::Point2f(0, 1000));
}

TEST(QelKeyPoints, BuilderCountsAndVisibilityLists) {
    EXPECT_EQ(errorOf([] { QelKeyPoints::fromFdaPoints(numbered<cv::Point2f>(20), {}); }),
              (EngineError{0x956233db, "Assertion 'points.size() == 21' failed, error code: 0x956233db."}));
    EXPECT_EQ(errorOf([] { QelKeyPoints::fromMeshPoints(numbered3d(469), {}); }),
              (EngineError{0x956233db, "Assertion 'points.size() == 470' failed, error code: 0x956233db."}));
    // The iris count has a code of its own, while the other two builders share one, so the text is
    // needed to tell those apart.
    EXPECT_EQ(errorOf([] { QelKeyPoints::fromIrisPoints(numbered<cv::Point2f>(41), {}); }),
              (EngineError{0xe3f1aa79, "Assertion 'points.size() == 40' failed, error code: 0xe3f1aa79."}));
    // Three scores for 21 points are neither one each nor none, so the builder refuses them.
    EXPECT_EQ(errorOf([] { QelKeyPoints::fromFdaPoints(numbered<cv::Point2f>(21), {0.1f, 0.2f, 0.3f}); }),
              (EngineError{0xbff17954,
                           "Assertion 'points_visibility.size() == points.size() || points_visibility.empty()' "
                           "failed, error code: 0xbff17954."}));
}

TEST(QelKeyPoints, SetPointsKeepsOneIndexPerFeature) {
    QelKeyPoints set;
    set.points_source = QelKeyPoints::PS_UNDEFINED;
    QelKeyPoints::Point a, b;
    a.feature = 3;
    b.feature = 3;
    // Each feature may belong to one point only. The first point takes feature 3 at index 0, and
    // the second then finds it taken.
    EXPECT_EQ(errorOf([&] { set.setPoints({a, b}); }),
              (EngineError{0x947ba12b, "Assertion 'feature2index[p.feature] == -1' failed, error code: 0x947ba12b."}));
    EXPECT_EQ(set.points.size(), 2u);  // left as far as it got
    EXPECT_EQ(set.feature2index[3], 0);

    // Valid features run from 0 to 19, so 20 is the first one past the end.
    b.feature = 20;
    // The first point has feature 3 again, yet the error is about the second one. So setPoints
    // clears the index left by the failed call before it starts.
    EXPECT_EQ(errorOf([&] { set.setPoints({a, b}); }),
              (EngineError{0x9378433e,
                           "Assertion 'p.feature >= 0 && p.feature < FEATURES_COUNT' failed, error code: 0x9378433e."}));

    // The point still has its default score of -1, which is accepted until this flag demands a
    // value from 0 to 1.
    set.with_points_visibility = true;
    EXPECT_EQ(errorOf([&] { set.setPoints({a}); }),
              (EngineError{0xa43c0b21,
                           "Assertion '(p.visibility_score >= 0 && p.visibility_score <= 1) || "
                           "!with_points_visibility' failed, error code: 0xa43c0b21."}));
}

TEST(QelKeyPoints, QueriesRejectUnknownFeatures) {
    const QelKeyPoints eyes = QelKeyPoints::fromEyes({1, 2}, {3, 4});
    const EngineError unknown{0x5e8bfa02, "Assertion 'feature >= 0 && feature < FEATURES_COUNT' failed, error code: 0x5e8bfa02."};
    // Both ends are tried: 20 is one past the last feature and -1 is one before the first.
    EXPECT_EQ(errorOf([&] { eyes.isAvailable(20); }), unknown);
    EXPECT_EQ(errorOf([&] { eyes.isAvailable(-1); }), unknown);
    // getPoint has its own range check with its own code, so it does not merely pass on the error
    // of isAvailable.
    EXPECT_EQ(errorOf([&] { eyes.getPoint(20); }),
              (EngineError{0x74ab09fa, "Assertion '_feature >= 0 && _feature < FEATURES_COUNT' failed, error code: 0x74ab09fa."}));
    QelKeyPoints stale = eyes;
    // The index table still sends the right eye to 1 while one point is left, and the bound check
    // catches it before the list is read.
    stale.points.pop_back();
    EXPECT_EQ(errorOf([&] { stale.getPoint(QelKeyPoints::FF_RIGHT_EYE); }),
              (EngineError{0xb240888c, "Assertion 'index < (int) points.size()' failed, error code: 0xb240888c."}));
}

TEST(QelKeyPoints, CheckFindsEachViolation) {
    const QelKeyPoints valid = QelKeyPoints::fromEyes({1, 2}, {3, 4});
    // A comparison with NaN is false, so the length test written as "< 0.001f" rejects it; the
    // opposite test for "too far off" would let it through.
    const float nan = std::nanf("");
    const struct {
        const char* name;
        // Each change breaks one rule and leaves the checks before it satisfied. The NaN front
        // direction, for instance, comes with a top direction of length 1, and index 2 is the
        // first past the two eye points, while index 1 exists but belongs to another feature.
        std::function<void(QelKeyPoints&)> damage;
        EngineError error;
    } cases[] = {
        {"unset source", [](QelKeyPoints& s) { s.points_source = -2; },
         {0x85b81a18, "Assertion 'points_source >= -1' failed, error code: 0x85b81a18."}},
        {"source past the last", [](QelKeyPoints& s) { s.points_source = 7; },
         {0xdc64400e, "Assertion 'points_source < PS_COUNT' failed, error code: 0xdc64400e."}},
        {"face visibility", [](QelKeyPoints& s) { s.with_face_visibility = true; },
         {0x09024451, "Assertion '(face_visibility_score >= 0 && face_visibility_score <= 1) || "
                      "!with_face_visibility' failed, error code: 0x09024451."}},
        {"long top direction", [](QelKeyPoints& s) { s.with_directions = true; s.top_direction = {0, 0, 1.002f}; s.front_direction = {1, 0, 0}; },
         {0x944a45d1, "Assertion 'std::abs<float>(cv::norm(top_direction) - 1.f) < 0.001f || !with_directions' "
                      "failed, error code: 0x944a45d1."}},
        {"nan front direction", [nan](QelKeyPoints& s) { s.with_directions = true; s.top_direction = {0, 1, 0}; s.front_direction = {nan, 0, 1}; },
         {0x544941f5, "Assertion 'std::abs<float>(cv::norm(front_direction) - 1.f) < 0.001f || !with_directions' "
                      "failed, error code: 0x544941f5."}},
        {"point feature", [](QelKeyPoints& s) { s.points[0].feature = 20; },
         {0x89e0063d, "Assertion 'p.feature >= -1 && p.feature < FEATURES_COUNT' failed, error code: 0x89e0063d."}},
        {"point visibility", [](QelKeyPoints& s) { s.with_points_visibility = true; },
         {0x5ddba1f7, "Assertion '(p.visibility_score >= 0 && p.visibility_score <= 1) || "
                      "!with_points_visibility' failed, error code: 0x5ddba1f7."}},
        {"index past the points", [](QelKeyPoints& s) { s.feature2index[4] = 2; },
         {0x5083923e, "Assertion 'feature2index[i] < (int) points.size()' failed, error code: 0x5083923e."}},
        {"index to another feature", [](QelKeyPoints& s) { s.feature2index[4] = 1; },
         {0x35d84ecb, "Assertion 'feature2index[i] < 0 || points[feature2index[i]].feature == i' failed, "
                      "error code: 0x35d84ecb."}},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so damage does not carry over to the next.
        QelKeyPoints set = valid;
        c.damage(set);
        EXPECT_EQ(errorOf([&] { set.check(); }), c.error) << c.name;
    }

    QelKeyPoints directions = valid;
    directions.with_directions = true;
    // The length is off by 0.0005, inside the tolerance of 0.001; the failing case above uses
    // 1.002, which is outside.
    directions.top_direction = {0, 0, 1.0005f};
    directions.front_direction = {0, -1, 0};
    directions.check();
    // With the flag off the lengths are not judged, so {5, 5, 5}, about 8.66 long, passes.
    directions.with_directions = false;
    directions.top_direction = {5, 5, 5};
    directions.check();
}

}  // namespace
