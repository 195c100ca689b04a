#pragma once
// The capturer for faces the caller has located: by two eye points (landmarks fitted by the
// configured fitters, or the two eyes alone without fitters) or by a complete landmark set.
// Immutable after construction; the base's busy mark guards its captures.
#include <cstdint>
#include <string>
#include <vector>

#include "capturer/capturer.h"
#include "fitter/fitter.h"

namespace murn::vultex {

class ConfigWithOverrides;

class ManualCapturer : public Capturer {
public:
    // From a capturer configuration; `root` is the installation root.
    ManualCapturer(const ConfigWithOverrides& config, const std::string& root);
    // With the given fitters (none: the eyes alone); `points_source` is the fitted sets'.
    ManualCapturer(bool downscale, std::int32_t points_source, std::vector<cv::Ptr<qel::fitter::IFitter>> fitters);

    // The two-point set of the eyes (features 10 and 11), points source PS_UNDEFINED.
    static qel::fitter::QelKeyPoints keypointsFromEyes(const cv::Point2f& left_eye, const cv::Point2f& right_eye);

protected:
    void resetHistoryImpl() override {}
    std::vector<RawSample> captureImpl(const ImagePtr& image) override;
    RawSample manualCaptureImpl(const ImagePtr& image, const cv::Point2f& left_eye,
                                const cv::Point2f& right_eye) override;
    RawSample manualCaptureImpl(const ImagePtr& image, const std::vector<cv::Point3f>& points) override;
    std::int32_t getTypeImpl() override { return CAPTURER_TYPE_FRONTAL; }
    void setParameterImpl(const std::string& name, double value) override;

private:
    bool _downscale = false;
    std::int32_t _points_source = -1;
    std::vector<cv::Ptr<qel::fitter::IFitter>> _fitters;
};

}  // namespace murn::vultex
