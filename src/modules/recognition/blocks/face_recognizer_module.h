#pragma once
// The face template extractor block: every face object of "objects" (or, with "without_objects",
// the whole image when there is none) gets a template of the method in the block template form,
// from the backbone and the two heads (model_path + "/part1.enc" to "/part3.enc"), packed to 4-bit
// values with the method's scales, and a new uuid: "face_template" {"template", "uuid"}, or with
// "use_old_specification" the older "template"[face_template_extractor_<method>] blob. The faces
// run on a copy whose result moves into place (keepOnFailure): a failed run leaves the caller's
// Context and every handle into it as they were, no face with a template.
#include <cstdint>
#include <memory>
#include <string>

#include "processing_block/processing_block.h"

namespace qel::modules {

class BackBoneModule;
class HeadBoneModule;

class FaceRecognizerModule : public ProcessingBlock {
public:
    explicit FaceRecognizerModule(const data::context::v2::Context& config);
    ~FaceRecognizerModule() override;
    void process(data::context::v2::Context& data) override;
    // Runs the stages on one face's input and writes its template into `object`. A head whose
    // input is not the backbone's feature map: 0x3e9a1c05; a head output shorter than the
    // method's count: 0x3e9a1c06.
    void processDetection(data::context::v2::Context& input, data::context::v2::Context& object);

private:
    void extract(data::context::v2::Context& data);

    std::unique_ptr<BackBoneModule> backbone;
    std::unique_ptr<HeadBoneModule> featuresHead;
    std::unique_ptr<HeadBoneModule> smallFeaturesHead;
    std::string name;
    std::int32_t featureCount;
    std::int32_t featureScale;
    std::int32_t smallFeatureCount;
    std::int32_t smallFeatureScale;
    std::uint32_t beginLabel;
    std::uint32_t endLabel;
    bool withoutObjects;
    bool useOldSpecification;
};

}  // namespace qel::modules
