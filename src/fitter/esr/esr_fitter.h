#pragma once
// The ESR landmark fitter: explicit shape regression with random ferns on gray values sampled
// at positions tied to the landmarks, each landmark carrying an occlusion that weights the
// ferns by the visibility of face regions; with a focal length, a POSIT head pose. The
// database is read at construction; fitting keeps no state (the random generator is seeded
// per fit), so one fitter may serve several threads at once and repeated fits are identical.
#include <cstdint>
#include <string>
#include <vector>

#include "fitter/esr/esr_data.h"
#include "fitter/esr/posit_pose_estimator.h"
#include "fitter/region_fitter.h"

namespace qel::fitter {

class EsrFitter : public RegionFitter {
public:
    class Shape : public IShape {
    public:
        Shape(std::vector<cv::Point2f> points, const ShapePose& pose, const cv::RotatedRect& rect);
        QelKeyPoints getKeyPoints() const override;
        std::vector<cv::Point3f> getPoints3d() const override;
        std::vector<cv::Point2f> getPoints() const override;
        void getEyes(cv::Point2f& left_eye, cv::Point2f& right_eye) const override;
        ShapePose getPose() const override;
        cv::RotatedRect getRect() const override;

    private:
        std::vector<cv::Point2f> _points;
        ShapePose _pose;
        cv::RotatedRect _rect;
    };

    // Fails with code 0x727ff182 when the database cannot be read.
    explicit EsrFitter(const std::string& esr_database);

    using RegionFitter::fit;
    // `focal_length` > 0 in pixels (principal point at the image centre) estimates the pose.
    cv::Ptr<IShape> fit(const ImagePtr& image, const cv::RotatedRect& rrect, float focal_length) override;
    cv::Ptr<IShape> fitByEyes(const ImagePtr& image, const cv::Point2f& left_eye, const cv::Point2f& right_eye,
                              float focal_length) override;
    cv::Ptr<IShape> getMeanShape() const override;
    std::int32_t getFitterId() const override { return FITTER_ID_ESR; }

private:
    const cv::Mat& loadDatabase(const std::string& esr_database);

    EsrData _esr_data;
    PositPoseEstimator _pose_estimator;
};

}  // namespace qel::fitter
