/*
 * Pins down the parameter records of fitters 0 and 1. The tests check that output offsets follow
 * from the point counts, that mean shapes and weights have an entry for every point, and that
 * unknown ids raise an engine error. They also change one returned record and fetch it again, to
 * show that callers do not share state.
 */
#include "fitter/fitter_params.h"

#include <gtest/gtest.h>

#include "support/engine_error.h"

using namespace qel::fitter;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// at throws on a missing key, so a renamed parameter fails the test instead of reading as zero.
int intOf(const FitterParams& p, const char* key) { return p.additional_params.at(key).get<int>(); }

TEST(FitterParams, OutputLayoutsFollowThePointCounts) {
    const FitterParams fda = getFitterParams(0);
    EXPECT_EQ(fda.points_count, 21);
    EXPECT_EQ(fda.cnn_input_size, 96);
    EXPECT_EQ(fda.cnn_input_channels, 1);
    EXPECT_EQ(fda.input_rr_size, 70.f);
    // The blocks follow one another: 2 * 21 = 42 coordinates, 6 direction values up to 48, 21
    // visibilities up to 69, then one face visibility, 70 channels in all.
    EXPECT_EQ(intOf(fda, "cnn_output_directions_offset"), 2 * fda.points_count);
    EXPECT_EQ(intOf(fda, "cnn_output_points_visiblity_offset"), intOf(fda, "cnn_output_directions_offset") + 6);
    EXPECT_EQ(intOf(fda, "cnn_output_face_visibility_offset"),
              intOf(fda, "cnn_output_points_visiblity_offset") + fda.points_count);
    EXPECT_EQ(fda.cnn_output_channels, intOf(fda, "cnn_output_face_visibility_offset") + 1);

    const FitterParams mesh = getFitterParams(1);
    EXPECT_EQ(mesh.points_count, 470);
    EXPECT_EQ(mesh.cnn_input_size, 192);
    EXPECT_EQ(mesh.cnn_input_channels, 3);
    EXPECT_EQ(mesh.input_rr_size, 192.f);
    // Two of the 470 points have no place in the output: 3 * 468 = 1404 coordinates, then the
    // score at index 1404, which makes 1405 channels.
    EXPECT_EQ(intOf(mesh, "cnn_output_score_offset"), 3 * (mesh.points_count - 2));
    EXPECT_EQ(mesh.cnn_output_channels, intOf(mesh, "cnn_output_score_offset") + 1);
    EXPECT_EQ(mesh.additional_params.at("left_eye_indexes").get<std::vector<int>>(),
              (std::vector<int>{160, 158, 144, 153}));
}

TEST(FitterParams, MeanShapesAndWeightsCoverEveryPoint) {
    for (const int id : {0, 1}) {
        const FitterParams p = getFitterParams(id);
        EXPECT_EQ(intOf(p, "means_count"), 3);
        // The outer index is the point and the inner one the mean, so means[7][0] is point 7 of
        // mean 0.
        const auto means = p.additional_params.at("mean_points").get<MeanPoints>();
        // A wrong size ends the test here, because fixed point indexes are read further down.
        ASSERT_EQ(means.size(), std::size_t(p.points_count));
        for (const auto& entry : means) EXPECT_EQ(entry.size(), 3u);
        EXPECT_EQ(p.additional_params.at("points_weights").get<std::vector<float>>().size(), std::size_t(p.points_count));
    }
    const FitterParams fda = getFitterParams(0);
    const auto fda_means = fda.additional_params.at("mean_points").get<MeanPoints>();
    EXPECT_EQ(fda_means[7][0], cv::Point2f(34.1276f, 33.0277f));
    EXPECT_EQ(fda_means[16][2], cv::Point2f(87.9761f, 49.7386f));
    const auto fda_weights = fda.additional_params.at("points_weights").get<std::vector<float>>();
    EXPECT_EQ(fda_weights[0], 1.f / 6.f);
    EXPECT_EQ(fda_weights[16], 1.f);
    EXPECT_EQ(fda_weights[18], 1.f / 3.f);
    // Mean 0 of the FDA layout is symmetric about the crop's centre column.
    EXPECT_FLOAT_EQ(fda_means[0][0].x + fda_means[5][0].x, 95.f);

    // The mesh crop is 192 pixels wide, so its centre column is (192 - 1) / 2 = 95.5.
    const auto mesh_means = getFitterParams(1).additional_params.at("mean_points").get<MeanPoints>();
    EXPECT_EQ(mesh_means[0], (std::vector<cv::Point2f>{{95.5f, 146.656f}, {95.5f, 108.653f}, {106.427f, 96.3528f}}));
    EXPECT_EQ(mesh_means[2], (std::vector<cv::Point2f>{{95.5f, 135.408f}, {95.5f, 97.7957f}, {106.174f, 85.1484f}}));
    // The middle line of means 0 and 1 (nose bridge, nose tip, chin) stays on the centre column.
    for (const int point : {4, 6, 8, 168, 152})
        for (const int mean : {0, 1}) EXPECT_NEAR(mesh_means[point][mean].x, 95.5f, 0.5f) << point << " in " << mean;
}

TEST(FitterParams, OtherIdsFailAndCopiesAreIndependent) {
    // The ids lie on both sides of the valid pair. Id 2 is refused as well, although the iris
    // fitter uses it; its record comes from getIrisParams.
    for (const int id : {-2, -1, 2, 3})
        EXPECT_EQ(errorOf([&] { getFitterParams(id); }),
                  (EngineError{0x35377c0e, "Assertion 'false' failed, error code: 0x35377c0e."}));
    // If records shared their parameter map, the second fetch would show a means_count of 1 and no
    // mean points.
    FitterParams changed = getFitterParams(0);
    changed.additional_params["mean_points"] = MeanPoints{};
    changed.additional_params["means_count"] = 1;
    const FitterParams again = getFitterParams(0);
    EXPECT_EQ(intOf(again, "means_count"), 3);
    EXPECT_EQ(again.additional_params.at("mean_points").get<MeanPoints>().size(), 21u);
    // The value is stored as an int, and reading it as another type throws instead of converting.
    EXPECT_THROW(again.additional_params.at("means_count").get<float>(), std::runtime_error);
}

}  // namespace
