#pragma once
// How much of a face's crop may lie outside the picture for a face block to judge it. Beyond the
// bound a block writes no verdict for that face (one of an earlier run is removed) and judges the
// other faces all the same: measured on photos cut through faces, the models' verdicts on crops
// padded beyond the picture depart from those on the whole photo (an open eye read as closed
// once a hundredth of its region is black, ages by tens of years, genders and emotions turned),
// and no verdict is the right one.
namespace qel::modules::edge_bounds {

// The share outside the picture of each eye's region (eye_crop.h) for EYE_OPENNESS_ESTIMATOR, and
// of the face's region (faceShareOutside, base_estimation_module.h) for the age, gender, emotion,
// mask and glasses blocks: the picture must hold the whole region, up to the rounding of its
// area's measure.
constexpr double kOutsideShare = 0.001;

// Whether a block judges a crop of which `share` lies outside the picture. A share that is not a
// number (a region that is not finite) is judged: the crop refuses it.
inline bool judges(double share) { return !(share > kOutsideShare); }

}  // namespace qel::modules::edge_bounds
