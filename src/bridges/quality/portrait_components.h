#pragma once
// What the portrait-quality and portrait-check blocks ask of their components: the
// object-interface estimators (quality, emotions, mask, eye openness, background), the
// portrait quality model and the glasses block. `EstimatorComponents` answers through the
// real components; tests give their own answers. Every component sees the sample as the
// object interface does, its image in blue, green, red order.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "data/context/v2/context.h"

namespace murn::vultex {
class RawSample;
class QualityEstimator;
class EmotionsEstimator;
class FaceAttributesEstimator;
}  // namespace murn::vultex
namespace qel {
class QualityModelV3;
}
namespace qel::modules {
class ProcessingBlock;
}

namespace murn::vultex::zqu {

class PortraitComponents {
public:
    struct Verdict {
        bool value = false;
        float score = 0;
    };
    struct Eyes {
        bool left = false, right = false;
        float left_score = 0, right_score = 0;
    };
    // The emotion list: (emotion number, confidence) as the estimator wrote it.
    using Emotions = std::vector<std::pair<std::uint32_t, float>>;

    virtual ~PortraitComponents() = default;
    virtual Emotions emotions(const RawSample& sample) = 0;
    virtual Verdict mask(const RawSample& sample) = 0;
    virtual Eyes eyes(const RawSample& sample) = 0;
    virtual Verdict background(const RawSample& sample) = 0;
    // The quality estimator's six grades: lighting, noise, blur, flare, dynamic range, watermark.
    virtual std::array<std::int32_t, 6> quality(const RawSample& sample) = 0;
    // The quality model's eight measures of the sample's face: dynamic range, flare, lighting,
    // noise, network noise, algorithmic noise, blur, watermark.
    virtual std::array<std::int32_t, 8> icaoGrades(const RawSample& sample) = 0;
    // The glasses block on a Context of the image and one object; none when the block gives that
    // face no verdict (a face the picture does not hold).
    virtual std::optional<Verdict> glasses(qel::data::context::v2::Context& context) = 0;
    // The grade count of the quality estimator or model (grades run 1 best to n worst).
    virtual std::int32_t gradations() const = 0;
};

// A quality configuration file's gradation count: "num_quality_gradations", 5 when 0 or absent.
std::int32_t qualityGradations(const std::string& quality_config_path);

// Components made from configuration files; absent ones fail when asked.
class EstimatorComponents : public PortraitComponents {
public:
    EstimatorComponents();
    ~EstimatorComponents() override;

    std::unique_ptr<QualityEstimator> quality_estimator;
    std::unique_ptr<qel::QualityModelV3> quality_model;
    std::unique_ptr<qel::modules::ProcessingBlock> glasses_block;
    std::unique_ptr<EmotionsEstimator> emotions_estimator;
    std::unique_ptr<FaceAttributesEstimator> mask_estimator;
    std::unique_ptr<FaceAttributesEstimator> eyes_estimator;
    std::unique_ptr<FaceAttributesEstimator> background_estimator;
    std::int32_t quality_gradations = 5;

    Emotions emotions(const RawSample& sample) override;
    Verdict mask(const RawSample& sample) override;
    Eyes eyes(const RawSample& sample) override;
    Verdict background(const RawSample& sample) override;
    std::array<std::int32_t, 6> quality(const RawSample& sample) override;
    std::array<std::int32_t, 8> icaoGrades(const RawSample& sample) override;
    std::optional<Verdict> glasses(qel::data::context::v2::Context& context) override;
    std::int32_t gradations() const override { return quality_gradations; }
};

// A configuration or network file name given by a Context or a configuration file: relative,
// without "..", else `code` naming `what`.
void checkRelativeName(const std::string& name, const std::string& what, std::int32_t code);

// Codes of the blocks' own refusals.
constexpr std::int32_t kConfigNotOpenedCode = 0x7a4e1c01;  // the main configuration file did not open
constexpr std::int32_t kNotRelativeNameCode = 0x7a4e1c02;  // a file name absolute or with ".."
constexpr std::int32_t kNoImageCode = 0x7a4e1c03;          // the quality-assessment block without "image"
constexpr std::int32_t kSampleFailedCode = 0x7a4e1c04;     // the face too small for a sample
constexpr std::int32_t kFaceOutOfReachCode = 0x7a4e1c15;   // a face box or landmark not a number near the image
constexpr std::int32_t kPoseAnglesCode = 0x7a4e1c16;       // a head angle not a number from -180 to 180
constexpr std::int32_t kFaceOutsideCode = 0x7a4e1c17;      // a face box that keeps no pixel of the image
constexpr std::int32_t kMouthMeasureCode = 0x7a4e1c18;     // mouth landmarks that give no measure
constexpr std::int32_t kShortTddfaFitCode = 0x7a4e1c19;    // a TDDFA fit of fewer than 68 points

}  // namespace murn::vultex::zqu
