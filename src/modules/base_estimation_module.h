#pragma once
// The estimation blocks' common classes.
//
// BaseEstimationModule: a block that hands the caller's Context to one inner block, once per
// face object (isFaceObject; "objects@current_id" names the object; other objects are left as
// they are) or once for the whole Context. The face objects run on a copy whose result moves into
// place (keepOnFailure): a failed step leaves the caller's Context and every handle into it as
// they were, no object with part of a result, and rethrows.
//
// BaseEstimationInference<T, TypeCrop>: a block on the legacy base whose preprocess makes the
// model input from "image", cut first by the crop of its kind when the Context has "objects"
// (the current object is "objects"["objects@current_id"]):
//   0: the current object's "bbox" (any stored numbers; one that is not finite is refused with
//      0x5e7a0c1c), corners truncated and clamped into the image, a view;
//   1: the square around its "keypoints" "left_eye", "right_eye" and "mouth", a view;
//   2: the square around its box (side the integer part of 1.58 times its mean side, halved;
//      centre 0.14 of the mean side below the box centre; "bbox" stored as doubles), padded with
//      zeros where it leaves the image; its place, as fractions of the image, replaces the
//      object's "roi_bbox";
//   3: no crop, the whole image;
//   4: the five-point alignment of its "keypoints" to the model's side, black border.
// The cut is resized to the model's side, channels 0 and 2 exchanged when `swapColours`, and
// turned into the [1, C, S, S] tensor by imageToBlob (default: gray made three equal channels,
// 8-bit values times 1/255, float values as they are, plane j (value - mean[j]) / spread[j]).
// A float image is read as one of `imageRange` (0 to 1 unless the block says otherwise), and one
// holding values far outside it is refused before the crop (blockImage).
//
// A block that names its `verdictKey` judges only faces whose region the image holds
// (judgesCurrentFace); the model does not run for another face, which loses that key.
//
// Results are written by the placement rule (placeResults): into the current object when
// "objects" holds any, else into a new "objects" array of one {"id": i, "class": "face"} per
// result. Scores are read by decodeScores: one row, every value finite, before anything is written.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "data/context/v2/context.h"
#include "modules/functions/image_functions.h"
#include "modules/legacy_inference_module.h"
#include "processing_block/processing_block.h"

namespace qel::modules {

class BaseEstimationModule : public ProcessingBlock {
public:
    using Context = data::context::v2::Context;

    explicit BaseEstimationModule(const Context& config);
    ~BaseEstimationModule() override;

    void process(Context& ctx) override;

protected:
    std::unique_ptr<ProcessingBlock> innerBlock;
    std::int32_t modelVersion = 0;
    bool perObject = true;
};

enum class TypeCrop : int {};

// Runs `step` once for each face object of "objects" (isFaceObject) in order, "objects@current_id"
// naming it, then erases "objects@current_id". For a run Context (keepOnFailure): a failed step
// leaves it as it stands.
void forEachFace(data::context::v2::Context& ctx, const std::function<void()>& step);

// The 32-bit signed integer at `offset` of a buffer of `size` bytes, in host byte order.
// An integer that would reach past `size` fails with code 0x5e7a0c11.
std::int32_t readIntFromBuffer(const unsigned char* buffer, std::size_t size, std::size_t offset);

namespace estimation_details {
// The image of "image" as a header over its bytes; depths other than 8U and 32F fail with
// 0x7a11d233, and given the `range` the block reads, values no network reads as blockImage says.
cv::Mat imageOf(const data::context::v2::Context& ctx, const std::optional<ImageRange>& range = std::nullopt);
// The crop of kind 0 of the current object: a view of the image.
cv::Mat cropBox(const cv::Mat& image, const data::context::v2::Context& ctx);
// The square of the crop of kind 2 of the current object in pixels (it may reach past the image);
// writes its "roi_bbox".
cv::Rect roiSquare(const cv::Mat& image, data::context::v2::Context& ctx);
// Whether a block of crop kind `crop` judges the current face of `ctx` (when "objects" names
// one) on an image of `size`: unless the share of the face outside the image (faceShareOutside)
// is beyond edge_bounds::kOutsideShare. The box crops (kinds 0 and 2) count a box on the image's
// edge as wholly outside (detectors hold their boxes within the image: such a box is a face the
// edge cuts, of unknown extent), and kind 2 counts its square's share too (roiShareOutside). A
// face it does not judge loses its `key` (a verdict of an earlier run).
bool judgesCurrentFace(data::context::v2::Context& ctx, const cv::Size& size, const char* key, int crop);
// The share of the current object's crop square of kind 2 outside an image of `size`.
double roiShareOutside(const cv::Size& size, const data::context::v2::Context& ctx);
// Refuses (0x5e7a0c16) a square that has no pixel in the image.
void requireOverlap(const cv::Mat& image, const cv::Rect& square);
// The crop of kind 2 of the current object (a view when the square lies inside an image of one or
// three channels, else a new padded image); writes its "roi_bbox".
cv::Mat cropRoiBox(const cv::Mat& image, data::context::v2::Context& ctx);
// The crop of kind 1 (a view) and of kind 4 (a new side x side image) of the current object.
cv::Mat cropByEyesAndMouth(const cv::Mat& image, const data::context::v2::Context& ctx);
cv::Mat alignedByKeypoints(const cv::Mat& image, const data::context::v2::Context& ctx, int side);
// The image resized to side x side (bilinear), channels 0 and 2 swapped when `swap`.
cv::Mat resizedInput(const cv::Mat& image, int side, bool swap);
// The first `floats` values of a continuous float blob as "objects@input" item 0 "input_ptr": the
// blob's own bytes (the buffer holds the blob) when it has exactly that many, else copied into a
// new buffer (out of memory: std::bad_alloc). A smaller blob fails with 0x5e7a0c13, values that
// are not finite (an image of NaN or infinite pixels) with 0x5e7a0c1b.
void storeInput(data::context::v2::Context& ctx, const cv::Mat& blob, std::size_t floats);
// The default blob: gray made colour, 8-bit scaled by 1/255, [1, C, rows, cols] planes, each
// plane j normalised as (value - mean[j]) / spread[j] when `normalize`. A model of other than
// 3 channels or an image of other than 1 or 3 fails with 0x11561384.
cv::Mat defaultBlob(const cv::Mat& image, int channels, bool normalize, const double mean[3], const double spread[3]);
// The scores of a face: the first `shape[1]` floats of the output, whose first shape must be
// [1, n, ...] (else `batch_code`, "batch output not supported yet"). A value that is not finite
// fails with 0x5e7a0c18 (a NaN would read as any verdict).
std::vector<float> decodeScores(const unsigned char* output, const std::vector<long long>& shape, std::uint32_t batch_code);
// `value` when it is finite; otherwise fails with 0x5e7a0c18.
double finiteScore(double value);
}  // namespace estimation_details

// The placement rule of the estimation results: when "objects" holds at least one object,
// write(current object, i) for each result i in turn; otherwise "objects" becomes a new array
// of `results` objects {"id": i (64-bit), "class": "face"}, each given to write(object, i).
void placeResults(data::context::v2::Context& ctx, std::size_t results,
                  const std::function<void(data::context::v2::Context& object, std::size_t i)>& write);

template <class T, TypeCrop Crop>
class BaseEstimationInference : public LegacyInferenceModule<T> {
public:
    using Context = data::context::v2::Context;

    explicit BaseEstimationInference(const Context& config)
        : LegacyInferenceModule<T>(config), modelVersion(readVersion(config)) {}

    // A face the image holds too little of (judgesCurrentFace) is not run through the model.
    void process(Context& ctx) override {
        if (!verdictKey || estimation_details::judgesCurrentFace(ctx, estimation_details::imageOf(ctx, imageRange).size(),
                                                                 verdictKey, static_cast<int>(Crop)))
            LegacyInferenceModule<T>::process(ctx);
    }

    void preprocess(Context& ctx) override {
        cv::Mat image = estimation_details::imageOf(ctx, imageRange);
        const auto& shape = this->server->getInputShapes().at(0);
        const std::int64_t side = shape.at(std::size_t(sideIndex));
        const std::int64_t channels = shape.at(std::size_t(channelIndex));
        if (ctx.contains("objects")) image = crop(image, ctx, int(side));
        image = estimation_details::resizedInput(image, int(side), swapColours);
        const cv::Mat blob = imageToBlob(image, int(channels), CV_32F);
        estimation_details::storeInput(ctx, blob, std::size_t(side * side * channels));
    }

    virtual cv::Mat imageToBlob(const cv::Mat& image, int channels, int /*type*/) {
        return estimation_details::defaultBlob(image, channels, normalize, mean, spread);
    }

    // The face's scores of the last run (see decodeScores); empty for a null output.
    std::vector<float> scores(const inference::ByteBuffer& output, std::uint32_t batch_code) const {
        if (!output) return {};
        return estimation_details::decodeScores(output.get(), this->server->inferSession()->outputShapes().at(0),
                                                 batch_code);
    }

protected:
    // Internal (tests): a block over a server made elsewhere.
    BaseEstimationInference(std::shared_ptr<inference::ProcessingServer> made, const Context& config)
        : LegacyInferenceModule<T>(std::move(made)), modelVersion(readVersion(config)) {}

    std::int32_t modelVersion;
    bool normalize = true;
    double mean[3] = {0.5, 0.5, 0.5};
    double spread[3] = {0.5, 0.5, 0.5};
    int channelIndex = 1;
    int sideIndex = 2;
    bool swapColours = false;
    // The values the block reads from a float image (blockImage refuses values far outside
    // them): the default blob takes float values as they are against means of 0 to 1.
    ImageRange imageRange = kUnitImageRange;
    // The key the block writes into a face it judges, when it judges faces (a face beyond the
    // edge bound gets none); null for a block that judges the whole image.
    const char* verdictKey = nullptr;

private:
    static std::int32_t readVersion(const Context& config) {
        return static_cast<std::int32_t>(config.getRetypedOrDefault<long long>("model_version", 1));
    }
    static cv::Mat crop(const cv::Mat& image, Context& ctx, int side) {
        constexpr int kind = static_cast<int>(Crop);
        static_assert(kind >= 0 && kind <= 4, "crop kinds are 0 to 4");
        if constexpr (kind == 0) return estimation_details::cropBox(image, ctx);
        if constexpr (kind == 1) return estimation_details::cropByEyesAndMouth(image, ctx);
        if constexpr (kind == 2) return estimation_details::cropRoiBox(image, ctx);
        if constexpr (kind == 4) return estimation_details::alignedByKeypoints(image, ctx, side);
        return image;
    }
};

}  // namespace qel::modules
