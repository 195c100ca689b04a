#pragma once
// The single face-attribute models behind the face-attributes estimator. Each model implements
// one of the three estimation operations; the others fail as the base's.
#include <memory>

#include <opencv2/core/types.hpp>

#include "keypoints/qel_keypoints.h"

namespace cv {
class Mat;
}
namespace imaget {
class ImageT;
}

namespace qel::faceattributes {

class FaceAttribute {
public:
    virtual ~FaceAttribute();

    // An 8-bit blue-green-red image and the face's landmarks in its coordinates.
    virtual void estimate(const cv::Mat& image, const fitter::QelKeyPoints& keypoints, bool& verdict, float& score,
                          float threshold);
    // Eyes from the sample's iris points (fitted here when the set is empty).
    virtual void estimateEyesByIris(const fitter::QelKeyPoints& iris_keypoints,
                                    const std::shared_ptr<imaget::ImageT>& image, const cv::RotatedRect& rrect,
                                    const fitter::QelKeyPoints& keypoints, bool& left_verdict, bool& right_verdict,
                                    float& left_score, float& right_score, float angle, float threshold);
    // Eyes from the image around the two eye landmarks.
    virtual void estimateEyesByImage(const std::shared_ptr<imaget::ImageT>& image,
                                     const fitter::QelKeyPoints& keypoints, bool& left_verdict, bool& right_verdict,
                                     float& left_score, float& right_score, float threshold);
};

}  // namespace qel::faceattributes
