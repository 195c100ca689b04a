#pragma once
// The TDDFA fitter: a network regressing 62 parameters of a 3-D face model (a 3 x 4 projection,
// 40 shape and 10 expression coefficients) from the padded square crop of the current face (crop
// kind 2, or the whole image), the model's mean shape and bases read from the parameter block
// after the network in the model file. Writes 68 points with depth ("fitter_type" "tddfa") and
// the pose of the orthonormalised projection.
//
// Parameter block: five parts, each a 32-bit byte count and its bytes: the mean shape (204
// floats), the shape basis (204 x 40), the expression basis (204 x 10), the output scales and the
// output offsets (at least P floats each, P the output's values). A part shorter than that, a
// negative count or one reaching past the block is refused at construction, as are a model of
// other than 3 square planes and an output of fewer than 62 values.
#include <vector>

#include <opencv2/core/mat.hpp>

#include "modules/base_estimation_module.h"

namespace qel::modules {

// The three head angles of a rotation (degrees): yaw = atan2(R02, R00), pitch = -atan2(R21, R11),
// roll = asin(R01).
void rotationToAngles(const cv::Matx33f& R, float& yaw, float& pitch, float& roll);
// The 62 parameters as [R | t] row by row, 40 shape and 10 expression coefficients.
void splitPoseParameters(const float* p, cv::Matx33f& R, cv::Vec3f& t, cv::Mat& shape, cv::Mat& expression);
// Rows 0 and 1 of P made unit length (in place), row 2 their cross product.
cv::Matx33f orthonormalizeRotation(cv::Matx33f& P);

template <class T, TypeCrop Crop>
class TDDFAFitterInference : public BaseEstimationInference<T, Crop> {
public:
    using Context = data::context::v2::Context;

    explicit TDDFAFitterInference(const Context& config);

    void postprocess(inference::ByteBuffer output, Context& ctx) override;
    // Gray made colour, channels 0 and 2 exchanged, 8-bit values to (v - 127.5) / 128, [C, rows, cols].
    cv::Mat imageToBlob(const cv::Mat& image, int channels, int type) override;

protected:
    cv::Mat meanShape;        // 204 x 1
    cv::Mat shapeBasis;       // 204 x 40
    cv::Mat expressionBasis;  // 204 x 10
    std::vector<float> paramScale, paramOffset;
};

}  // namespace qel::modules
