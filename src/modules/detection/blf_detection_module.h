#pragma once
// The BLF face detector: one network over the whole image stretched to its input [1, H, W, 3]
// (area resize, channels reversed, v * 2 / 255 - 1 for 8-bit values; float values, read as -1
// to 1, as they are: blockImage refuses values far outside) scores a fixed list of anchors and
// regresses a box and six key points for each ([1, N, 16] and [1, N, 1], in either order).
// Candidates above "confidence_threshold" are suppressed online (a later, better candidate
// removes the earlier ones it overlaps above "iou_threshold"; a negative threshold keeps every
// candidate); each face box is made from the key points and replaces "objects" (boxes relative
// to the caller's image, not clamped), after the size filter ("min_size", "max_size").
//
// The anchors are the bytes after the model in the file: a count, then centre x, centre y,
// y scale, x scale per anchor (floats, fractions of the input). A block is refused at
// construction (code 0x3b1f0a01) unless the model takes three channels, gives the two outputs
// and the block holds at least one anchor, the count's records lie within those bytes and the
// count equals both outputs' N. One run at a time (the block factory's wrapper).
#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core/types.hpp>

#include "data/context/v2/context.h"
#include "modules/legacy_inference_module.h"

namespace qel::modules {

constexpr std::uint32_t kBlfModelCode = 0x3b1f0a01;
constexpr std::uint32_t kBlfImageCode = 0x3b1f0a02;
constexpr std::uint32_t kBlfEmptyImageCode = 0x3b1f0a03;

namespace BLFDetection {

struct Anchor {
    float cx, cy, yScale, xScale;
};

template <class T>
class BLFDetectionInference : public LegacyInferenceModule<T> {
public:
    using Context = data::context::v2::Context;

    explicit BLFDetectionInference(const Context& config);
    ~BLFDetectionInference() override;

    void preprocess(Context& run) override;
    void postprocess(inference::ByteBuffer output, Context& run) override;

    const std::vector<Anchor>& anchorList() const { return anchors; }

protected:
    std::vector<Anchor> anchors;
    float xScale = 0;
    float yScale = 0;
    float iouThreshold = 0.5f;
    float confidenceThreshold = 0.67f;
    double minSize = 0;
    double maxSize = 0;
};

}  // namespace BLFDetection

// Configuration: "confidence_threshold" (0.67) and "iou_threshold" (0.5), each a double when
// present; "min_size" and "max_size", any number (0: none).
class BLFDetectionModule : public BLFDetection::BLFDetectionInference<BLFDetectionModule> {
public:
    explicit BLFDetectionModule(const data::context::v2::Context& config);
    ~BLFDetectionModule() override;

    static inference::ModelKeyProvider modelKeyProvider();
};

}  // namespace qel::modules
