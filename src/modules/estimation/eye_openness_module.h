#pragma once
// The eye-openness block: for every face object (isFaceObject, each with "keypoints" "left_eye"
// and "right_eye" "proj", fractions of the image; other objects are left as they are) the face
// is aligned on the two eye centres to the 200 x 200 eye crop (face_geometry/eye_crop.h) and each
// eye's 53 x 53 region, left first, goes through the model: gray (channel 0 red), S x S from the model's input [1, S, S, 1], 8-bit
// values / 255, standardised over the patch (a constant patch gives zeros). The model's value p
// rises as the eye closes: "is_left_eye_open" / "is_right_eye_open" = {"value": 1 - p >
// "openness_threshold" (0.5693), "confidence": 1 - p}.
//
// A face at the picture's edge: an eye whose region the picture holds is judged; one whose
// region reaches past it (edge_bounds.h: black there turned open eyes closed) gets no verdict (one
// left from an earlier run is removed), and the faces after it are judged all the same.
//
// A Context without "objects" fails with 0x824dc576 "need objects". A float image is read as
// one of 0 to 255 (blockImage refuses values that are not finite numbers or lie far outside it),
// and eye points that are not finite or less than a pixel apart fail with kEyePointsCode: no
// verdict is made of them. The faces are judged on a copy whose result moves into place
// (keepOnFailure): after a run "image" is the caller's own and no working key ("cv_mat_image",
// "objects@current_id") is left, and a failed run leaves the caller's Context and every handle
// into it as they were, no face with a verdict. One run at a time.
#include "inference/server/processing_server.h"
#include "modules/legacy_inference_module.h"

namespace qel::modules {

template <class T>
class EyeOpennessInference : public LegacyInferenceModule<T> {
public:
    using Context = data::context::v2::Context;
    explicit EyeOpennessInference(const Context& config)
        : LegacyInferenceModule<T>(config), opennessThreshold(config.get<double>("openness_threshold", 0.5693)) {}

protected:
    // Internal (tests): a block over a server made elsewhere.
    EyeOpennessInference(std::shared_ptr<inference::ProcessingServer> made, const Context& config)
        : LegacyInferenceModule<T>(std::move(made)),
          opennessThreshold(config.get<double>("openness_threshold", 0.5693)) {}

    std::int32_t currentEye = 0;
    double opennessThreshold;
};

class EyeOpenessEstimationModule : public EyeOpennessInference<EyeOpenessEstimationModule> {
public:
    explicit EyeOpenessEstimationModule(const Context& config);
    ~EyeOpenessEstimationModule() override;

    void process(Context& ctx) override;
    void preprocess(Context& ctx) override;
    void postprocess(inference::ByteBuffer output, Context& ctx) override;

    static inference::ModelKeyProvider modelKeyProvider();

protected:
    EyeOpenessEstimationModule(std::shared_ptr<inference::ProcessingServer> made, const Context& config);

private:
    void processFaces(Context& ctx);
    void processFace(Context& ctx, const cv::Mat& image);
};

constexpr std::uint32_t kNeedObjectsCode = 0x824dc576;
constexpr std::uint32_t kEyeChannelsCode = 0x11561385;
constexpr std::uint32_t kEyePointsCode = 0x824dc577;

}  // namespace qel::modules
