#pragma once
// The ULD face detector: one to three prior-box networks (the parts) run one after another on
// the caller's image. Each part letterboxes the image into its input [1, H, W, C] (centred,
// zero padding, values (v - 127) / 128, the image's own channel order), decodes one box and one
// face score per prior (six values a prior: unused, score, centre x, centre y, log width, log
// height; variances 0.1 and 0.2) and merges its candidates by score-weighted averaging into
// "objects@data" (erased before the first part runs, so nothing a caller put there is taken for a
// detection); the block keeps the best box of each group across the parts and replaces
// "objects" with the faces whose score reaches "confidence_threshold", the parts of faces
// (boxes lying mostly inside a larger face's box, detector::dropPartsOfFaces) left out.
//
// Configuration: "model_path_part_1" .. "model_path_part_3" (strings), "precision_level" (any
// number, 1: one part, 2: two, 3 and above: three), "confidence_threshold" (0.7) and
// "iou_threshold" (0.2) of the block, "coarse_confidence_threshold" (0.3), "iou_threshold",
// "min_size" and "max_size" (0: none) of every part.
//
// A gray image is read as its colour form when the model takes three channels. Refused before
// the network reads them: an image neither 8-bit nor float or of values no network reads
// (blockImage, 0 to 255), an image of other than C channels (code 0x4f1c7a01), an output
// shorter than six values a prior or not 32-bit float (code 0x4f1c7a02). A failed run leaves
// the caller's Context as it was. One run at a time (the block factory's wrapper).
#include <array>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "data/context/v2/context.h"
#include "modules/legacy_inference_module.h"
#include "processing_block/processing_block.h"

namespace qel::modules {

// The priors of a model input of width x height (320 x 240, 640 x 480 or 1280 x 960; another
// width fails with kUldInputWidthCode): centre x, centre y, width, height as fractions of
// the input, level by level, row by row, cell by cell, size by size.
std::vector<std::array<float, 4>> uldPriors(long long width, long long height);

constexpr std::uint32_t kUldImageChannelsCode = 0x4f1c7a01;
constexpr std::uint32_t kUldShortOutputCode = 0x4f1c7a02;
constexpr std::uint32_t kUldInputWidthCode = 0x4f1c7a04;

class UldCNNDetectorInference : public LegacyInferenceModule<UldCNNDetectorInference> {
public:
    explicit UldCNNDetectorInference(const data::context::v2::Context& config);
    ~UldCNNDetectorInference() override;

    void preprocess(data::context::v2::Context& run) override;
    void postprocess(inference::ByteBuffer output, data::context::v2::Context& run) override;

    static inference::ModelKeyProvider modelKeyProvider();

    // Centre x, centre y, width, height, fractions of the model input.
    const std::vector<std::array<float, 4>>& priorBoxes() const { return priors; }

private:
    double minSize = 0;
    double maxSize = 0;
    float coarseConfidenceThreshold = 0.3f;
    float iouThreshold = 0.2f;
    std::int32_t priorCount = 0;
    std::vector<std::array<float, 4>> priors;
    cv::Rect2f placement;
    // Kept from run to run: the scaled image and the network input.
    cv::Mat resized;
    inference::ByteBuffer input;
    std::size_t inputBytes = 0;
};

class UldCNNDetectorModule : public ProcessingBlock {
public:
    explicit UldCNNDetectorModule(const data::context::v2::Context& config);
    ~UldCNNDetectorModule() override;

    void process(data::context::v2::Context& caller) override;

    std::size_t partCount() const { return parts.size(); }

private:
    void detect(data::context::v2::Context& caller);

    std::vector<std::unique_ptr<ProcessingBlock>> parts;
    float confidenceThreshold = 0.7f;
    float iouThreshold = 0.2f;
};

}  // namespace qel::modules
