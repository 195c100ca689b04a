#pragma once
// The estimation blocks' common classes.
//
// BaseEstimationModule: a block that hands the caller's Context to one inner block, once per
// face object ("objects@current_id" names the object) or once for the whole Context. A failed
// step hands the Context back without "objects@current_id" and rethrows; the objects fitted
// before it keep their keys.
//
// BaseEstimationInference<T, TypeCrop>: a block on the legacy base whose preprocess makes the
// model input from "image", cut first by the crop of its kind when the Context has "objects".
// Crop kind 2: the square around the current object's box (side the integer part of 1.58 times
// its mean side, halved; centre 0.14 of the mean side below the box centre), padded with zeros
// where it leaves the image; its place, as fractions of the image, replaces the object's
// "roi_bbox". Kinds other than 2 are not built yet and are refused at the first run.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <opencv2/core/mat.hpp>

#include "data/context/v2/context.h"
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

// The 32-bit signed integer at `offset` of a buffer of `size` bytes, in host byte order.
// An integer that would reach past `size` fails with code 0x5e7a0c11.
std::int32_t readIntFromBuffer(const unsigned char* buffer, std::size_t size, std::size_t offset);

namespace estimation_details {
// The image of "image" as a header over its bytes; depths other than 8U and 32F fail with 0x7a11d233.
cv::Mat imageOf(const data::context::v2::Context& ctx);
// The crop of kind 2 of the object "objects"["objects@current_id"]; writes its "roi_bbox".
cv::Mat cropRoiBox(const cv::Mat& image, data::context::v2::Context& ctx);
// Fails with code 0x5e7a0c12 for the crop kinds not built.
[[noreturn]] void unsupportedCrop(int kind);
// The image resized to side x side (bilinear), channels 0 and 2 swapped when `swap`.
cv::Mat resizedInput(const cv::Mat& image, int side, bool swap);
// The first `floats` values of a continuous float blob copied into a new buffer (out of memory:
// std::bad_alloc), stored as "objects@input" item 0 "input_ptr". A smaller blob fails with 0x5e7a0c13.
void storeInput(data::context::v2::Context& ctx, const cv::Mat& blob, std::size_t floats);
// The default blob: gray made colour, 8-bit scaled by 1/255, [1, C, rows, cols] planes, each
// plane j normalised as (value - mean[j]) / spread[j] when `normalize`.
cv::Mat defaultBlob(const cv::Mat& image, int channels, bool normalize, const double mean[3], const double spread[3]);
}  // namespace estimation_details

template <class T, TypeCrop Crop>
class BaseEstimationInference : public LegacyInferenceModule<T> {
public:
    using Context = data::context::v2::Context;

    explicit BaseEstimationInference(const Context& config)
        : LegacyInferenceModule<T>(config), modelVersion(readVersion(config)) {}

    void preprocess(Context& ctx) override {
        cv::Mat image = estimation_details::imageOf(ctx);
        const auto& shape = this->server->getInputShapes().at(0);
        const std::int64_t side = shape.at(std::size_t(sideIndex));
        const std::int64_t channels = shape.at(std::size_t(channelIndex));
        if (ctx.contains("objects")) image = crop(image, ctx);
        image = estimation_details::resizedInput(image, int(side), swapColours);
        const cv::Mat blob = imageToBlob(image, int(channels), CV_32F);
        estimation_details::storeInput(ctx, blob, std::size_t(side * side * channels));
    }

    virtual cv::Mat imageToBlob(const cv::Mat& image, int channels, int /*type*/) {
        return estimation_details::defaultBlob(image, channels, normalize, mean, spread);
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

private:
    static std::int32_t readVersion(const Context& config) {
        return static_cast<std::int32_t>(config.getRetypedOrDefault<long long>("model_version", 1));
    }
    static cv::Mat crop(const cv::Mat& image, Context& ctx) {
        if constexpr (static_cast<int>(Crop) == 2)
            return estimation_details::cropRoiBox(image, ctx);
        else
            estimation_details::unsupportedCrop(static_cast<int>(Crop));
    }
};

}  // namespace qel::modules
