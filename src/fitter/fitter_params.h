#pragma once
// The constant records of the CNN fitter ids: crop and network sizes, point count, and a
// Context of further values (output layout, eye and mouth point lists, mean shapes, point
// weights). Values; copies are deep.
#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

#include "data/context/v2/context.h"

namespace qel::fitter {

struct FitterParams {
    std::int32_t points_count = 0;
    std::int32_t cnn_input_size = 0;      // side of the square input crop
    std::int32_t cnn_input_channels = 0;  // 1 gray, 3 colour
    std::int32_t cnn_output_channels = 0;
    data::context::v2::Context additional_params;
    // Side, in crop pixels, of the square the face rectangle's larger side is mapped onto.
    float input_rr_size = -1.f;
};

// Id 0: 21 points on a 96 x 96 gray crop.
struct FDAParams : FitterParams {
    FDAParams();
};

// Id 1: 470 points (468 network points and two eye centres) on a 192 x 192 colour crop.
struct MeshParams : FitterParams {
    MeshParams();
};

// The record of fitter id 0 or 1; other ids fail.
FitterParams getFitterParams(std::int32_t fitter_id);
// The same record, built once per process; read its Context only through const lookups
// (at, get with a default), which any number of threads may do at once.
const FitterParams& fitterParamsOf(std::int32_t fitter_id);

using MeanPoints = std::vector<std::vector<cv::Point2f>>;  // per point, its place in each mean

}  // namespace qel::fitter
