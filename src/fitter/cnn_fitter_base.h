#pragma once
// The CNN fitters (FDA layout, id 0; mesh, id 1) over one abstract operation, the fit with
// key points and a previous pose. The fits of the interface forward to it; the variants
// (the network-backed CNNFitter, bridges) implement it and share the shape class.
#include <cstdint>
#include <vector>

#include "fitter/fitter.h"
#include "fitter/fitter_params.h"

namespace qel::fitter {

class CNNFitterBase : public IFitter {
public:
    // An immutable fit result: points in image pixels (depth 0 for FDA, network depth for
    // the mesh), one visibility per point, the face score, the pose, and the head
    // directions (FDA only, zero for the mesh).
    class Shape : public IShape {
    public:
        Shape(const cv::RotatedRect& rrect, const std::vector<cv::Point2f>& points, const ShapePose& pose,
              const std::vector<float>& points_visibility, const cv::Point3f& top_direction,
              const cv::Point3f& front_direction, std::int32_t fitter_id, float score);
        Shape(const cv::RotatedRect& rrect, const std::vector<cv::Point3f>& points, const ShapePose& pose,
              const std::vector<float>& points_visibility, const cv::Point3f& top_direction,
              const cv::Point3f& front_direction, std::int32_t fitter_id, float score);

        QelKeyPoints getKeyPoints() const override;
        std::vector<cv::Point3f> getPoints3d() const override;
        std::vector<cv::Point2f> getPoints() const override;
        // FDA layout only: points 7 and 10.
        void getEyes(cv::Point2f& left_eye, cv::Point2f& right_eye) const override;
        ShapePose getPose() const override;
        cv::RotatedRect getRect() const override;

        const cv::RotatedRect rrect;
        const std::vector<cv::Point3f> points;
        const ShapePose pose;
        const std::vector<float> points_visibility;
        const float score;
        const cv::Point3f top_direction;
        const cv::Point3f front_direction;
        const std::int32_t fitter_id;
    };

    // Ids other than 0 and 1 fail.
    CNNFitterBase(std::int32_t fitter_id, bool smooth_downscale);

    using IFitter::fit;
    // The fit with key points and a zero pose.
    cv::Ptr<IShape> fit(const ImagePtr& image, const cv::RotatedRect& rrect, float focal_length) override;
    cv::Ptr<IShape> fit(const ImagePtr& image, const cv::RotatedRect& rrect, const QelKeyPoints& initial_keypoints,
                        float focal_length) override;
    // A square of 2.5 eye distances, its centre half an eye distance below the eyes' midpoint.
    cv::Ptr<IShape> fitByEyes(const ImagePtr& image, const cv::Point2f& left_eye, const cv::Point2f& right_eye,
                              float focal_length) override;
    // Mean 0 in crop pixels (FDA; zero points for the mesh), score and visibilities 1.
    cv::Ptr<IShape> getMeanShape() const override;
    std::int32_t getFitterId() const override;

    // `previous_pose`: the face's pose at its last fit, all zero when none is known.
    virtual cv::Ptr<IShape> fit(const ImagePtr& image, const cv::RotatedRect& rrect,
                                const QelKeyPoints& initial_keypoints, const ShapePose& previous_pose) = 0;
    virtual FitterParams getFitterParams() const;
    // The check value of the network; 0 for variants without one.
    virtual std::int32_t get_cnn_mini_hash() const;

protected:
    const std::int32_t fitter_id;
    const bool smooth_downscale;
    const FitterParams fitter_params;
};

// The rotated rectangle of a face from its two eye centres.
cv::RotatedRect rectangleFromEyes(const cv::Point2f& first_eye, const cv::Point2f& second_eye);

}  // namespace qel::fitter
