#pragma once
// Base of the fitters that fit from the face region alone (LBF, ESR): the fit with key points
// ignores them and runs the rotated-rectangle fit.
#include "fitter/fitter.h"

namespace qel::fitter {

class RegionFitter : public IFitter {
public:
    using IFitter::fit;

    cv::Ptr<IShape> fit(const ImagePtr& image, const cv::RotatedRect& rrect, const QelKeyPoints& /*initial_keypoints*/,
                        float focal_length) override {
        return fit(image, rrect, focal_length);
    }
};

}  // namespace qel::fitter
