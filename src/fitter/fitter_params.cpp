/*
 * Builds the constant records of fitter ids 0 and 1 from tables and offsets. A build function
 * fills a plain FitterParams, the constructor of the matching record type copies it into its base,
 * and fitterParamsOf keeps one instance of each for the whole process. The offsets, counts and
 * point lists of a record describe the same network output, so they have to change together.
 */
#include "fitter/fitter_params.h"

#include "fitter/mesh_mean_points.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace qel::fitter {
namespace {

// Sizes the mean table, points_count and the weights alike. A table with fewer rows than this
// still compiles and leaves zero points at its end.
constexpr int kFdaPoints = 21;

// Per FDA point: mean 0, mean 1, mean 2 (x, y in the 96 x 96 crop).
constexpr float kFdaMeanPoints[kFdaPoints][3][2] = {
    {{25.4870f, 26.4462f}, {38.9005f, 26.0136f}, {35.1109f, 28.2147f}},
    {{32.0786f, 24.6940f}, {46.2166f, 24.3599f}, {35.3388f, 26.2330f}},
    {{39.9238f, 26.1005f}, {52.1322f, 26.1776f}, {37.3478f, 27.2907f}},
    {{55.0762f, 26.1005f}, {57.6522f, 27.2907f}, {42.8678f, 26.1776f}},
    {{62.9214f, 24.6940f}, {59.6612f, 26.2330f}, {48.7834f, 24.3599f}},
    {{69.5130f, 26.4462f}, {59.8891f, 28.2147f}, {56.0995f, 26.0136f}},
    {{28.6788f, 33.3306f}, {39.9470f, 32.8934f}, {38.2665f, 34.3722f}},
    {{34.1276f, 33.0277f}, {44.9199f, 33.2755f}, {38.3291f, 33.8703f}},
    {{39.2738f, 33.5270f}, {47.3897f, 33.6807f}, {41.0777f, 33.5556f}},
    {{55.7262f, 33.5270f}, {53.9223f, 33.5556f}, {47.6103f, 33.6807f}},
    {{60.8724f, 33.0277f}, {56.6709f, 33.8703f}, {50.0801f, 33.2755f}},
    {{66.3212f, 33.3306f}, {56.7335f, 34.3722f}, {55.0530f, 32.8934f}},
    {{17.5258f, 52.1484f}, {7.0238f, 49.7386f}, {41.5566f, 58.9654f}},
    {{40.5599f, 49.8004f}, {49.4600f, 50.9623f}, {37.3347f, 52.6532f}},
    {{47.5000f, 49.1190f}, {60.9458f, 49.8359f}, {34.0542f, 49.8359f}},
    {{54.4401f, 49.8004f}, {57.6653f, 52.6532f}, {45.5400f, 50.9623f}},
    {{77.4742f, 52.1484f}, {53.4434f, 58.9654f}, {87.9761f, 49.7386f}},
    {{37.2145f, 61.8715f}, {44.6773f, 63.3005f}, {44.1787f, 70.5494f}},
    {{47.5000f, 62.6069f}, {52.6913f, 63.3543f}, {42.3087f, 63.3543f}},
    {{57.7855f, 61.8715f}, {50.8213f, 70.5494f}, {50.3227f, 63.3005f}},
    {{47.5000f, 80.8645f}, {46.5121f, 81.3101f}, {48.4879f, 81.3101f}},
};

// Takes the point count from the array type, so one function serves both tables; in the result,
// means[i][m] is point i in mean m.
template <int Points>
MeanPoints meanPointsOf(const float (&table)[Points][3][2]) {
    MeanPoints means(Points);
    for (int i = 0; i < Points; ++i)
        for (const auto& xy : table[i]) means[i].emplace_back(xy[0], xy[1]);
    return means;
}

FitterParams buildFdaParams() {
    FitterParams p;
    p.points_count = kFdaPoints;
    p.cnn_input_size = 96;
    p.cnn_input_channels = 1;
    // 70 = 21 x 2 point values (0 to 41), 6 direction values from 42, 21 visibilities from 48 and
    // one face visibility at 69.
    p.cnn_output_channels = 70;
    p.additional_params["cnn_output_directions_offset"] = 42;
    p.additional_params["cnn_output_points_visiblity_offset"] = 48;
    p.additional_params["cnn_output_face_visibility_offset"] = 69;
    p.additional_params["means_count"] = 3;
    p.input_rr_size = 70.f;
    p.additional_params["mean_points"] = meanPointsOf(kFdaMeanPoints);
    std::vector<float> weights(kFdaPoints, 1.f / 6.f);
    // Points 0 to 11 keep 1/6, so the weights sum to 12/6 + 3 + 6/3 = 7.
    for (int i : {12, 16, 20}) weights[i] = 1.f;
    for (int i : {13, 14, 15, 17, 18, 19}) weights[i] = 1.f / 3.f;
    p.additional_params["points_weights"] = weights;
    return p;
}

FitterParams buildMeshParams() {
    FitterParams p;
    p.points_count = kMeshMeanPointsCount;
    p.cnn_input_size = 192;
    p.cnn_input_channels = 3;
    // 1405 = 468 x 3 point values plus the score at index 1404; the two eye centres counted in
    // points_count have no outputs of their own.
    p.cnn_output_channels = 1405;
    p.additional_params["cnn_output_score_offset"] = 1404;
    p.additional_params["right_eye_indexes"] = std::vector<int>{385, 387, 380, 373};
    p.additional_params["left_eye_indexes"] = std::vector<int>{160, 158, 144, 153};
    p.additional_params["mouth_indexes"] = std::vector<int>{61, 146, 91, 181, 84, 17, 314, 405, 321, 375, 291};
    p.input_rr_size = 192.f;
    p.additional_params["mean_points"] = meanPointsOf(kMeshMeanPoints);
    p.additional_params["points_weights"] = std::vector<float>(kMeshMeanPointsCount, 1.f / 3.f);
    p.additional_params["means_count"] = kMeshMeansCount;
    return p;
}

}  // namespace

FDAParams::FDAParams() : FitterParams(buildFdaParams()) {}
MeshParams::MeshParams() : FitterParams(buildMeshParams()) {}

const FitterParams& fitterParamsOf(std::int32_t fitter_id) {
    // Function-local statics are built once even when several threads arrive together, and the
    // first call builds both records whichever id it asks for.
    static const qel::utils::NeverDestroyed<const FDAParams> fda;
    static const qel::utils::NeverDestroyed<const MeshParams> mesh;
    if (fitter_id == 0) return *fda;
    if (fitter_id == 1) return *mesh;
    QEL_ASSERT(false, 0x35377c0e);
}

FitterParams getFitterParams(std::int32_t fitter_id) { return fitterParamsOf(fitter_id); }

}  // namespace qel::fitter
