/*
 * Gives the three estimation operations default bodies that just fail, so a model overrides the
 * one it supports and a call to another is reported instead of leaving the outputs unset.
 */
#include "estimators/face_attributes/face_attribute.h"

#include "utils/rassert/error.h"

namespace qel::faceattributes {

FaceAttribute::~FaceAttribute() = default;

// Not pure virtual, so that a model offering only eye estimation can still be instantiated.
void FaceAttribute::estimate(const cv::Mat&, const fitter::QelKeyPoints&, bool&, float&, float) {
    QEL_ERROR(0x59ac1729, "This is the basic method");
}

void FaceAttribute::estimateEyesByIris(const fitter::QelKeyPoints&, const std::shared_ptr<imaget::ImageT>&,
                                       const cv::RotatedRect&, const fitter::QelKeyPoints&, bool&, bool&, float&,
                                       float&, float, float) {
    QEL_ERROR(0x4383585e, "This is the basic method");
}

void FaceAttribute::estimateEyesByImage(const std::shared_ptr<imaget::ImageT>&, const fitter::QelKeyPoints&, bool&,
                                        bool&, float&, float&, float) {
    QEL_ERROR(0x43835851, "This is the basic method");
}

}  // namespace qel::faceattributes
