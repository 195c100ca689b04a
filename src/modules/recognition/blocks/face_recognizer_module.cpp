/*
 * Turns each face of a Context into one packed byte template by running a backbone and then two
 * heads on it. process hands extract a run Context through keepOnFailure, extract builds a fresh
 * input for each face, and processDetection takes that input through the stages and writes the
 * result into the object. The stages pass their results on through the input, so order matters:
 * backbone first, then each head followed at once by the packing of its output.
 */
#include "modules/recognition/blocks/face_recognizer_module.h"

#include <cstring>
#include <vector>

#include "data/context/v2/context.h"
#include "data/context/v2/ndarray.h"
#include "modules/input_adapters.h"
#include "modules/recognition/blocks/block_roc_tables.h"
#include "modules/recognition/blocks/template_stages.h"
#include "recognizer/block_template.h"
#include "recognizer/template_kernels.h"
#include "utils/rassert/error.h"
#include "utils/uuid.h"

namespace qel::modules {

using data::context::v2::Context;

namespace {

Context stageConfig(const Context& config, const std::string& part, long long version, bool backbone) {
    Context stage;
    stage["model_path"] = config.at("model_path").get<std::string>() + "/" + part;
    stage["model_version"] = version;
    stage["use_cuda"] = config.get<bool>("use_cuda", false);
    stage["use_legacy"] = config.get<bool>("use_legacy", false);
    if (backbone) stage["use_rknn"] = config.get<bool>("use_rknn", false);
    if (config.contains("ONNXRuntime")) stage["ONNXRuntime"] = config.at("ONNXRuntime");
    return stage;
}

// The first `count` values of the head's output packed at `to` with `scale`.
void packHead(const Context& input, std::int32_t count, std::int32_t scale, unsigned char* to) {
    const std::vector<float>& values = input.at("output_data").at("template").get<const std::vector<float>&>();
    // The quantizer gets only a pointer and a count, so a shorter output must be refused here or
    // it would be read past its end. Extra values are accepted and ignored.
    QEL_ASSERT_EXPLAINED(values.size() >= static_cast<std::size_t>(count), 0x3e9a1c06,
                         "the head gives " + std::to_string(values.size()) + " values, the method needs " +
                             std::to_string(count),
                         "");
    murn::vultex::kernels::quantize(murn::vultex::kernels::bestPath(), values.data(), static_cast<std::size_t>(count),
                                    scale, to);
}

}  // namespace

FaceRecognizerModule::FaceRecognizerModule(const Context& config) {
    const TemplateMethodIndex& table = templateMethodIndex();
    // One row selects the model versions, element counts, scales and labels together, so they have
    // to change together. An unknown method fails here, before a stage is built.
    const std::int32_t row = blockMethodRow(config);
    backbone = std::make_unique<BackBoneModule>(stageConfig(config, "part1.enc", row, true));
    // The backbone takes the row itself as its version, the heads 2 * row and 2 * row + 1, so no
    // two methods share a head version: row 3 gives backbone 3 and heads 6 and 7.
    featuresHead = std::make_unique<HeadBoneModule>(stageConfig(config, "part2.enc", 2LL * row, false));
    smallFeaturesHead = std::make_unique<HeadBoneModule>(stageConfig(config, "part3.enc", 2LL * row + 1, false));
    name = "face_template_extractor_" + config.get<std::string>("template_extractor_method", "1000_1");
    featureCount = table.featureElements[row];
    featureScale = table.featureScales[row];
    smallFeatureCount = table.smallFeatureElements[row];
    smallFeatureScale = table.smallFeatureScales[row];
    beginLabel = table.beginLabels[row];
    endLabel = table.endLabels[row];
    withoutObjects = config.get<bool>("without_objects", false);
    useOldSpecification = config.get<bool>("use_old_specification", false);
}

FaceRecognizerModule::~FaceRecognizerModule() = default;

void FaceRecognizerModule::process(Context& data) {
    keepOnFailure(data, [&](Context& run) { extract(run); });
}

void FaceRecognizerModule::extract(Context& data) {
    const std::size_t count = data["objects"].size();
    if (count == 0) {
        const bool without_objects = withoutObjects;
        QEL_ASSERT_EXPLAINED(without_objects, 0xbe2486cd, "no objects found in input Context.",
                             "Add config[\"without_objects\"] = true to initialization Context of FACE_TEMPLATE_EXTRACTOR.");
        // The object joins the list only after its template is written. Its input has no keypoints
        // or bbox, since there is no detection to take them from.
        Context input;
        input["image"] = data.at("image");
        Context object;
        object["class"] = std::string("face");
        processDetection(input, object);
        data["objects"].push_back(std::move(object));
        return;
    }
    for (std::size_t i = 0; i < data["objects"].size(); ++i) {
        Context& object = data["objects"][i];
        // An object without a class reads as an empty string and is passed over like other
        // non-faces. A list with objects but no face ends without an error or a template, even
        // with "without_objects" set.
        if (object.get<std::string>("class", std::string()) != "face") continue;
        Context input;
        input["image"] = data.at("image");
        if (object.contains("keypoints")) input["keypoints"] = object.at("keypoints");
        if (object.contains("bbox")) input["bbox"] = object.at("bbox");
        processDetection(input, object);
    }
}

void FaceRecognizerModule::processDetection(Context& input, Context& object) {
    backbone->process(input);
    for (const HeadBoneModule* head : {featuresHead.get(), smallFeaturesHead.get()}) {
        QEL_ASSERT_EXPLAINED(head->inputCount() == backbone->featureCount(), 0x3e9a1c05,
                             "a head takes " + std::to_string(head->inputCount()) + " values, the backbone gives " +
                                 std::to_string(backbone->featureCount()),
                             "");
    }
    // Two 4-bit values share a byte, and the 8 extra bytes are the two labels. With 512 and 128
    // values, for example, the blob takes 256 + 64 + 8 = 328 bytes: begin label at 0, features at
    // 4, small features at 260, end label at 324.
    const std::size_t features = static_cast<std::size_t>(featureCount) / 2;
    const std::size_t small = static_cast<std::size_t>(smallFeatureCount) / 2;
    const std::size_t size = features + small + 8;
    // A blob that knows its length, so that copies of the Context copy its bytes.
    std::shared_ptr<unsigned char> bytes = data::makeOwnedBlob(size);
    std::memset(bytes.get(), 0, size);
    std::memcpy(bytes.get(), &beginLabel, 4);
    std::memcpy(bytes.get() + size - 4, &endLabel, 4);
    featuresHead->process(input);
    packHead(input, featureCount, featureScale, bytes.get() + 4);
    // The first head's output has to be packed by now, since packHead reads both heads' values
    // from the same entry of the input.
    smallFeaturesHead->process(input);
    packHead(input, smallFeatureCount, smallFeatureScale, bytes.get() + 4 + features);
    if (useOldSpecification) {
        Context& blob = object["template"][name];
        blob["blob"] = bytes;
        blob["format"] = std::string("NDARRAY");
        blob["dtype"] = std::string("uint8_t");
        blob["shape"].push_back(static_cast<long long>(size));
    } else {
        object["face_template"]["template"] = std::make_shared<data::Template>(bytes, size);
        object["face_template"]["uuid"] = utils::generateUuid();
    }
    input.erase("output_data");
}

}  // namespace qel::modules
