#pragma once
// The mesh fitter's three mean shapes: per point (470), its x, y in each mean (192 x 192 crop).
namespace qel::fitter {

constexpr int kMeshMeanPointsCount = 470;
constexpr int kMeshMeansCount = 3;
extern const float kMeshMeanPoints[kMeshMeanPointsCount][kMeshMeansCount][2];

}  // namespace qel::fitter
