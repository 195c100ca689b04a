#pragma once
// The iris fitter: five iris and fifteen eye-contour points per eye (40 points, left eye
// first), fitted from landmarks already known for the face. It cuts the aligned face crop of
// the landmarks, a square around each eye landmark in it, runs the network on each square
// and maps the points back into the image. Fits write no member; each calling thread gets
// its own workspace.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "config/runtime_settings.h"
#include "fitter/cnn_fitter_model.h"
#include "fitter/fitter.h"
#include "fitter/fitter_params.h"
#include "fitter/thread_workspaces.h"

namespace qel::fitter {

// The record of id 2; other ids fail.
FitterParams getIrisParams(std::int32_t fitter_id);

class IrisFitter : public IFitter {
public:
    class Shape : public IShape {
    public:
        // Exactly the id's point count (40).
        Shape(const std::vector<cv::Point3f>& points, std::int32_t fitter_id);

        // The iris form: left eye on point 0, right eye on point 20; no visibilities.
        QelKeyPoints getKeyPoints() const override;
        std::vector<cv::Point3f> getPoints3d() const override;
        std::vector<cv::Point2f> getPoints() const override;
        void getEyes(cv::Point2f& left_eye, cv::Point2f& right_eye) const override;
        ShapePose getPose() const override;        // zero
        cv::RotatedRect getRect() const override;  // zero

    private:
        std::vector<cv::Point2f> points_;
        std::vector<cv::Point3f> points3d_;
    };

    IrisFitter(std::int32_t fitter_id, const std::string& model_path, const cnn::RuntimeSettings& settings,
               bool smooth_downscale);

    using IFitter::fit;
    // Without landmarks: the aligned crop has nothing to align to, and the fit fails.
    cv::Ptr<IShape> fit(const ImagePtr& image, const cv::RotatedRect& rrect, float focal_length) override;
    // Fits from `initial_keypoints` (a layout the aligned crop derives its five points from:
    // 21, 31, 47, 101 or 470 points); the rectangle is not used.
    cv::Ptr<IShape> fit(const ImagePtr& image, const cv::RotatedRect& rrect, const QelKeyPoints& initial_keypoints,
                        float focal_length) override;
    cv::Ptr<IShape> fitByEyes(const ImagePtr& image, const cv::Point2f& left_eye, const cv::Point2f& right_eye,
                              float focal_length) override;
    cv::Ptr<IShape> getMeanShape() const override;  // none
    std::int32_t getFitterId() const override;

    cv::Ptr<IShape> fitWithKeypoints(const ImagePtr& image, const QelKeyPoints& keypoints) const;

private:
    class FaceCrop;
    // The eye square around `p` (face-crop pixels) resized to the network input and made RGB,
    // and the 3 x 3 float map from eye-square pixels to face-crop pixels.
    cv::Mat cropEye(const cv::Point2f& p, const FaceCrop& face_crop, cv::Mat& transform) const;

    mutable ThreadWorkspaces workspaces_;
    const std::int32_t fitter_id;
    IrisFitterModelLoader model_;
    const cnn::Module& the_cnn;
    const FitterParams fitter_params;
    const bool smooth_downscale;
    const std::array<int, 15> eye_contour_order{0, 1, 2, 3, 4, 5, 6, 7, 8, 14, 13, 12, 11, 10, 9};
};

// `point` through the first two rows of a 3 x 3 matrix (inverted first when `inverse`).
cv::Point2f transformPoint(const cv::Point2f& point, const cv::Mat& matrix_transform, bool inverse);

}  // namespace qel::fitter
