#pragma once
// The liveness PAD pipeline (LIVENESS_ESTIMATOR "2d"): five networks per face object.
//
// LivenessDetectionModule, the two-scale module: for every face object (required "objects";
// isFaceObject, each with "keypoints" of the 21-point layouts; other objects are left as they
// are) the square spanned by the landmarks
// (Liveness2DEstimatorV2::faceSquare) is grown to about 2.7 and 4.0 times
// (Liveness2DModelV2::enlargedSquare) in the image with channels 0 and 2 exchanged, each cut to
// 80 x 80 floats (networkCrop) and scored by its own LivenessBaseModule stage (model versions 1
// and 2); the object's "liveness" gets "confidence", the mean of the two live probabilities, and
// "value", "REAL" above "liveness_threshold" (0.9), else "FAKE". The caller's image is not changed;
// one of other than 3 or 4 channels is refused (kLivenessStageChannelsCode), as is a Context
// without "image" (kNoImageCode).
//
// The PAD branch (LivenessPadModule, LivenessCB1Module, LivenessCB2Module): the face aligned by
// its key points (else cut by its box) through the PAD network, whose output ("output_ptr", a
// blob that carries its byte length) the first classifier turns into
// "output_data"."pad_1_result"; the second classifier fuses "output_data"."two_liveneses_result"
// into "output_data"."pad_confidence". Each classifier refuses an input of another size than its
// model takes.
//
// LivenessPadPipeline: the two-scale module, then per face object the PAD branch on
// (1 - pad_1_result, two-scale mean); "confidence" becomes the fused value and "value" "FAKE"
// below "confidence_threshold" (0.8), else "REAL". The five parts lie in "models_folder_path".
//
// A score that is not a finite number (a network's logits or a classifier's value) fails with
// 0x5e7a0c18 instead of reading as a verdict. The pipeline runs on a copy whose result moves into
// place (keepOnFailure): a failed run leaves the caller's Context and every handle into it as
// they were, no working key ("output_ptr", "output_data", "objects@current_id") in it.
#include <cstdint>
#include <memory>

#include <opencv2/core/mat.hpp>

#include "inference/server/processing_server.h"
#include "modules/legacy_inference_module.h"

namespace qel::modules {

constexpr std::uint32_t kLivenessNeedObjectsCode = 0xaa59e948;
constexpr std::uint32_t kLivenessStageDepthCode = 0x7a11d233;
constexpr std::uint32_t kLivenessStageChannelsCode = 0x11561385;
constexpr std::uint32_t kLivenessStageBatchCode = 0xcb64809c;
constexpr std::uint32_t kLivenessStageNoScoreCode = 0x3d6e2a01;  // a stage run left no score
constexpr std::uint32_t kPadDepthCode = 0x11113333;
constexpr std::uint32_t kPadNoBufferCode = 0x07656a9c;
constexpr std::uint32_t kPadBatchCode = 0xcb64809a;
constexpr std::uint32_t kPadInputSizeCode = 0x3d6e2a02;  // a classifier input of another size than its model's

// A single-model stage: made from its configuration (the kind's key provider) or, in tests, over a
// server made elsewhere.
template <class T>
class LivenessStage : public LegacyInferenceModule<T> {
public:
    using Context = data::context::v2::Context;
    explicit LivenessStage(const Context& config) : LegacyInferenceModule<T>(config) {}
    explicit LivenessStage(std::shared_ptr<inference::ProcessingServer> made) : LegacyInferenceModule<T>(std::move(made)) {}
};

// One crop's network: planar input of the model's [1, C, s, s], unscaled; writes "objects" =
// [{"liveness": probability of class 1}].
class LivenessBaseModule : public LivenessStage<LivenessBaseModule> {
public:
    using LivenessStage::LivenessStage;
    void preprocess(Context& ctx) override;
    void postprocess(inference::ByteBuffer output, Context& ctx) override;

    static inference::ModelKeyProvider modelKeyProvider();
};

class LivenessDetectionModule : public ProcessingBlock {
public:
    using Context = data::context::v2::Context;

    explicit LivenessDetectionModule(const Context& config);
    // Internal (tests): the module over stages made elsewhere.
    LivenessDetectionModule(std::shared_ptr<LivenessBaseModule> scale_2_7, std::shared_ptr<LivenessBaseModule> scale_4_0,
                            double liveness_threshold);
    ~LivenessDetectionModule() override;

    void process(Context& ctx) override;

private:
    void scoreObject(Context& ctx, const cv::Mat& working);
    float stageScore(LivenessBaseModule& stage, const cv::Mat& crop);

    std::shared_ptr<LivenessBaseModule> stage27;
    std::shared_ptr<LivenessBaseModule> stage40;
    float scale27 = 2.7f;
    float scale40 = 4.0f;
    double livenessThreshold = 0.9;
};

class LivenessPadModule : public LivenessStage<LivenessPadModule> {
public:
    using LivenessStage::LivenessStage;
    void process(Context& ctx) override;
    void preprocess(Context& ctx) override;
    void postprocess(inference::ByteBuffer output, Context& ctx) override;

    static inference::ModelKeyProvider modelKeyProvider();
};

class LivenessCB1Module : public LivenessStage<LivenessCB1Module> {
public:
    using LivenessStage::LivenessStage;
    void preprocess(Context& ctx) override;
    void postprocess(inference::ByteBuffer output, Context& ctx) override;

    static inference::ModelKeyProvider modelKeyProvider();
};

class LivenessCB2Module : public LivenessStage<LivenessCB2Module> {
public:
    using LivenessStage::LivenessStage;
    void preprocess(Context& ctx) override;
    void postprocess(inference::ByteBuffer output, Context& ctx) override;

    static inference::ModelKeyProvider modelKeyProvider();
};

class LivenessPadPipeline : public ProcessingBlock {
public:
    using Context = data::context::v2::Context;

    explicit LivenessPadPipeline(const Context& config);
    // Internal (tests): the pipeline over parts made elsewhere.
    LivenessPadPipeline(std::unique_ptr<LivenessPadModule> pad, std::unique_ptr<LivenessCB1Module> cb1,
                        std::unique_ptr<LivenessCB2Module> cb2, std::unique_ptr<LivenessDetectionModule> two_scale,
                        double confidence_threshold);
    ~LivenessPadPipeline() override;

    void process(Context& ctx) override;

private:
    void scoreObjects(Context& ctx);

    std::unique_ptr<LivenessPadModule> padStage;
    std::unique_ptr<LivenessCB1Module> firstClassifier;
    std::unique_ptr<LivenessCB2Module> secondClassifier;
    std::unique_ptr<LivenessDetectionModule> twoScale;
    double confidenceThreshold = 0.8;
};

}  // namespace qel::modules
