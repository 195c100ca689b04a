/*
 * Scores the overall quality of a face and stores it in the face object under "quality" and
 * "total_score". With "objects" present, process repeats the inherited run for the faces on a
 * guarded copy; otherwise it makes one run directly. preprocess aligns the face by its key points,
 * or cuts its box when it has none, and stores raw levels as input. postprocess takes the first
 * output value and requires the current object to carry a "class".
 */
#include "modules/estimation/face_quality_module.h"

#include <algorithm>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "modules/base_estimation_module.h"
#include "modules/functions/image_functions.h"
#include "modules/input_adapters.h"
#include "utils/never_destroyed.h"
#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;

namespace {
// Gives index 0 when no face loop has set a current one. preprocess and postprocess both use it,
// so they address the same object.
std::int64_t currentObject(const Context& ctx) {
    return ctx.contains("objects@current_id") ? ctx.at("objects@current_id").retype_as<long long>() : 0;
}

}  // namespace

TotalQualityFaceEstimationModule::TotalQualityFaceEstimationModule(const Context& config) : LegacyInferenceModule(config) {}
TotalQualityFaceEstimationModule::TotalQualityFaceEstimationModule(std::shared_ptr<inference::ProcessingServer> made)
    : LegacyInferenceModule(std::move(made)) {}
TotalQualityFaceEstimationModule::~TotalQualityFaceEstimationModule() = default;

inference::ModelKeyProvider TotalQualityFaceEstimationModule::modelKeyProvider() {
    // One key for every model version.
    const inference::ModelKeyProvider table = inference::tableKeyProvider("face_quality");
    // The version argument is ignored and 1 is passed on. The table is captured by value because
    // the returned function outlives this call.
    return [table](std::uint64_t& length, unsigned char*& key, int) { table(length, key, 1); };
}

void TotalQualityFaceEstimationModule::process(Context& ctx) {
    if (!ctx.contains("objects")) {
        LegacyInferenceModule::process(ctx);
        return;
    }
    // The whole loop runs inside one keepOnFailure, so a failure on a later face also discards the
    // scores of the earlier ones.
    keepOnFailure(ctx, [&](Context& run) { forEachFace(run, [&] { LegacyInferenceModule::process(run); }); });
}

void TotalQualityFaceEstimationModule::preprocess(Context& ctx) {
    cv::Mat image = blockImage(ctx.at("image"), 0x11113333, kByteImageRange);  // the model takes raw levels
    const auto& shape = server->getInputShapes().at(0);
    // Here the channels come first: the shape is read as entry, channels, height, width.
    const int height = int(shape.at(2)), width = int(shape.at(3)), channels = int(shape.at(1));
    if (ctx.contains("objects")) {
        const Context& object = ctx.at("objects")[currentObject(ctx)];
        if (object.contains("keypoints")) {
            // The transform is made for a square with the longer input side, while the warp below
            // cuts its output to width x height.
            const cv::Mat transform = getFaceAlignmentTransform(object.at("keypoints"), image, std::max(width, height));
            cv::Mat aligned;
            warpAffineAntialiased(image, aligned, transform, cv::Size(width, height));
            image = aligned;
        } else {
            image = estimation_details::cropBox(image, ctx);  // the run always names the current object
        }
    }
    // Checks the model and the image together, after cropping, so the count tested is that of the
    // pixels really fed in.
    QEL_ASSERT_EXPLAINED_NOEXPR(channels == 3 && (image.channels() == 1 || image.channels() == 3 || image.channels() == 4),
                                kQualityChannelsCode, "the quality model takes 3 channels of a gray or colour image", "");
    cv::Mat resized, floats;
    // Needed for box crops and whole images, which come in any size; an aligned face already has
    // the target size.
    cv::resize(image, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    resized.convertTo(floats, CV_32F);  // raw values, no scaling
    const cv::Mat blob = BaseDetection::blobFromImage(floats, 3, false, CV_32F);
    estimation_details::storeInput(ctx, blob, std::size_t(3) * std::size_t(width) * std::size_t(height));
}

void TotalQualityFaceEstimationModule::postprocess(inference::ByteBuffer output, Context& ctx) {
    // A missing output is an error here, not a silent return, so a run cannot end without a score
    // unnoticed.
    if (!output) QEL_ERROR(kQualityNoBufferCode, "No buffer");
    const std::vector<float> values =
        estimation_details::decodeScores(output.get(), server->inferSession()->outputShapes().at(0), kQualityBatchCode);
    // Guards the read of values[0] below, the only value used.
    QEL_ASSERT_EXPLAINED_NOEXPR(!values.empty(), 0x9d4e2a07, "the quality model gave no value", "");
    // A shared empty Context stands in when "objects" is absent, so the lookups stay const and add
    // no entry to the caller's Context before the checks have passed.
    static const qel::utils::NeverDestroyed<const Context> kNone;
    const Context& objects = ctx.contains("objects") ? ctx.at("objects") : *kNone;
    const Context& object = objects[currentObject(ctx)];  // none: "Context has no index 0"
    if (!object.contains("class")) QEL_ERROR(kQualityObjectCode, "Please make sure you are passing a specific object.");
    // The first write of this method, made through the mutable Context once the object is known to
    // exist.
    ctx["objects"][currentObject(ctx)]["quality"]["total_score"] = double(values[0]);
}

}  // namespace qel::modules
