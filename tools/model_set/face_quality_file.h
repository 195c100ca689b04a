#pragma once
// The face-quality model of the video worker (share/vultex/models/face_quality.fqm) learnt from
// good faces: the default LBPH preprocessor (uniform 59-bin histograms of square roots, five
// scales, 4 x 4 cells around each landmark of the four areas) over each face's landmark set,
// and per cell a Gaussian: the mean of the faces' histograms and the inverse of their covariance
// plus `lambda` times the identity (a few dozen faces leave the 59 x 59 covariance singular; the
// added variance also keeps a blurred face, whose cells are flat and near the mean, from
// scoring better than a sharp one). A dense model, one Gaussian per cell, in the file form the
// engine's qel::FaceQualityModel reads.
#include <memory>
#include <string>
#include <vector>

#include "image/image_t.h"
#include "keypoints/qel_keypoints.h"

namespace qel::tools::model_set {

struct QualityFace {
    std::shared_ptr<imaget::ImageT> image;
    qel::fitter::QelKeyPoints landmarks;  // every face of one layout (21, 31, 47 or 470 points)
};

// The regularisation the shipped model is made with (measured on ORL faces against blurred and
// half-resolution copies: tests/tools/model_set/face_quality_file_test.cpp).
constexpr double kFaceQualityLambda = 3.0;

// Writes the model of `faces` to `path`. Throws std::runtime_error without faces, for faces of
// several layouts, for a `lambda` not above 0, or when the file cannot be written.
void writeFaceQualityModel(const std::vector<QualityFace>& faces, const std::string& path,
                           double lambda = kFaceQualityLambda);

}  // namespace qel::tools::model_set
