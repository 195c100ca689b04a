#pragma once
// The capturer that finds faces in each image with one face-and-landmarks detector built from
// its configuration, fits iris points on request and turns every face into a sample. Profile
// capturers get widened rectangles without landmarks; a right-profile capturer detects on the
// mirrored image and maps the faces back.
#include <cstdint>
#include <memory>
#include <string>

#include "capturer/capturer.h"
#include "detector/face_detector.h"
#include "detector/lbf/lbf_detector_loader.h"
#include "fitter/iris_fitter.h"

namespace murn::vultex {

class ConfigWithOverrides;

class FLDCapturer : public Capturer {
public:
    FLDCapturer(const ConfigWithOverrides& config, const std::string& root);

protected:
    void resetHistoryImpl() override;
    std::vector<RawSample> captureImpl(const ImagePtr& image) override;
    RawSample manualCaptureImpl(const ImagePtr& image, const cv::Point2f& left_eye,
                                const cv::Point2f& right_eye) override;
    RawSample manualCaptureImpl(const ImagePtr& image, const std::vector<cv::Point3f>& points) override;
    std::int32_t getTypeImpl() override { return _type; }
    void setParameterImpl(const std::string& name, double value) override;

private:
    cv::Ptr<qel::FaceAndLandmarksDetector> _fld;
    std::unique_ptr<qel::detector::LbfDetectorShare> _detector_loader;  // the tracker's LBF engine
    std::int32_t _type = CAPTURER_TYPE_FRONTAL;
    bool _iris_enabled = false;
    cv::Ptr<qel::fitter::IrisFitter> _iris_fitter;
    bool _downscale_samples = false;
};

// The sample rectangle of a profile detection: centre moved by (0.45, -0.25) widths, both sides
// 2.1 widths; for a right profile detected on the mirrored image, mapped back onto an image of
// `cols` columns.
cv::RotatedRect profileRect(const cv::RotatedRect& detected, bool right_profile, int cols);

}  // namespace murn::vultex
