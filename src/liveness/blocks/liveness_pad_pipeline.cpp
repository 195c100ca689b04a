/*
 * Scores the faces of one image for liveness with five networks that pass their results to each
 * other through a shared Context. The two-scale module first visits the face objects and gives
 * each a provisional confidence; a second loop then runs the PAD network and two classifiers on
 * one face at a time and replaces that confidence and its verdict. Each network stage has a
 * preprocess that leaves one float buffer under "objects@input" and a postprocess that reads the
 * raw output by the server's output shape. The order is fixed, because each step reads a working
 * key written by the one before: "output_ptr", then "pad_1_result", then "two_liveneses_result",
 * then "pad_confidence".
 */
#include "liveness/blocks/liveness_pad_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "liveness/liveness_2d_model_v2.h"
#include "liveness/liveness_2d_v2.h"
#include "modules/base_estimation_module.h"
#include "modules/functions/image_functions.h"
#include "modules/functions/module_functions.h"
#include "modules/input_adapters.h"
#include "utils/rassert/error.h"

namespace qel::modules {

namespace {

using data::context::v2::Context;

// Shared by the checks that an output is large enough to read: a classifier without a value, a
// two-scale network with fewer than two classes, and a PAD output without two non-negative
// extents.
constexpr std::uint32_t kShortOutputCode = 0x3d6e2a03;

// The number of floats of one item of a shape whose entry 0 is the batch.
std::size_t itemFloats(const std::vector<long long>& shape) {
    // The product starts at 1, so [1] and an empty shape both count as one float, [1, 3, 4] gives
    // 12, and a zero extent after the batch gives 0.
    std::size_t count = 1;
    for (std::size_t i = 1; i < shape.size(); ++i) {
        // Checked before the cast, since a negative extent would wrap to a huge unsigned count.
        QEL_ASSERT_EXPLAINED_NOEXPR(shape[i] >= 0, kPadInputSizeCode, "the model has a negative extent", "");
        count *= static_cast<std::size_t>(shape[i]);
    }
    return count;
}

// A pixel coordinate truncated toward zero and clamped into 0..limit (not a number: 0).
int clampedCorner(double value, int limit) {
    // Written as a negated comparison so that not-a-number, for which every ordering test is
    // false, leaves here too; converting it to int would be undefined. With a limit of 640, 12.9
    // gives 12 and 700.2 gives 640.
    if (!(value > 0)) return 0;
    return value >= limit ? limit : static_cast<int>(value);
}

// The 80 x 80 float crop of `square` with channels 0 and 2 exchanged (a fourth channel dropped):
// networkCrop of the exchanged image, the exchange made on the crop instead of the whole image.
cv::Mat swappedCrop(const cv::Mat& image, const cv::Rect& square) {
    cv::Mat resized, swapped, crop;
    // The square must lie inside the image, or taking the view throws. Resizing comes before the
    // conversion to float, so an 8-bit image is interpolated to whole levels first, and the later
    // conversion with factor 1 keeps those levels unscaled.
    cv::resize(image(square), resized, {Liveness2DModelV2::input_size, Liveness2DModelV2::input_size}, 0, 0,
               cv::INTER_LINEAR);
    cv::cvtColor(resized, swapped, cv::COLOR_BGR2RGB);
    swapped.convertTo(crop, CV_32FC3, 1, 0);
    return crop;
}

// The first value of a classifier's output, whose first shape must be [1, n >= 1, ...].
double firstClassifierValue(const inference::ByteBuffer& output, const std::vector<long long>& shape) {
    if (!output) QEL_ERROR(kPadNoBufferCode, "No buffer");
    // The batch is tested here because itemFloats skips entry 0. The count test that follows
    // guards the copy: a shape of [1, 0] promises no value, and reading four bytes from it would
    // run past the data.
    if (shape.empty() || shape[0] != 1) utils::rassert::failWithText("batch output not supported yet", kPadBatchCode);
    QEL_ASSERT_EXPLAINED_NOEXPR(itemFloats(shape) >= 1, kShortOutputCode, "the model gives no value", "");
    float first = 0;
    std::memcpy(&first, output.get(), sizeof first);
    return estimation_details::finiteScore(first);
}

// Stores `floats` values as the run's one input after checking them against the model's input.
void storeClassifierInput(Context& ctx, inference::ByteBuffer bytes, std::size_t given_floats,
                          const std::vector<long long>& model_input) {
    // The model's batch entry is left out of the count, so inputs of [1, 2] and [-1, 2] both want
    // 2 values. The comparison precedes the store, so a buffer of the wrong size never becomes the
    // run's input.
    const std::size_t wanted = itemFloats(model_input);
    QEL_ASSERT_EXPLAINED_NOEXPR(given_floats == wanted, kPadInputSizeCode,
                                "the classifier is handed " + std::to_string(given_floats) + " values, its model takes " +
                                    std::to_string(wanted),
                                "");
    ctx["objects@input"][0]["input_ptr"] = std::move(bytes);
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// The two-scale module.

inference::ModelKeyProvider LivenessBaseModule::modelKeyProvider() { return inference::tableKeyProvider("liveness_scale"); }

void LivenessBaseModule::preprocess(Context& ctx) {
    cv::Mat image = data::bsmToCvMat(ctx.at("image"), false);
    if (image.depth() != CV_8U && image.depth() != CV_32F)
        utils::rassert::failWithText("only 8U and 32F image types are suported", kLivenessStageDepthCode);
    // Read as [batch, channels, side, ...]: entry 2 serves as both height and width, so the
    // model's input is taken to be square.
    const std::vector<long long>& shape = server->getInputShapes().at(0);
    const int channels = static_cast<int>(shape.at(1));
    const int side = static_cast<int>(shape.at(2));
    cv::Mat resized;
    cv::resize(image, resized, {side, side}, 0, 0, cv::INTER_LINEAR);
    // A grey image becomes three equal channels and passes the next test; a four-channel image is
    // not reduced here and is refused.
    if (resized.channels() == 1) cv::cvtColor(resized, resized, cv::COLOR_GRAY2BGR);
    if (channels != 3 || resized.channels() != 3)
        utils::rassert::failWithText("Need 3 channel image (RGB)", kLivenessStageChannelsCode);
    cv::Mat values;
    resized.convertTo(values, CV_32F, 1, 0);
    const std::size_t plane = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
    inference::ByteBuffer bytes = inference::allocateBytes(plane * 3 * sizeof(float));
    if (!bytes) throw std::bad_alloc();
    float* out = reinterpret_cast<float*>(bytes.get());
    for (int y = 0; y < side; ++y) {
        const float* row = values.ptr<float>(y);
        // Turns interleaved pixels into three consecutive planes. With side 80 a plane holds 6400
        // floats, so channel 1 of the pixel at x = 2, y = 1 is read from row[7] and written to
        // index 6400 + 80 + 2 = 6482.
        for (int x = 0; x < side; ++x)
            for (int c = 0; c < 3; ++c) out[plane * std::size_t(c) + std::size_t(y) * std::size_t(side) + std::size_t(x)] = row[3 * x + c];
    }
    ctx["objects@input"][0]["input_ptr"] = std::move(bytes);
}

// A null output returns without writing "objects"; stageScore looks for that key and fails the run
// when it is absent.
void LivenessBaseModule::postprocess(inference::ByteBuffer output, Context& ctx) {
    if (!output) return;
    const std::vector<long long>& shape = server->inferSession()->outputShapes().at(0);
    if (shape.empty() || shape[0] != 1)
        utils::rassert::failWithText("batch output not supported yet", kLivenessStageBatchCode);
    // A missing, zero or negative class count becomes 0 and fails the next check, which also
    // guarantees that p[1] exists.
    const std::size_t n = shape.size() > 1 && shape[1] > 0 ? static_cast<std::size_t>(shape[1]) : 0;
    QEL_ASSERT_EXPLAINED_NOEXPR(n >= 2, kShortOutputCode, "the liveness model gives no live class", "");
    std::vector<float> logits(n);
    std::memcpy(logits.data(), output.get(), n * sizeof(float));
    // Called only for its failure on a value that is not finite; the result is dropped. It has to
    // run before softmax, which would spread one bad logit over all the probabilities.
    for (const float logit : logits) estimation_details::finiteScore(logit);
    const std::vector<float> p = Liveness2DModelV2::softmax(logits);
    ctx["objects"] = Context();
    Context object;
    object["liveness"] = static_cast<double>(p[1]);
    ctx["objects"].push_back(std::move(object));
}

// Both stages work from copies of the same configuration that differ only in model path and
// version, so other settings reach both alike and the caller's configuration stays unchanged.
LivenessDetectionModule::LivenessDetectionModule(const Context& config)
    : livenessThreshold(config.get<double>("liveness_threshold", 0.9)) {
    Context config27 = config;
    config27["model_path"] = config.at("model_scale2.7_path");
    config27["model_version"] = 1ll;
    Context config40 = config;
    config40["model_path"] = config.at("model_scale4.0_path");
    config40["model_version"] = 2ll;
    stage27 = std::make_shared<LivenessBaseModule>(config27);
    stage40 = std::make_shared<LivenessBaseModule>(config40);
}

LivenessDetectionModule::LivenessDetectionModule(std::shared_ptr<LivenessBaseModule> scale_2_7,
                                                 std::shared_ptr<LivenessBaseModule> scale_4_0, double liveness_threshold)
    : stage27(std::move(scale_2_7)), stage40(std::move(scale_4_0)), livenessThreshold(liveness_threshold) {}

LivenessDetectionModule::~LivenessDetectionModule() = default;

// The image is prepared once, before the loop, and the faces share it; scoreObject only cuts from
// it.
void LivenessDetectionModule::process(Context& ctx) {
    if (!ctx.contains("objects")) utils::rassert::failWithText("need objects", kLivenessNeedObjectsCode);
    // The stages take raw levels.
    const cv::Mat image = blockImage(imageEntry(ctx), kLivenessStageDepthCode, kByteImageRange);
    QEL_ASSERT_EXPLAINED_NOEXPR(image.channels() == 3 || image.channels() == 4, kLivenessStageChannelsCode,
                                "the liveness stages take colour images of 3 or 4 channels, not " +
                                    std::to_string(image.channels()),
                                "");
    forEachFace(ctx, [&] { scoreObject(ctx, image); });
}

// Needs "objects@current_id" to name the face being visited. Both crops grow from the same
// landmark square, so the two networks see the same face with different amounts of surroundings.
void LivenessDetectionModule::scoreObject(Context& ctx, const cv::Mat& working) {
    const auto index = static_cast<std::int64_t>(ctx.at("objects@current_id").get<std::int32_t>());
    const Context& object = ctx.at("objects").at(index);
    std::vector<cv::Point2f> landmarks;
    extract21Landmarks(requiredEntry(object, "keypoints", "the object"), landmarks, working.cols, working.rows);
    const std::vector<cv::Point2d> points(landmarks.begin(), landmarks.end());
    const cv::Rect square = murn::vultex::Liveness2DEstimatorV2::faceSquare(points, working.size());
    const cv::Mat crop27 = swappedCrop(working, Liveness2DModelV2::enlargedSquare(square, scale27, working.size()));
    const cv::Mat crop40 = swappedCrop(working, Liveness2DModelV2::enlargedSquare(square, scale40, working.size()));
    const float score27 = stageScore(*stage27, crop27);
    const float score40 = stageScore(*stage40, crop40);
    // The mean must exceed the threshold strictly: 0.95 and 0.87 average 0.91, which is REAL at
    // 0.9, while a mean exactly at the threshold is FAKE.
    const double average = static_cast<double>(score27 + score40) / 2;
    Context& liveness = ctx["objects"][index]["liveness"];
    liveness["confidence"] = average;
    liveness["value"] = std::string(average > livenessThreshold ? "REAL" : "FAKE");
}

// Each run gets a fresh Context, so a stage that replaces "objects" cannot touch the caller's
// faces, and one scale's score cannot be mistaken for the other's.
float LivenessDetectionModule::stageScore(LivenessBaseModule& stage, const cv::Mat& crop) {
    Context run;
    data::cvMatToBsm(run["image"], crop, false);
    stage.process(run);
    QEL_ASSERT_EXPLAINED_NOEXPR(run.contains("objects") && run.at("objects").size() > 0, kLivenessStageNoScoreCode,
                                "the liveness stage gave no score", "");
    return static_cast<float>(run.at("objects").at(-1).at("liveness").get<double>());
}

// ----------------------------------------------------------------------------------------------
// The PAD branch.

inference::ModelKeyProvider LivenessPadModule::modelKeyProvider() { return inference::tableKeyProvider("liveness_pad"); }

void LivenessPadModule::process(Context& ctx) { LivenessStage::process(ctx); }

// Picks one of three sources: the face aligned by key points, the cut of its box, or the whole
// image when there are no "objects". Without a current id the first object is used, so the module
// can also run outside a face loop.
void LivenessPadModule::preprocess(Context& ctx) {
    cv::Mat image = blockImage(ctx.at("image"), kPadDepthCode, kUnitImageRange);
    const std::vector<long long>& shape = server->getInputShapes().at(0);
    const int channels = static_cast<int>(shape.at(1));
    const int height = static_cast<int>(shape.at(2));
    const int width = static_cast<int>(shape.at(3));
    if (ctx.contains("objects")) {
        const std::int64_t index = ctx.getRetypedOrDefault<long long>("objects@current_id", 0);
        const Context& object = ctx.at("objects").at(index);
        if (object.contains("keypoints")) {
            const cv::Mat map = getFaceAlignmentTransform(object.at("keypoints"), image, std::max(width, height));
            cv::Mat aligned;
            warpAffineAntialiased(image, aligned, map, {width, height});
            image = aligned;
        } else {
            std::cout << "default bbox" << std::endl;
            const Context& box = requiredEntry(object, "bbox", "the object");
            // The box holds fractions of the image size: 0.25 of 640 columns is 160, and 1.2 would
            // be 768 but stops at 640. The limit is the full size, not the last pixel, because the
            // far corner is an exclusive end.
            const int x1 = clampedCorner(box.at(0).retype_as<double>() * image.cols, image.cols);
            const int y1 = clampedCorner(box.at(1).retype_as<double>() * image.rows, image.rows);
            const int x2 = clampedCorner(box.at(2).retype_as<double>() * image.cols, image.cols);
            const int y2 = clampedCorner(box.at(3).retype_as<double>() * image.rows, image.rows);
            // The minimum and absolute difference accept corners in either order: 400 and 160 give
            // a start of 160 and a width of 240. Corners that coincide leave an empty cut, which
            // cv::resize rejects with an exception.
            image = image(cv::Rect(std::min(x1, x2), std::min(y1, y2), std::abs(x2 - x1), std::abs(y2 - y1)));
        }
    }
    cv::Mat resized;
    // Needed for the box cut and the whole image; the aligned face already has this size.
    cv::resize(image, resized, {width, height}, 0, 0, cv::INTER_LINEAR);
    static const double half[3] = {0.5, 0.5, 0.5};
    const cv::Mat blob = estimation_details::defaultBlob(resized, channels, true, half, half);
    estimation_details::storeInput(ctx, blob, std::size_t(width) * std::size_t(height) * std::size_t(channels));
}

void LivenessPadModule::postprocess(inference::ByteBuffer output, Context& ctx) {
    if (!output) QEL_ERROR(kPadNoBufferCode, "No buffer");
    const std::vector<long long>& shape = server->inferSession()->outputShapes().at(0);
    QEL_ASSERT_EXPLAINED_NOEXPR(shape.size() >= 2 && shape[0] >= 0 && shape[1] >= 0, kShortOutputCode,
                                "the PAD model's output has no rows and columns", "");
    // Unlike itemFloats, this counts entry 0 as well: an output of [1, 128] is 128 floats, or 512
    // bytes.
    const std::size_t floats = static_cast<std::size_t>(shape[0]) * static_cast<std::size_t>(shape[1]);
    inference::ByteBuffer copy = data::makeOwnedBlob(floats * sizeof(float));  // carries its length
    if (floats > 0) std::memcpy(copy.get(), output.get(), floats * sizeof(float));
    ctx["output_ptr"] = std::move(copy);
}

inference::ModelKeyProvider LivenessCB1Module::modelKeyProvider() { return inference::tableKeyProvider("liveness_cb1"); }

// The local handle is a copy, so erasing "output_ptr" at the end does not take the buffer away
// from the stored input. The blob's byte length is what allows the size check: 512 bytes are 128
// floats.
void LivenessCB1Module::preprocess(Context& ctx) {
    inference::ByteBuffer handed = ctx.at("output_ptr").get<const inference::ByteBuffer&>();
    const std::optional<std::size_t> bytes = data::blobLength(handed);
    QEL_ASSERT_EXPLAINED_NOEXPR(handed && bytes.has_value(), kPadInputSizeCode,
                                "\"output_ptr\" holds no PAD output of known length", "");
    storeClassifierInput(ctx, std::move(handed), *bytes / sizeof(float), server->getInputShapes().at(0));
    ctx.erase("output_ptr");
}

void LivenessCB1Module::postprocess(inference::ByteBuffer output, Context& ctx) {
    ctx["output_data"]["pad_1_result"] = firstClassifierValue(output, server->inferSession()->outputShapes().at(0));
}

inference::ModelKeyProvider LivenessCB2Module::modelKeyProvider() { return inference::tableKeyProvider("liveness_cb2"); }

void LivenessCB2Module::preprocess(Context& ctx) {
    const auto& values = ctx.at("output_data").at("two_liveneses_result").get<const std::vector<float>&>();
    // At least one float is allocated so that an empty vector does not ask for zero bytes. The
    // true size still goes to storeClassifierInput, which compares it with the model's.
    inference::ByteBuffer bytes = inference::allocateBytes(std::max<std::size_t>(values.size(), 1) * sizeof(float));
    if (!bytes) throw std::bad_alloc();
    if (!values.empty()) std::memcpy(bytes.get(), values.data(), values.size() * sizeof(float));
    storeClassifierInput(ctx, std::move(bytes), values.size(), server->getInputShapes().at(0));
}

void LivenessCB2Module::postprocess(inference::ByteBuffer output, Context& ctx) {
    ctx["output_data"]["pad_confidence"] = firstClassifierValue(output, server->inferSession()->outputShapes().at(0));
}

// ----------------------------------------------------------------------------------------------
// The pipeline.

namespace {
Context withModel(const Context& config, const std::string& key, const std::string& path) {
    Context made = config;
    made[key] = path;
    return made;
}
}  // namespace

LivenessPadPipeline::LivenessPadPipeline(const Context& config)
    : confidenceThreshold(config.getRetypedOrDefault<double>("confidence_threshold", 0.8)) {
    const std::string folder = config.at("models_folder_path").get<std::string>();
    const Context pad = withModel(config, "model_path", folder + "/part3.enc");
    const Context cb1 = withModel(config, "model_path", folder + "/part4.enc");
    const Context cb2 = withModel(config, "model_path", folder + "/part5.enc");
    // This module gets one path per scale instead of a single "model_path"; its constructor turns
    // each into the "model_path" of the matching stage.
    Context two_scale = withModel(config, "model_scale2.7_path", folder + "/part1.enc");
    two_scale["model_scale4.0_path"] = folder + "/part2.enc";
    padStage = std::make_unique<LivenessPadModule>(pad);
    firstClassifier = std::make_unique<LivenessCB1Module>(cb1);
    secondClassifier = std::make_unique<LivenessCB2Module>(cb2);
    twoScale = std::make_unique<LivenessDetectionModule>(two_scale);
}

LivenessPadPipeline::LivenessPadPipeline(std::unique_ptr<LivenessPadModule> pad, std::unique_ptr<LivenessCB1Module> cb1,
                                         std::unique_ptr<LivenessCB2Module> cb2,
                                         std::unique_ptr<LivenessDetectionModule> two_scale, double confidence_threshold)
    : padStage(std::move(pad)),
      firstClassifier(std::move(cb1)),
      secondClassifier(std::move(cb2)),
      twoScale(std::move(two_scale)),
      confidenceThreshold(confidence_threshold) {}

// Releases the stages in the reverse of the order in which the configuration constructor makes
// them, whatever order the members are declared in.
LivenessPadPipeline::~LivenessPadPipeline() {
    twoScale.reset();
    secondClassifier.reset();
    firstClassifier.reset();
    padStage.reset();
}

void LivenessPadPipeline::process(Context& ctx) {
    keepOnFailure(ctx, [&](Context& run) { scoreObjects(run); });
}

// The two-scale module must finish first, because the loop reads the confidence it left on each
// face and later overwrites that same entry with the fused value.
void LivenessPadPipeline::scoreObjects(Context& ctx) {
    twoScale->process(ctx);
    forEachFace(ctx, [&] {
        const auto index = static_cast<std::int64_t>(ctx.at("objects@current_id").get<std::int32_t>());
        const double c = ctx.at("objects").at(index).at("liveness").at("confidence").get<double>();
        padStage->process(ctx);
        firstClassifier->process(ctx);
        const double g = ctx.at("output_data").at("pad_1_result").get<double>();
        // The second classifier takes these values by position, so their order matters. A first
        // result of 0.2 and a two-scale mean of 0.9 give {0.8, 0.9}.
        ctx["output_data"]["two_liveneses_result"] = std::vector<float>{static_cast<float>(1 - g), static_cast<float>(c)};
        secondClassifier->process(ctx);
        const double p = ctx.at("output_data").at("pad_confidence").get<double>();
        Context& liveness = ctx["objects"][index]["liveness"];
        liveness["confidence"] = p;
        // Here a value equal to the threshold is REAL, the opposite of the two-scale rule: at 0.8,
        // 0.8 passes and 0.79 is FAKE.
        liveness["value"] = std::string(p < confidenceThreshold ? "FAKE" : "REAL");
        // Dropped after each face so that no result carries over to the next one and the key does
        // not remain in the finished Context.
        ctx.erase("output_data");
    });
}

}  // namespace qel::modules
