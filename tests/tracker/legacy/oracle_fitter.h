#pragma once
// A fitter that knows the true face: its fits return the model's points placed on the face
// square `face` (unit square to image pixels), whatever region it is asked to fit.
#include <vector>

#include "fitter/fitter.h"
#include "tracker/planar_transform.h"

namespace legacy_tracker_test {

class PointsShape : public qel::fitter::IShape {
public:
    PointsShape(std::vector<cv::Point2f> points, cv::RotatedRect rect) : points_(std::move(points)), rect_(rect) {}
    qel::fitter::QelKeyPoints getKeyPoints() const override {
        return qel::fitter::QelKeyPoints::fromEyes(points_.at(0), points_.at(1));
    }
    std::vector<cv::Point3f> getPoints3d() const override { return qel::fitter::toPoints3d(points_); }
    std::vector<cv::Point2f> getPoints() const override { return points_; }
    void getEyes(cv::Point2f& left, cv::Point2f& right) const override {
        left = points_.at(0);
        right = points_.at(1);
    }
    qel::fitter::ShapePose getPose() const override { return {0, 0, 0, 0.1f, 0.2f, 0.3f}; }
    cv::RotatedRect getRect() const override { return rect_; }

private:
    std::vector<cv::Point2f> points_;
    cv::RotatedRect rect_;
};

class OracleFitter : public qel::fitter::IFitter {
public:
    // Model points in the unit face square; the mean shape holds them in a 100-pixel crop
    // whose rectangle spans (0, 0) to (100, 100), or `meanShape` when given.
    explicit OracleFitter(std::vector<cv::Point2f> model, std::vector<cv::Point2f> meanShape = {})
        : model_(std::move(model)), meanShape_(std::move(meanShape)) {
        if (meanShape_.empty())
            for (const cv::Point2f& p : model_) meanShape_.push_back(p * 100.0f);
    }

    cv::Ptr<qel::fitter::IShape> fit(const qel::fitter::ImagePtr& image, const cv::RotatedRect& rrect, float) override {
        fittedOn.push_back(image.get());
        return cv::makePtr<PointsShape>(facetrackerscommon::applyTransform(model_, face), rrect);
    }
    cv::Ptr<qel::fitter::IShape> fit(const qel::fitter::ImagePtr& image, const cv::RotatedRect& rrect,
                                     const qel::fitter::QelKeyPoints&, float focal_length) override {
        return fit(image, rrect, focal_length);
    }
    cv::Ptr<qel::fitter::IShape> fitByEyes(const qel::fitter::ImagePtr& image, const cv::Point2f&, const cv::Point2f&,
                                           float focal_length) override {
        return fit(image, cv::RotatedRect(), focal_length);
    }
    cv::Ptr<qel::fitter::IShape> getMeanShape() const override {
        return cv::makePtr<PointsShape>(meanShape_, meanRect);
    }
    std::int32_t getFitterId() const override { return qel::fitter::FITTER_ID_FDA; }

    cv::Mat face = facetrackerscommon::identityTransform();
    cv::RotatedRect meanRect{{50, 50}, {100, 100}, 0};  // the mean shape's rectangle
    std::vector<const imaget::ImageT*> fittedOn;  // the image of each fit

private:
    std::vector<cv::Point2f> model_;
    std::vector<cv::Point2f> meanShape_;
};

}  // namespace legacy_tracker_test
