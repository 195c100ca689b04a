#pragma once
// The presentation-attack block (LIVENESS_ESTIMATOR "2d" 2 to 4, "2d_light" 1 to 4) and the
// liveness ensemble block ("2d_ensemble", "2d_ensemble_light", "2d_ensemble_heavy").
//
// PadEstimationInference: the whole image (crop kind 3) as ImageNet-standardised planes through a
// model of two outputs: six class scores (none, replay, photo, regions, 2d_mask, 3d_mask) and at
// least three scores of a second head (none, replay, photo). With p and q their softmaxes, "none"
// is min(p0, q0), "replay" and "photo" the larger of the heads', the rest p's; the record
// {"confidence": none, "value": "REAL" above the threshold, else "FAKE", "attack_type_scores",
// "attack_type": the first highest} goes into the current object's "liveness", or into a new
// face object when the Context has none. Outputs shorter than that are refused before anything
// is written.
//
// PadEstimationModule: one face object when the Context has "objects" (another number of faces:
// 0xd590b2aa).
//
// LivenessEnsembleModule: exactly one face object (else 0xd590b2aa); the presentation-attack
// score and the live score of a 2D model on the face aligned by its key points (1 - the largest
// probability of classes 3 to 5 of at least six), fused by their minimum; "liveness" keeps only
// "confidence" and "value".
//
// Both judge the face object (isFaceObject) and leave any other as it is. They run on a copy
// whose result moves into place (keepOnFailure): a failed run leaves the caller's Context and
// every handle into it as they were.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "modules/base_estimation_module.h"

namespace qel::modules {

constexpr std::uint32_t kOneObjectCode = 0xd590b2aa;
constexpr std::uint32_t kPadOutputBatchCode = 0xcb64809c;
constexpr std::uint32_t kPadShortOutputCode = 0x3d6e2a04;  // fewer scores than the decoding reads

// The six names, index 0 the live class.
const std::array<std::string, 6>& attackTypeNames();

namespace pad_details {
// The record of one run's outputs (null output: an empty Context).
data::context::v2::Context attackRecord(const inference::ByteBuffer& output, const inference::Shapes& shapes,
                                        float threshold);
// 1 - the largest probability of classes 3 to 5 of the first output.
double liveScoreOf2D(const inference::ByteBuffer& output, const inference::Shapes& shapes);
// The record placed as the current object's "liveness", or in a new face object.
void placeLiveness(data::context::v2::Context& ctx, data::context::v2::Context record);
// The ImageNet means and deviations of the liveness models' planes.
inline void imageNetStandardisation(double mean[3], double spread[3]) {
    const double m[3] = {0.485, 0.456, 0.406}, d[3] = {0.229, 0.224, 0.225};
    for (int c = 0; c < 3; ++c) {
        mean[c] = m[c];
        spread[c] = d[c];
    }
}
}  // namespace pad_details

template <class T, TypeCrop Crop>
class PadEstimationInference : public BaseEstimationInference<T, Crop> {
public:
    using Context = data::context::v2::Context;

    explicit PadEstimationInference(const Context& config) : BaseEstimationInference<T, Crop>(config) { init(config); }
    // Internal (tests): over a server made elsewhere.
    PadEstimationInference(std::shared_ptr<inference::ProcessingServer> made, const Context& config)
        : BaseEstimationInference<T, Crop>(std::move(made), config) {
        init(config);
    }

    void postprocess(inference::ByteBuffer output, Context& ctx) override {
        if (!output) return;
        pad_details::placeLiveness(
            ctx, pad_details::attackRecord(output, this->server->inferSession()->outputShapes(), confidenceThreshold));
    }

private:
    void init(const Context& config) {
        confidenceThreshold = static_cast<float>(config.getRetypedOrDefault<double>("confidence_threshold", 0.5));
        pad_details::imageNetStandardisation(this->mean, this->spread);
        this->normalize = true;
        this->swapColours = false;
    }

    float confidenceThreshold = 0.5f;
};

template <class T, TypeCrop Crop>
class Liveness2DEstimationInference : public BaseEstimationInference<T, Crop> {
public:
    using Context = data::context::v2::Context;

    explicit Liveness2DEstimationInference(const Context& config) : BaseEstimationInference<T, Crop>(config) { init(); }
    Liveness2DEstimationInference(std::shared_ptr<inference::ProcessingServer> made, const Context& config)
        : BaseEstimationInference<T, Crop>(std::move(made), config) {
        init();
    }

    void postprocess(inference::ByteBuffer output, Context& ctx) override {
        if (!output) return;
        Context record;
        record["confidence"] = pad_details::liveScoreOf2D(output, this->server->inferSession()->outputShapes());
        pad_details::placeLiveness(ctx, std::move(record));
    }

private:
    void init() {
        pad_details::imageNetStandardisation(this->mean, this->spread);
        this->normalize = true;
        this->swapColours = false;
    }
};

class PadEstimationModule : public BaseEstimationModule {
public:
    explicit PadEstimationModule(const Context& config);
    // Internal (tests): over an inner block made elsewhere.
    PadEstimationModule(const Context& config, std::unique_ptr<ProcessingBlock> inner);
    ~PadEstimationModule() override;

    void process(Context& ctx) override;

    static inference::ModelKeyProvider modelKeyProvider();
};

class LivenessEnsembleModule : public ProcessingBlock {
public:
    using Context = data::context::v2::Context;

    explicit LivenessEnsembleModule(const Context& config);
    // Internal (tests): over stages made elsewhere.
    LivenessEnsembleModule(std::unique_ptr<ProcessingBlock> first, std::unique_ptr<ProcessingBlock> second,
                           double confidence_threshold);
    ~LivenessEnsembleModule() override;

    void process(Context& ctx) override;

    static inference::ModelKeyProvider modelKeyProvider();

private:
    std::unique_ptr<ProcessingBlock> firstStage;
    std::unique_ptr<ProcessingBlock> secondStage;
    double confidenceThreshold = 0.5;
};

}  // namespace qel::modules
