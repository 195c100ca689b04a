#pragma once
// The capturer that follows faces over the images of one stream with an FDA tracker and
// gives a sample for every good face updated on the image, with its track id.
#include <string>

#include "capturer/capturer.h"

namespace qel::fdatracker {
class FDATracker;
}

namespace murn::vultex {

class ConfigWithOverrides;

class FDATrackerCapturer : public Capturer {
public:
    FDATrackerCapturer(const ConfigWithOverrides& config, const std::string& root);
    ~FDATrackerCapturer() override;

protected:
    void resetHistoryImpl() override;
    std::vector<RawSample> captureImpl(const ImagePtr& image) override;
    RawSample manualCaptureImpl(const ImagePtr& image, const cv::Point2f& left_eye,
                                const cv::Point2f& right_eye) override;
    RawSample manualCaptureImpl(const ImagePtr& image, const std::vector<cv::Point3f>& points) override;
    std::int32_t getTypeImpl() override { return CAPTURER_TYPE_FRONTAL; }
    void setParameterImpl(const std::string& name, double value) override;

private:
    bool _downscale_samples = false;
    cv::Ptr<qel::fdatracker::FDATracker> _tracker;
};

}  // namespace murn::vultex
