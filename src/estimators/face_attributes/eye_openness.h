#pragma once
// The eye-openness models; "left" is the eye of FF_LEFT_EYE and the first half of the iris set.
//   - EyeOpenness measures the eye contours of the iris points (fitted here, by a fitter made
//     at the first sample without them): three vertical spans against the eye's width.
//   - EyeOpennessCNN aligns the face on the eye centres and scores each eye's region with a
//     network giving the probability of a closed eye.
// Neither is for concurrent runs.
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

#include "config/runtime_settings.h"
#include "estimators/face_attributes/attribute_network.h"
#include "estimators/face_attributes/face_attribute.h"

namespace qel::fitter {
class IrisFitter;
}

namespace qel::faceattributes {

class EyeOpenness : public FaceAttribute {
public:
    // Loads nothing: the iris fitter is made on first need.
    EyeOpenness(const std::string& model_path, const cnn::RuntimeSettings& settings);
    ~EyeOpenness() override;

    // Per eye: -1 (verdict -1 > threshold) when the eye is not measured (all its points at the
    // origin, or a zero or non-finite width), else the openness in [0, 1], verdict openness > threshold.
    void estimateEyesByIris(const fitter::QelKeyPoints& iris_keypoints, const std::shared_ptr<imaget::ImageT>& image,
                            const cv::RotatedRect& rrect, const fitter::QelKeyPoints& keypoints, bool& left_verdict,
                            bool& right_verdict, float& left_score, float& right_score, float angle,
                            float threshold) override;

    // Fitters made so far by this model (0 or 1).
    int fittersMade() const { return _fitters_made; }

private:
    std::string _model_path;
    cnn::RuntimeSettings _settings;
    std::shared_ptr<fitter::IrisFitter> _fitter;
    int _fitters_made = 0;
};

class EyeOpennessCNN : public FaceAttribute {
public:
    // An enciphered network file under the key of `model_name` ("eyes_openness_v2"); its input
    // must be 1 x 64 x 64.
    EyeOpennessCNN(const std::string& path, const std::string& model_name, const cnn::RuntimeSettings& settings);

    // Per eye: 1 - min(p, 1) of the closed-eye probability p; verdict score > threshold.
    void estimateEyesByImage(const std::shared_ptr<imaget::ImageT>& image, const fitter::QelKeyPoints& keypoints,
                             bool& left_verdict, bool& right_verdict, float& left_score, float& right_score,
                             float threshold) override;

    // The 200 x 200 gray face crop with the eye centres on (68, 29) and (131, 29), and the two
    // eye regions in it.
    static cv::Mat faceCrop(const std::shared_ptr<imaget::ImageT>& image, const fitter::QelKeyPoints& keypoints);
    static const cv::Rect kLeftRegion, kRightRegion;

    static constexpr int input_size = 64;

private:
    float scoreRegion(const cv::Mat& region);

    AttributeNetwork _network;
};

}  // namespace qel::faceattributes
