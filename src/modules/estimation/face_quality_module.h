#pragma once
// The face quality block: every face object gets "quality" "total_score", the model's first
// value, from the face aligned by its "keypoints" (five-point map to the model's W x H, side the
// larger of the two) or cut by its "bbox" (truncated, clamped into the image; an empty cut is
// refused with 0x5e7a0c19). The model takes
// [1, 3, H, W] BGR planes of the raw values (gray made three equal channels, a fourth channel
// dropped; other channel counts refused). Objects need "class". Without "objects" the model runs
// on the whole image and the run then fails reading object 0, as the block always has; the other
// members of "quality" stay. The objects run on a copy whose result moves into place
// (keepOnFailure): a failed run leaves the caller's Context and every handle into it as they
// were, no object with a score. One run at a time.
#include "inference/server/processing_server.h"
#include "modules/legacy_inference_module.h"

namespace qel::modules {

class TotalQualityFaceEstimationModule : public LegacyInferenceModule<TotalQualityFaceEstimationModule> {
public:
    explicit TotalQualityFaceEstimationModule(const Context& config);
    ~TotalQualityFaceEstimationModule() override;

    void process(Context& ctx) override;
    void preprocess(Context& ctx) override;
    void postprocess(inference::ByteBuffer output, Context& ctx) override;

    static inference::ModelKeyProvider modelKeyProvider();

protected:
    // Internal (tests): a block over a server made elsewhere.
    explicit TotalQualityFaceEstimationModule(std::shared_ptr<inference::ProcessingServer> made);
};

constexpr std::uint32_t kQualityNoBufferCode = 0x07656a9c;
constexpr std::uint32_t kQualityBatchCode = 0xcb64809a;
constexpr std::uint32_t kQualityObjectCode = 0x833a1c60;
constexpr std::uint32_t kQualityChannelsCode = 0x9d4e2a06;

}  // namespace qel::modules
