#pragma once
// The three CNN quality models. V1 grades noise and lighting by two networks on the
// standardized 200 x 200 crop, on five gradations. V2 keeps the noise network and measures
// lighting from the brightness of the face halves and blur from the gradient a Gaussian blur
// takes away, on n gradations. V3 adds a 112 x 112 crop: noise from a network and three
// classical estimates, dynamic range from a histogram, watermarks from a second network.
// Each network's input size is checked when it is loaded.
#include <string>

#include "config/runtime_settings.h"
#include "estimators/quality/quality_model.h"

namespace qel {

class QualityModelV1 : public QualityModel {
public:
    QualityModelV1(const std::string& noise_path, const std::string& lighting_path,
                   const qel::cnn::RuntimeSettings& settings);
    void estimate(Grades& grades, Regions& regions) override;
    float runNetwork(const cv::Ptr<qel::cnn::Module>& model, const cv::Mat& img) override;
    float dynamicRange() override;
    float noise() override;
    float blur() override;
    float lighting() override;

private:
    void reduceFaceRegion() override;
};

class QualityModelV2 : public QualityModel {
public:
    // `unused_path` is not opened; `gradations` must be positive.
    QualityModelV2(const std::string& noise_path, const std::string& unused_path, std::int32_t gradations,
                   const qel::cnn::RuntimeSettings& settings);
    void estimate(Grades& grades, Regions& regions) override;
    float runNetwork(const cv::Ptr<qel::cnn::Module>& model, const cv::Mat& img) override;
    float dynamicRange() override;
    float noise() override;
    float blur() override;
    float lighting() override;

private:
    std::int32_t _gradations;
};

class QualityModelV3 : public QualityModel {
public:
    // `gradations` must be positive.
    QualityModelV3(const std::string& noise_path, const std::string& watermark_path, std::int32_t gradations,
                   const qel::cnn::RuntimeSettings& settings);
    void estimate(Grades& grades, Regions& regions) override;
    float runNetwork(const cv::Ptr<qel::cnn::Module>& model, const cv::Mat& img) override;
    float dynamicRange() override;
    float noise() override;
    float blur() override;
    float lighting() override;

    struct NoiseComponents {
        float network = 0;
        float algorithmic = 0;
    };
    NoiseComponents noiseComponents();
    float watermark();
    // After `prepare`: dynamic range, flare, lighting, noise, network noise, algorithmic
    // noise, blur and watermark gradations.
    void estimateExtended(std::int32_t& dynamic_range, std::int32_t& flare, std::int32_t& lighting,
                          std::int32_t& noise, std::int32_t& network_noise, std::int32_t& algorithmic_noise,
                          std::int32_t& blur, std::int32_t& watermark);

protected:
    cv::Mat _small_crop;  // the aligned 112 x 112 crop, CV_8UC3

private:
    bool keepsNetInput() const override { return false; }
    void prepareSmallCrop(const cv::Mat& rgb, const qel::fitter::QelKeyPoints& keypoints) override;
    // The noise combination of the network and the algorithmic scores.
    static float combinedNoise(const NoiseComponents& components);

    cv::Ptr<qel::cnn::Module> _watermark_net;
    std::int32_t _gradations;
};

}  // namespace qel
