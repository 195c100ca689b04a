#pragma once
// The mask model: the probability that the face wears a mask, from its 112 x 112 aligned crop.
// Not for concurrent runs (the network's buffers are reused).
#include <string>

#include "estimators/face_attributes/attribute_network.h"
#include "estimators/face_attributes/face_attribute.h"

namespace qel::faceattributes {

class FaceMask : public FaceAttribute {
public:
    // An enciphered network file under the key of `model_name` ("masked_face"); its input must
    // be 3 x 112 x 112.
    FaceMask(const std::string& path, const std::string& model_name, const cnn::RuntimeSettings& settings);

    // score: the network's first value, at most 1; verdict: score >= threshold.
    void estimate(const cv::Mat& image, const fitter::QelKeyPoints& keypoints, bool& verdict, float& score,
                  float threshold) override;

    static constexpr int input_size = 112;

private:
    AttributeNetwork _network;
};

}  // namespace qel::faceattributes
