#pragma once
// The per-face estimation blocks on the estimation frame (base_estimation_module.h): each runs
// its model once per face object, cut by the crop kind of its version, and writes its keys into
// the object (or into new face objects when the Context has none). Model values that are not
// finite are refused before anything is written.
//
//   AgeEstimationModule      "model_version" 1: crop 0, 2: crop 1; "age" = value rounded half away
//                            from zero (64-bit).
//   GenderEstimationModule   1: crop 0, 2 and 3: crop 1; "gender" "MALE" below 0.5, else "FEMALE".
//   EmotionsEstimationModule crop 0; "emotions" = [{"emotion", "confidence"}] in label order, the
//                            softmax of at most seven scores (the maximum subtracted first).
//   MaskEstimationModule     1: crop 0, 2: crop 1; "has_medical_mask" {"value": score >
//                            "confidence_threshold" (0.5), "confidence": score}.
//   GlassesEstimationModule  crop 2; gray standardised over the crop, three equal planes (a model
//                            of other than 3 channels refused); "glasses" {"value": s >
//                            "confidence_threshold" (0.78), "confidence": s}, s the raw score
//                            rescaled from -42.2..10.7 to 0..1 (below -42.2 held at 0 only for
//                            face objects).
// Other "model_version"s fail with std::runtime_error "not support version". Not for concurrent
// runs of one block (the factory's wrapper refuses them).
#include <array>
#include <string>

#include "inference/server/processing_server.h"
#include "modules/base_estimation_module.h"

namespace qel::modules {

// The emotion labels, in the order of the emotion model's scores.
extern const std::array<std::string, 7> kEmotionLabels;

class AgeEstimationModule : public BaseEstimationModule {
public:
    explicit AgeEstimationModule(const Context& config);
    ~AgeEstimationModule() override;
    static inference::ModelKeyProvider modelKeyProvider();
};

class GenderEstimationModule : public BaseEstimationModule {
public:
    explicit GenderEstimationModule(const Context& config);
    ~GenderEstimationModule() override;
    static inference::ModelKeyProvider modelKeyProvider();
};

class EmotionsEstimationModule : public BaseEstimationModule {
public:
    explicit EmotionsEstimationModule(const Context& config);
    ~EmotionsEstimationModule() override;
    static inference::ModelKeyProvider modelKeyProvider();
};

class MaskEstimationModule : public BaseEstimationModule {
public:
    explicit MaskEstimationModule(const Context& config);
    ~MaskEstimationModule() override;
    static inference::ModelKeyProvider modelKeyProvider();
};

class GlassesEstimationModule : public BaseEstimationModule {
public:
    explicit GlassesEstimationModule(const Context& config);
    ~GlassesEstimationModule() override;
    static inference::ModelKeyProvider modelKeyProvider();
};

// Error codes of the estimation blocks.
constexpr std::uint32_t kEstimationBatchCode = 0xcb64809c;
constexpr std::uint32_t kEmotionBatchCode = 0x7b64809c;
constexpr std::uint32_t kTooManyEmotionsCode = 0x9d4e2a01;
constexpr std::uint32_t kGlassesChannelsCode = 0x9d4e2a02;

}  // namespace qel::modules
