/*
 * Cuts the aligned face out of a blue-green-red image, runs the network on it as floats and
 * derives score and verdict from the value returned.
 */
#include "estimators/face_attributes/face_mask.h"

#include <algorithm>

#include "face_geometry/aligned_crop.h"
#include "utils/rassert/error.h"

namespace qel::faceattributes {

FaceMask::FaceMask(const std::string& path, const std::string& model_name, const cnn::RuntimeSettings& settings)
    : _network(path, model_name, settings, 0xc9c7df25, {3, input_size, input_size}, 0x1d4e6b71) {}

void FaceMask::estimate(const cv::Mat& image, const fitter::QelKeyPoints& keypoints, bool& verdict, float& score,
                        float threshold) {
    QEL_ASSERT(image.type() == CV_8UC3, 0xe83b0012);
    cv::Mat transform, crop;
    // Scale 1 and offset 0 change the type alone; the values keep their 8-bit range.
    crop_by_fda::alignedCrop(image, keypoints, input_size, crop_by_fda::FACE_CROP_INSIGHTFACE, transform, true, true)
        .convertTo(crop, CV_32FC3, 1, 0);
    QEL_ASSERT(crop.size() == cv::Size(input_size, input_size), 0xb4bb9cc0);
    QEL_ASSERT(crop.rows == input_size && crop.cols == input_size, 0xa1f68c4d);
    QEL_ASSERT(crop.type() == CV_32FC3, 0xab6e06cf);
    QEL_ASSERT(crop.isContinuous(), 0x8ceebc2e);
    const float value = _network.run(crop.ptr<float>());
    // Must precede the clamp, which would hide a positive infinity as 1.
    requireFiniteOutput(value);
    score = std::min(value, 1.0f);
    // A score equal to the threshold counts as masked.
    verdict = score >= threshold;
}

}  // namespace qel::faceattributes
