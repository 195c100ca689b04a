#pragma once
// The human pose block: 17 named key points for every body object of a Context, all objects
// through the model in one batch. Each object's "bbox" (fractions) is widened to the aspect
// 192 : 256 and by 1.25, cut with zero padding, letterboxed to the model's W x H with the colour
// (200, 0, 0), its channels 0 and 2 exchanged, 8-bit values / 255, and each plane c made
// (v - mean[c]) / deviation[c] (0.485, 0.456, 0.406; 0.229, 0.224, 0.225). The model gives
// [N, 17, 64, 48] heatmaps; each point is the first maximum of its heatmap, mapped back through
// the heatmap stride 4, the letterbox and the box. Each object's "keypoints" becomes a map of
// the label map's names: {"proj": [x / width, y / height], "confidence": peak}; objects of the
// same "id" get the points of the last of them.
//
// Configuration: "label_map" (required: a JSON file naming the points 0 to 16, each once, by
// distinct names), "raw_output" (bool, false: when true nothing is written), "model_path".
// A Context without objects, or with none, runs no model and changes nothing. One run at a time.
#include <map>
#include <string>

#include "inference/server/processing_server.h"
#include "modules/legacy_inference_module.h"

namespace qel::modules {

class HpeResnetV1DModule : public LegacyInferenceModule<HpeResnetV1DModule> {
public:
    explicit HpeResnetV1DModule(const Context& config);
    ~HpeResnetV1DModule() override;

    void process(Context& ctx) override;
    void preprocess(Context& ctx) override;
    void postprocess(inference::ByteBuffer output, Context& ctx) override;

    static inference::ModelKeyProvider modelKeyProvider();

protected:
    // Internal (tests): a block over a server made elsewhere.
    HpeResnetV1DModule(std::shared_ptr<inference::ProcessingServer> made, const Context& config);

private:
    void readConfig(const Context& config);

    bool rawOutput = false;
    std::map<int, std::string> labelMap;
};

constexpr int kPosePoints = 17;
constexpr int kHeatmapRows = 64;
constexpr int kHeatmapCols = 48;
constexpr std::uint32_t kPoseImageCode = 0x11113333;
constexpr std::uint32_t kPoseOutputCode = 0x9d4e2a03;
constexpr std::uint32_t kPoseLabelsCode = 0x9d4e2a04;
constexpr std::uint32_t kPoseChannelsCode = 0x9d4e2a05;
constexpr std::uint32_t kPoseEmptyImageCode = 0x9d4e2a31;

}  // namespace qel::modules
