/*
 * Decides for each face whether the left and the right eye are open, running the model once per
 * visible eye. The work goes from process, which guards the caller's Context, to processFaces,
 * which sets the caller's image aside, and to processFace, which puts one eye patch at a time
 * under "image" and starts the inherited run. In that run preprocess turns the patch into network
 * input and postprocess writes the verdict. The member currentEye tells postprocess which eye the
 * output belongs to, so runs of one block must not overlap.
 */
#include "modules/estimation/eye_openness_module.h"

#include <cmath>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "face_geometry/crop_share.h"
#include "face_geometry/eye_crop.h"
#include "modules/base_estimation_module.h"
#include "modules/estimation/estimation_modules.h"
#include "modules/functions/edge_bounds.h"
#include "modules/functions/module_functions.h"
#include "modules/input_adapters.h"
#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;

namespace {
// Eye 0 is the left one, the order shared by the regions, the seen flags and currentEye.
const char* verdictKey(std::int32_t eye) { return eye == 0 ? "is_left_eye_open" : "is_right_eye_open"; }
}  // namespace

EyeOpenessEstimationModule::EyeOpenessEstimationModule(const Context& config) : EyeOpennessInference(config) {}
EyeOpenessEstimationModule::EyeOpenessEstimationModule(std::shared_ptr<inference::ProcessingServer> made,
                                                       const Context& config)
    : EyeOpennessInference(std::move(made), config) {}
EyeOpenessEstimationModule::~EyeOpenessEstimationModule() = default;

inference::ModelKeyProvider EyeOpenessEstimationModule::modelKeyProvider() {
    return inference::tableKeyProvider("eye_openness_estimation");
}

void EyeOpenessEstimationModule::process(Context& ctx) {
    // Checked before keepOnFailure, so a Context without faces fails before any work is done on
    // it.
    if (!ctx.contains("objects")) utils::rassert::failWithText("need objects", kNeedObjectsCode);
    keepOnFailure(ctx, [&](Context& run) { processFaces(run); });
}

// Works on the run Context from process. If a face throws, the restoring lines at the end are
// skipped, which is harmless only because that Context is then dropped.
void EyeOpenessEstimationModule::processFaces(Context& ctx) {
    // A view of the caller's pixels, which stay alive in callers_image while the patches replace
    // "image". The patches are standardised, so a float image of any range reads as one of 0 to
    // 255: values far outside that no camera gives.
    const cv::Mat image = estimation_details::imageOf(ctx, kByteImageRange);
    requireWarpableImage(image.cols, image.rows, "the eye block");
    // Moved out, not erased: image is a view of these pixels, and the face loop overwrites "image"
    // with patches.
    Context callers_image = std::move(ctx["image"]);
    ctx["cv_mat_image"] = image;
    forEachFace(ctx, [&] { processFace(ctx, image); });
    // Puts the caller's image back over the last eye patch, so no patch stays in the result.
    ctx["image"] = std::move(callers_image);
    ctx.erase("cv_mat_image");
}

// Judges both eyes of the face that "objects@current_id" points to; the image passed in is the
// full picture, not the entry in ctx.
void EyeOpenessEstimationModule::processFace(Context& ctx, const cv::Mat& image) {
    const Context& object = ctx.at("objects")[ctx.at("objects@current_id").get<int>()];
    const Context& keypoints = requiredEntry(object, "keypoints", "the object");
    const auto point = [&](const char* name) {
        const Context& landmark = requiredEntry(keypoints, name, "the object's \"keypoints\"");
        const Context& proj = requiredEntry(landmark, "proj", std::string("the landmark \"") + name + "\"");
        // Fractions become pixels: x = 0.25 in an image 640 wide gives 160.
        const double x = proj[0].get<double>() * image.cols, y = proj[1].get<double>() * image.rows;
        QEL_ASSERT_EXPLAINED_NOEXPR(std::isfinite(x) && std::isfinite(y), kEyePointsCode,
                                    std::string("the \"") + name + "\" point is not a finite number", "");
        return cv::Point2f(float(x), float(y));
    };
    const cv::Point2f left = point("left_eye"), right = point("right_eye");
    // The alignment is built from the line between the eyes, and points that nearly coincide fix
    // neither its angle nor its scale.
    QEL_ASSERT_EXPLAINED_NOEXPR(cv::norm(left - right) >= 1, kEyePointsCode, "the two eye points are less than a pixel apart",
                                "");
    // An eye whose region the picture holds (edge_bounds.h) is judged; any other has no verdict to
    // give.
    const cv::Mat transform = crop_by_fda::eyeCropTransform(left, right);
    const cv::Rect regions[] = {crop_by_fda::kLeftEyeRegion, crop_by_fda::kRightEyeRegion};
    bool seen[2];
    // Visibility is settled for both eyes first, so that the warp below is skipped when neither
    // can be judged. The band then stays empty and is not read, as both loop turns take the early
    // continue.
    for (int eye = 0; eye < 2; ++eye)
        seen[eye] = edge_bounds::judges(crop_by_fda::shareOutside(transform, regions[eye], image.size()));
    const cv::Mat band = seen[0] || seen[1] ? crop_by_fda::eyeAlignedBand(image, left, right) : cv::Mat();
    // The loop counter is the member itself because postprocess reads it during the run started
    // below. A local counter would leave it unable to tell the eyes apart.
    for (currentEye = 0; currentEye < 2; ++currentEye) {
        if (!seen[currentEye]) {
            // Drops a verdict left by an earlier run, which would otherwise pass for a result on
            // this image.
            ctx["objects"][ctx.at("objects@current_id").get<int>()].erase(verdictKey(currentEye));
            continue;
        }
        // The previous eye's patch, or the moved-out entry, is emptied before the new patch is
        // stored.
        ctx["image"].clear();
        data::cvMatToBsm(ctx["image"], band(regions[currentEye]), true);
        // The base version is named explicitly; a plain process call would dispatch to this
        // class's override and start the face loop again.
        LegacyInferenceModule::process(ctx);
    }
}

void EyeOpenessEstimationModule::preprocess(Context& ctx) {
    cv::Mat patch = data::bsmToCvMat(ctx.at("image"), false);
    if (patch.depth() != CV_8U && patch.depth() != CV_32F)
        utils::rassert::failWithText("only 8U and 32F image types are suported", 0x7a11d233);
    // The shape is read as entry, rows, columns, channels, so the channel count is at index 3. One
    // side length serves both directions, which assumes a square input.
    const auto& shape = server->getInputShapes().at(0);
    const int side = int(shape.at(2)), channels = int(shape.at(3));
    cv::Mat resized;
    cv::resize(patch, resized, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
    if (resized.channels() == 3) cv::cvtColor(resized, resized, cv::COLOR_RGB2GRAY);
    // Reached with 2 or 4 channels, for example, which the conversion above does not touch. The
    // message gives the patch's own count.
    if (resized.channels() != 1)
        utils::rassert::failWithText("\"image\" must be gray or RGB (1 or 3 channels); it has " +
                                         std::to_string(patch.channels()) + " channels",
                                     kEyeChannelsCode);
    if (channels != 1)
        utils::rassert::failWithText("the eye model must take a gray crop (1 channel); it takes " +
                                         std::to_string(channels) + " channels",
                                     kEyeChannelsCode);
    cv::Mat floats;
    // Float patches keep their levels. The standardisation below cancels a common factor, so 0 to
    // 255 floats end up, apart from rounding, where 8-bit levels divided by 255 do.
    resized.convertTo(floats, CV_32F, resized.depth() == CV_8U ? 1.0 / 255 : 1.0);
    cv::Scalar mean, deviation;
    cv::meanStdDev(floats, mean, deviation);
    const double scale = deviation[0] > 0 ? 1.0 / deviation[0] : 0.0;  // a constant patch gives zeros
    // With mean 0.4 and deviation 0.1 the scale is 10 and the offset -4, so a level of 0.5 becomes
    // 1.
    floats.convertTo(floats, CV_32F, scale, -mean[0] * scale);
    estimation_details::storeInput(ctx, floats, std::size_t(side) * std::size_t(side));
}

// Turns the model's value, which is high for a closed eye, into an openness confidence for the eye
// in currentEye.
void EyeOpenessEstimationModule::postprocess(inference::ByteBuffer output, Context& ctx) {
    if (!output) return;
    const std::vector<float> values =
        estimation_details::decodeScores(output.get(), server->inferSession()->outputShapes().at(0), kEstimationBatchCode);
    Context& object = ctx["objects"][ctx.at("objects@current_id").get<int>()];
    Context& verdict = object[verdictKey(currentEye)];
    // If the output holds several values they overwrite one another and the last one stands.
    for (const float x : values) {
        // A model value of 0.3 gives 0.7, open at the default threshold of 0.5693; a value of 0.5
        // gives 0.5, which is not.
        const double confidence = 1.0 - double(x);
        verdict["value"] = confidence > opennessThreshold;
        verdict["confidence"] = confidence;
    }
}

}  // namespace qel::modules
