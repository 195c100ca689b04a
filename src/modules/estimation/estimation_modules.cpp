/*
 * Turns raw network outputs for face crops into age, gender, emotion, mask and glasses verdicts in
 * the Context. A module's constructor picks an inner block, a class template over the module type
 * and the crop kind, and that block does the per-face work. The inner blocks share one shape: the
 * constructor names the verdict key, and postprocess decodes the scores, checks them and hands a
 * writer to placeResults. A null output ends postprocess with the Context untouched. The glasses
 * block also replaces the input side, with one path for models that carry an eye band and another
 * for those that do not.
 */
#include "modules/estimation/estimation_modules.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;

namespace {

// Without the key the version is 1. It stays 64-bit here so that a large configured number is
// compared whole and cannot wrap into a supported one.
long long configuredVersion(const Context& config) { return config.get<long long>("model_version", 1LL); }

// Marked noreturn so that innerByVersion may end in this call without a return statement.
[[noreturn]] void unsupportedVersion() { throw std::runtime_error("not support version"); }

// The age of a model value: rounded, halves away from zero. A value that gives no age a face can
// have (the networks' answer to values they do not read, say) is refused.
long long ageOf(float value) {
    // Rounding comes before the range check, so 120.4 becomes 120 and passes while 120.5 becomes
    // 121 and is refused; -0.4 becomes -0, which passes as 0.
    const double years = std::round(double(value));
    // The range is tested on the double, before the cast, because converting a double that long
    // long cannot hold is undefined. A NaN fails both comparisons and is refused too.
    QEL_ASSERT_EXPLAINED_NOEXPR(years >= 0 && years <= double(kOldestAge), kAgeRangeCode,
                                "the age model gave a value that is no age from 0 to " + std::to_string(kOldestAge) +
                                    " years",
                                "");
    return static_cast<long long>(years);
}

// T is the module the block belongs to, Crop the way the face is cut; both are passed straight to
// the base.
template <class T, TypeCrop Crop>
class AgeEstimationInference : public BaseEstimationInference<T, Crop> {
public:
    explicit AgeEstimationInference(const Context& config) : BaseEstimationInference<T, Crop>(config) {
        // The same key that postprocess writes; change both together, since a face that gets no
        // verdict has its earlier key removed. The this-> is needed because the base depends on
        // the template parameters.
        this->verdictKey = "age";
    }
    void postprocess(inference::ByteBuffer output, Context& ctx) override {
        if (!output) return;
        std::vector<long long> ages;
        // All ages are converted before placeResults is called, so one refused value stops the run
        // before any age is written.
        for (const float value : this->scores(output, kEstimationBatchCode)) ages.push_back(ageOf(value));
        placeResults(ctx, ages.size(), [&](Context& object, std::size_t i) { object["age"] = ages[i]; });
    }
};

// Maps one score per face to a label with a fixed cut: 0.49 gives MALE, and exactly 0.5 gives
// FEMALE.
template <class T, TypeCrop Crop>
class GenderEstimationInference : public BaseEstimationInference<T, Crop> {
public:
    explicit GenderEstimationInference(const Context& config) : BaseEstimationInference<T, Crop>(config) {
        this->verdictKey = "gender";
    }
    void postprocess(inference::ByteBuffer output, Context& ctx) override {
        if (!output) return;
        const std::vector<float> values = this->scores(output, kEstimationBatchCode);
        placeResults(ctx, values.size(), [&](Context& object, std::size_t i) {
            object["gender"] = double(values[i]) < 0.5 ? "MALE" : "FEMALE";
        });
    }
};

// Unlike its neighbours, this block reads the whole output as the scores of a single face and so
// places one result.
template <class T, TypeCrop Crop>
class EmotionsEstimationInference : public BaseEstimationInference<T, Crop> {
public:
    explicit EmotionsEstimationInference(const Context& config) : BaseEstimationInference<T, Crop>(config) {
        this->verdictKey = "emotions";
    }
    void postprocess(inference::ByteBuffer output, Context& ctx) override {
        if (!output) return;
        const std::vector<float> row = this->scores(output, kEmotionBatchCode);
        // Guards the label lookup below, which indexes kEmotionLabels by score position. Fewer
        // scores than labels are accepted, and the later labels are then missing from the list.
        QEL_ASSERT_EXPLAINED_NOEXPR(row.size() <= kEmotionLabels.size(), kTooManyEmotionsCode,
                                    "the emotion model gives more scores than there are emotions", "");
        // With the peak subtracted the largest exponent is 0, so exp cannot overflow and the sum
        // is at least 1 for a non-empty row. Scores 2, 1, 0 become 1, 0.368, 0.135 with sum 1.503,
        // giving confidences of about 0.665, 0.245 and 0.090. An empty row skips the loops and
        // yields an empty list.
        const double peak = row.empty() ? 0.0 : double(*std::max_element(row.begin(), row.end()));
        std::vector<double> p(row.size());
        double sum = 0;
        for (std::size_t k = 0; k < row.size(); ++k) sum += p[k] = std::exp(double(row[k]) - peak);
        Context list = Context::createArray();
        list.reserve(row.size());
        for (std::size_t k = 0; k < row.size(); ++k) {
            Context entry;
            entry["emotion"] = kEmotionLabels[k];
            entry["confidence"] = p[k] / sum;
            list.push_back(std::move(entry));
        }
        placeResults(ctx, 1, [&](Context& object, std::size_t) { object["emotions"] = list; });
    }
};

// Reports the score itself as the confidence, beside a yes or no taken against the configured
// threshold.
template <class T, TypeCrop Crop>
class MaskEstimationInference : public BaseEstimationInference<T, Crop> {
public:
    explicit MaskEstimationInference(const Context& config)
        : BaseEstimationInference<T, Crop>(config), threshold(config.get<double>("confidence_threshold", 0.5)) {
        this->verdictKey = "has_medical_mask";
    }
    void postprocess(inference::ByteBuffer output, Context& ctx) override {
        if (!output) return;
        const std::vector<float> values = this->scores(output, kEstimationBatchCode);
        placeResults(ctx, values.size(), [&](Context& object, std::size_t i) {
            Context& mask = object["has_medical_mask"];
            // The comparison is strict: a score equal to the threshold counts as no mask.
            mask["value"] = double(values[i]) > threshold;
            mask["confidence"] = double(values[i]);
        });
    }

private:
    double threshold;
};

// Two input paths meet in one postprocess. Without a band the base preprocess runs and imageToBlob
// standardises the crop; with one, preprocess below builds the input itself and imageToBlob is not
// used.
template <class T, TypeCrop Crop>
class GlassesEstimationInference : public BaseEstimationInference<T, Crop> {
public:
    explicit GlassesEstimationInference(const Context& config)
        : BaseEstimationInference<T, Crop>(config), threshold(config.get<double>("confidence_threshold", 0.78)) {
        this->verdictKey = "glasses";
        // The three equal planes go to the session as one interleaved entry: the engine's
        // networks take that layout as it is, the others get it laid out in planes.
        this->interleavedInput = true;
        // The crops are standardised, so a float image of any range reads as one of 0 to 255:
        // values far outside that no camera gives, and a network answers anything on them.
        this->imageRange = kByteImageRange;
        // No bytes after the network means no eye band: the optional stays empty, which is what
        // preprocess tests. The shape checks below therefore apply to band models only.
        if (this->server->getExtraDataSize() == 0) return;
        band = readGlassesBand(this->server->getExtraData(), this->server->getExtraDataSize());
        // The declared shape is read as entry, channels, rows, columns, even though the values are
        // handed over interleaved.
        const auto& shape = this->server->getInputShapes().at(0);
        QEL_ASSERT_EXPLAINED_NOEXPR(shape.size() == 4 && shape[1] == 3, kGlassesChannelsCode,
                                    "the glasses model must take 3 channels", "");
        // Bounds the pixel count of the input, since preprocess may allocate three floats for
        // each: 2048 x 2048 is exactly 1 << 22 and still passes.
        QEL_ASSERT_EXPLAINED_NOEXPR(shape[2] > 0 && shape[3] > 0 && shape[2] * shape[3] <= 1 << 22, kGlassesBandCode,
                                    "the glasses model's band input has no usable size", "");
    }

    // With an eye band: the band of the face's square (the whole image without objects) made
    // straight into the session's own room for the entry where it has one.
    void preprocess(Context& ctx) override {
        if (!band) {
            BaseEstimationInference<T, Crop>::preprocess(ctx);
            return;
        }
        const cv::Mat image = estimation_details::imageOf(ctx, this->imageRange);
        cv::Rect square(0, 0, image.cols, image.rows);
        // With objects the square comes from the current face and must overlap the image;
        // otherwise the whole image set above stands in for it.
        if (ctx.contains("objects")) {
            square = estimation_details::roiSquare(image, ctx);
            estimation_details::requireOverlap(image, square);
        }
        const auto& shape = this->server->getInputShapes().at(0);
        const int rows = int(shape[2]), cols = int(shape[3]);
        // Writing into the session's own memory saves a copy. A null pointer means the session
        // offers none, and the member vector takes its place.
        float* room = this->server->inferSession()->interleavedEntry();
        if (!room) {
            // A member rather than a local, because the cv::Mat made below only points at this
            // memory and does not own it. Later runs of the same size reuse the allocation.
            own.resize(std::size_t(rows) * std::size_t(cols) * 3);
            room = own.data();
        }
        glassesBandInput(image, square, *band, rows, cols, room, buffers);
        // The count is in floats, not pixels: three equal values per pixel.
        estimation_details::storeInput(ctx, cv::Mat(rows, cols, CV_32FC3, room), std::size_t(rows) * std::size_t(cols) * 3);
    }

    // Gray (channel 0 red), not scaled, standardised over the crop (a constant crop gives
    // zeros), repeated into three channels.
    cv::Mat imageToBlob(const cv::Mat& image, int channels, int) override {
        QEL_ASSERT_EXPLAINED_NOEXPR(channels == 3, kGlassesChannelsCode, "the glasses model must take 3 channels", "");
        cv::Mat gray = image;
        // An image of one channel is used as it is; any count other than 1 or 3 is left
        // unconverted and fails the next check.
        if (image.channels() == 3) cv::cvtColor(image, gray, cv::COLOR_RGB2GRAY);
        QEL_ASSERT_EXPLAINED_NOEXPR(gray.channels() == 1, 0x11561384, "Need 1 or 3 channels image (Gray or RGB)", "");
        // 8-bit levels are read as they are: their sums are whole numbers, the same in the integer
        // sums of 8-bit images as in the double sums of the same values as floats.
        cv::Scalar mean, deviation;
        cv::meanStdDev(gray, mean, deviation);
        // For mean 100 and deviation 20 the scale is 0.05 and the offset -5, so level 120 becomes
        // 1. A constant crop has deviation 0; scale 0 then clears both factor and offset and
        // avoids the division.
        const double scale = deviation[0] > 0 ? 1.0 / deviation[0] : 0.0;
        cv::Mat plane, blob;
        gray.convertTo(plane, CV_32F, scale, -mean[0] * scale);
        cv::merge(std::vector<cv::Mat>{plane, plane, plane}, blob);  // one entry interleaved (see the constructor)
        return blob;
    }

    // Rescales the raw score linearly so that kLow becomes 0 and kHigh becomes 1, then judges the
    // rescaled value, not the raw one.
    void postprocess(inference::ByteBuffer output, Context& ctx) override {
        if (!output) return;
        const std::vector<float> raw = this->scores(output, kEstimationBatchCode);
        // An "objects" entry that is present but empty counts as no faces, so the floor below is
        // not applied.
        const bool faces = ctx.contains("objects") && ctx.at("objects").size() > 0;
        placeResults(ctx, raw.size(), [&](Context& object, std::size_t i) {
            const float r = faces ? std::max(raw[i], kLow) : raw[i];
            // A raw -15.75 gives 26.45 / 52.9 = 0.5, and a raw 0 gives about 0.798, just over the
            // default threshold. There is no upper cap, so raw scores above 10.7 exceed 1; without
            // faces, scores below -42.2 come out negative.
            const float s = (r - kLow) / (kHigh - kLow);
            Context& glasses = object["glasses"];
            glasses["value"] = double(s) > threshold;
            glasses["confidence"] = double(s);
        });
    }

private:
    static constexpr float kLow = -42.2f;
    static constexpr float kHigh = 10.7f;
    // Applies to the rescaled score; the default of 0.78 lies at a raw score of about -0.94.
    double threshold;
    // Set once in the constructor; its presence selects the input path for the life of the block.
    std::optional<GlassesBand> band;
    std::vector<float> own;  // the entry, for sessions without room of their own
    // Working memory carried from run to run, which is one reason a block must not be run
    // concurrently.
    GlassesBandBuffers buffers;
};

// The inner block of crop kind 0 for version 1 and of kind 1 for the versions in `by_points`.
template <template <class, TypeCrop> class Inference, class T>
std::unique_ptr<ProcessingBlock> innerByVersion(const Context& config, long long version,
                                                std::initializer_list<long long> by_points) {
    // The crop kind is a template argument, so the run-time version has to be turned into a type
    // here. With by_points {2, 3}, version 3 gives kind 1 and version 4 falls through to the
    // exception.
    if (version == 1) return std::make_unique<Inference<T, TypeCrop(0)>>(config);
    for (const long long v : by_points)
        if (version == v) return std::make_unique<Inference<T, TypeCrop(1)>>(config);
    unsupportedVersion();
}

}  // namespace

AgeEstimationModule::AgeEstimationModule(const Context& config) : BaseEstimationModule(config) {
    const long long version = configuredVersion(config);
    innerBlock = innerByVersion<AgeEstimationInference, AgeEstimationModule>(config, version, {2});
    // Narrowed only after innerByVersion has accepted the version, so the value is known to be
    // small.
    modelVersion = static_cast<std::int32_t>(version);
}
AgeEstimationModule::~AgeEstimationModule() = default;
inference::ModelKeyProvider AgeEstimationModule::modelKeyProvider() { return inference::tableKeyProvider("age_estimation"); }

GenderEstimationModule::GenderEstimationModule(const Context& config) : BaseEstimationModule(config) {
    const long long version = configuredVersion(config);
    // Versions 2 and 3 share a crop kind and differ here only in the modelVersion stored below.
    innerBlock = innerByVersion<GenderEstimationInference, GenderEstimationModule>(config, version, {2, 3});
    modelVersion = static_cast<std::int32_t>(version);
}
GenderEstimationModule::~GenderEstimationModule() = default;
inference::ModelKeyProvider GenderEstimationModule::modelKeyProvider() {
    return inference::tableKeyProvider("gender_estimation");
}

EmotionsEstimationModule::EmotionsEstimationModule(const Context& config) : BaseEstimationModule(config) {
    // No version is read in this constructor: the crop kind is fixed, and modelVersion stays as
    // the base left it.
    innerBlock = std::make_unique<EmotionsEstimationInference<EmotionsEstimationModule, TypeCrop(0)>>(config);
}
EmotionsEstimationModule::~EmotionsEstimationModule() = default;
inference::ModelKeyProvider EmotionsEstimationModule::modelKeyProvider() {
    return inference::tableKeyProvider("emotion_estimation");
}

MaskEstimationModule::MaskEstimationModule(const Context& config) : BaseEstimationModule(config) {
    const long long version = configuredVersion(config);
    // A new model version must be added to this list, or the constructor throws for it.
    innerBlock = innerByVersion<MaskEstimationInference, MaskEstimationModule>(config, version, {2});
    modelVersion = static_cast<std::int32_t>(version);
}
MaskEstimationModule::~MaskEstimationModule() = default;
inference::ModelKeyProvider MaskEstimationModule::modelKeyProvider() { return inference::tableKeyProvider("mask_estimation"); }

GlassesEstimationModule::GlassesEstimationModule(const Context& config) : BaseEstimationModule(config) {
    // The crop kind is fixed here as well; whether the model uses an eye band is decided by the
    // model file, inside the inner block.
    innerBlock = std::make_unique<GlassesEstimationInference<GlassesEstimationModule, TypeCrop(2)>>(config);
}
GlassesEstimationModule::~GlassesEstimationModule() = default;
inference::ModelKeyProvider GlassesEstimationModule::modelKeyProvider() {
    return inference::tableKeyProvider("glasses_estimation");
}

}  // namespace qel::modules
