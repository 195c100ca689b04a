#pragma once
// The face template extractor's network stages, each a legacy block over its own model: the
// backbone turns the face crop (aligned by "keypoints", else the "bbox" region, else the whole
// "image", resized to the model's input) into a feature map, "output_ptr"; a head turns that
// map into a unit-length vector of floats, "output_data" {"template_size", "template"}.
#include <cstdint>

#include "modules/legacy_inference_module.h"

namespace qel::modules {

class BackBoneModule : public LegacyInferenceModule<BackBoneModule> {
public:
    // "model_path" and "model_version" (the method row) of the stage; its key is the table's
    // "template_backbone_v<row>".
    explicit BackBoneModule(const Context& config);
    static inference::ModelKeyProvider modelKeyProvider();

    // Image depth other than 8-bit unsigned or 32-bit float: 0x3e9a1c01; a crop of other than
    // the model's channels (one channel is widened to three): 0x3e9a1c02. A "bbox" (corners in
    // either order) with a corner beyond the image's edges or not finite: 0x3e9a1c07; an empty
    // one: 0x3e9a1c08.
    void preprocess(Context& context) override;
    // A float output of any size becomes "output_ptr"; another element type: 0x3e9a1c03.
    void postprocess(inference::ByteBuffer output, Context& context) override;

    // Floats of the last feature map.
    std::int64_t featureCount() const { return features; }

private:
    std::int64_t features = 0;
};

class HeadBoneModule : public LegacyInferenceModule<HeadBoneModule> {
public:
    // "model_version" is the head's number (2 x row, plus 1 for the small features); its key is
    // the table's "template_head_v<number>".
    explicit HeadBoneModule(const Context& config);
    static inference::ModelKeyProvider modelKeyProvider();

    void preprocess(Context& context) override;
    // The first n floats, n the output's second dimension, scaled to unit length (a zero vector
    // stays); an output shorter than n floats or of another type: 0x3e9a1c04.
    void postprocess(inference::ByteBuffer output, Context& context) override;

    // Floats of the model's input, without the batch.
    std::int64_t inputCount() const;
};

}  // namespace qel::modules
