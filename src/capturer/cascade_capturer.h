#pragma once
// A list of capturers built from the files a configuration names, tried in turn: each request
// is answered by the first member that gives a result; history resets and parameters go to
// every member. Members are reached only through the cascade, under its busy mark.
#include <string>
#include <vector>

#include "capturer/capturer.h"

namespace murn::vultex {

class ConfigWithOverrides;

class CascadeCapturer : public Capturer {
public:
    // Members from the texts of `cascade`, each relative to the cascade file's folder, without
    // overrides. Chains of cascades deeper than eight capturers are refused.
    CascadeCapturer(const ConfigWithOverrides& config, const std::string& root);
    ~CascadeCapturer() override;

protected:
    void resetHistoryImpl() override;
    std::vector<RawSample> captureImpl(const ImagePtr& image) override;
    RawSample manualCaptureImpl(const ImagePtr& image, const cv::Point2f& left_eye,
                                const cv::Point2f& right_eye) override;
    RawSample manualCaptureImpl(const ImagePtr& image, const std::vector<cv::Point3f>& points) override;
    std::int32_t getTypeImpl() override;
    void setParameterImpl(const std::string& name, double value) override;

private:
    std::vector<std::unique_ptr<Capturer>> _capturers;
};

}  // namespace murn::vultex
