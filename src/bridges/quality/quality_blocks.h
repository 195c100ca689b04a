#pragma once
// The portrait-quality blocks whose work is done by object-interface components
// (portrait_components.h): QUALITY_ASSESSMENT_ESTIMATOR "assessment" version 1, the portrait
// quality assessment (portrait_assessment.h), and version 2, the portrait checks of passport
// photographs (face size, colour, resolution, glasses, rotation, eye distance, margins, eye
// openness, mouth, background, expression, mask, red eyes and the quality model's measures,
// each with its switch, and a total between 0 and 1).
//
// Both read the faces that a detection and a landmark block left in "objects" ("bbox",
// "confidence", "keypoints" with the 21 named landmarks, "pose") and write each face's
// "quality" map and its "confidence" (the sample's score). The block image is RGB; the
// components see the faces in blue, green, red order, the blocks' own colour arithmetic and the
// glasses block read RGB. Configuration: "sdk_path" (".."), "vultex_conf_dir" (sdk_path +
// "/conf/vultex/"), "config_name" (the main file; it must open), every file name relative and
// without "..". Grades run 1 best to n worst; the noise grade is read as n + 1 - grade.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

#include "bridges/quality/portrait_assessment.h"
#include "processing_block/processing_block.h"

namespace murn::vultex::zqu {

// Makes a block of a configuration Context under an installation root (the block factory).
using BlockMaker = std::function<std::unique_ptr<qel::modules::ProcessingBlock>(
    const qel::data::context::v2::Context& config, const std::string& root)>;

// The configuration directory of a block's Context ("vultex_conf_dir", ending in "/").
std::string configurationDirectory(const qel::data::context::v2::Context& config);

class QualityAssessmentEstimator : public qel::modules::ProcessingBlock {
public:
    // "config_name" is required (0xffeecc00).
    explicit QualityAssessmentEstimator(const qel::data::context::v2::Context& config);
    QualityAssessmentEstimator(const PortraitThresholds& thresholds, std::unique_ptr<PortraitComponents> components);
    ~QualityAssessmentEstimator() override;

    // Grades every object; a Context without "image" fails (kNoImageCode).
    void process(qel::data::context::v2::Context& context) override;

private:
    PortraitThresholds thresholds_;
    std::unique_ptr<PortraitComponents> components_;
};

// The check switches, in their order.
enum IcaoCheck {
    kSharpness, kIllumination, kFlare, kNoise, kDynamicRange, kWatermark, kBackground, kEyeOpenness, kMask,
    kNeutralEmotion, kEyeDistance, kMargin, kRotation, kResolution, kGrayScale, kFaceSize, kRedEye, kGlasses,
    kMouthOpenness, kIcaoCheckCount
};
extern const char* const kIcaoSwitchNames[kIcaoCheckCount];

struct IcaoSettings {
    PortraitThresholds thresholds;
    std::int32_t image_dpi_threshold = 450;
    float mouth_open_threshold = 0.1f;
    std::array<bool, kIcaoCheckCount> enabled;
    bool use_advanced_noise_score = false;
    IcaoSettings() { enabled.fill(true); }
    // The Context's keys over the thresholds given.
    static IcaoSettings read(const qel::data::context::v2::Context& config, const PortraitThresholds& thresholds);
};

// Pieces of the checks.
std::int32_t minImageDpi(std::int32_t width, std::int32_t height);
double faceSizeOnImage(const cv::Rect& face, std::int32_t width, std::int32_t height);
bool isImageGray(const cv::Mat& rgb_face);
// The red part of an eye's square on the RGB image (0 .. 255): pixels whose red is above 100
// and above green plus blue.
cv::Mat eyeCrop(const cv::Mat& rgb, const cv::Point2f& eye);
float redEyeScore(const cv::Mat& crop);
// The mouth measure of a "keypoints" map on a width x height image and whether it counts as
// open; false when the fitter type has none ("mesh"). "fda": the mouth's width over the height
// from the eyes' midpoint to the chin, in pixels (fractions would mix the two axes' scales);
// "tddfa": the larger lip-corner angle over pi, of the last 68 points (the last fit's: an
// earlier fit of another kind leaves its points before them; fewer fail with kShortTddfaFitCode).
// A measure that is not a number (coincident points) fails with kMouthMeasureCode.
bool mouthOpenness(const qel::data::context::v2::Context& keypoints, float threshold, int width, int height,
                   float& score, bool& open);
// round(S) / 100, halves away from zero.
double icaoTotal(double score);

class QualityIcaoEstimator : public qel::modules::ProcessingBlock {
public:
    QualityIcaoEstimator(const qel::data::context::v2::Context& config, const BlockMaker& make_block);
    QualityIcaoEstimator(const IcaoSettings& settings, std::unique_ptr<PortraitComponents> components);
    ~QualityIcaoEstimator() override;

    void process(qel::data::context::v2::Context& context) override;

private:
    void estimateObject(qel::data::context::v2::Context& context);

    IcaoSettings settings_;
    std::unique_ptr<PortraitComponents> components_;
};

// The blocks as the factory makes them.
std::unique_ptr<qel::modules::ProcessingBlock> makeQualityAssessmentBlock(const qel::data::context::v2::Context& config,
                                                                          const BlockMaker& make_block);

}  // namespace murn::vultex::zqu
