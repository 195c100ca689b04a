#pragma once
// The LBF landmark fitter: 68 or 29 landmarks by cascaded regression on local binary
// features, read from one model file at construction and never changed afterwards. Fitting
// reads the model only, so one fitter may serve several threads at once; shapes are values.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/matx.hpp>

#include "fitter/lbf/lbf_model.h"
#include "fitter/region_fitter.h"

namespace qel::fitter {

class LbfFitter : public RegionFitter {
public:
    class Shape : public IShape {
    public:
        Shape(std::vector<cv::Point2f> points, const cv::RotatedRect& region);
        // 68 or 29 points: the LBF landmark set with the two eye centres appended.
        QelKeyPoints getKeyPoints() const override;
        std::vector<cv::Point3f> getPoints3d() const override;
        std::vector<cv::Point2f> getPoints() const override;
        // 68 or 29 points.
        void getEyes(cv::Point2f& left_eye, cv::Point2f& right_eye) const override;
        ShapePose getPose() const override;
        cv::RotatedRect getRect() const override;

    private:
        friend class LbfFitter;
        std::vector<cv::Point2f> _points;
        ShapePose _pose;
        cv::RotatedRect _region;
    };

    // Reads the model file at `path`; fails with an engine error (an unsupported point count:
    // std::runtime_error) and leaves no fitter.
    explicit LbfFitter(const std::string& path);

    using RegionFitter::fit;
    cv::Ptr<IShape> fit(const ImagePtr& image, const cv::RotatedRect& rrect, float focal_length) override;
    cv::Ptr<IShape> fitByEyes(const ImagePtr& image, const cv::Point2f& left_eye, const cv::Point2f& right_eye,
                              float focal_length) override;
    cv::Ptr<IShape> getMeanShape() const override;
    std::int32_t getFitterId() const override { return FITTER_ID_LBF; }

    // Fills the shape's pose from its points: zero unless it has 68 or 29 points, the model has
    // reference points and the pose point set is large enough to pair them.
    void estimatePose(Shape& shape) const;

private:
    // The cascade from a starting box and turn; the shape fitted in `region`.
    cv::Ptr<IShape> fitInBox(const ImagePtr& image, const cv::Rect2f& box, const cv::RotatedRect& region) const;

    lbf::LbfModel lbffitter;
    std::vector<cv::Point2f> meanShapeForTracker;
    // Maps a face box (left, top, width, height) to the box the cascade starts in.
    cv::Matx44f rectTransform;
};

}  // namespace qel::fitter
