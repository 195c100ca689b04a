#pragma once
// The per-face estimation blocks on the estimation frame (base_estimation_module.h): each runs
// its model once per face object, cut by the crop kind of its version, and writes its keys into
// the object (or into new face objects when the Context has none). Model values that are not
// finite are refused before anything is written.
//
//   AgeEstimationModule      "model_version" 1: crop 0, 2: crop 1; "age" = value rounded half away
//                            from zero (64-bit); an age outside 0 to kOldestAge is refused
//                            (kAgeRangeCode).
//   GenderEstimationModule   1: crop 0, 2 and 3: crop 1; "gender" "MALE" below 0.5, else "FEMALE".
//   EmotionsEstimationModule crop 0; "emotions" = [{"emotion", "confidence"}] in label order, the
//                            softmax of at most seven scores (the maximum subtracted first).
//   MaskEstimationModule     1: crop 0, 2: crop 1; "has_medical_mask" {"value": score >
//                            "confidence_threshold" (0.5), "confidence": score}.
//   GlassesEstimationModule  crop 2; gray standardised over the crop, three equal planes (a model
//                            of other than 3 channels refused; a float image read as one of 0
//                            to 255, whose values blockImage bounds); "glasses" {"value": s >
//                            "confidence_threshold" (0.78), "confidence": s}, s the raw score
//                            rescaled from -42.2..10.7 to 0..1 (below -42.2 held at 0 only for
//                            face objects). A model file that carries an eye band after its
//                            network (GlassesBand) takes only that band of the square, resampled
//                            from the caller's image in one step and standardised over itself.
// A face object whose region the image does not hold (judgesCurrentFace: its key points' square
// or box partly outside, for the box crops a box on the image's edge, for the glasses square that
// square partly outside) gets no verdict from these blocks, its key of an earlier run removed,
// and the other faces are judged all the same (edge_bounds.h).
// Other "model_version"s fail with std::runtime_error "not support version". Not for concurrent
// runs of one block (the factory's wrapper refuses them).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "inference/server/processing_server.h"
#include "modules/base_estimation_module.h"
#include "modules/estimation/glasses_rows.h"

namespace qel::modules {

// The emotion labels, in the order of the emotion model's scores.
inline constexpr std::array<const char*, 7> kEmotionLabels = {"ANGRY", "DISGUSTED", "SCARED", "HAPPY",
                                                              "NEUTRAL", "SAD", "SURPRISED"};

class AgeEstimationModule : public BaseEstimationModule {
public:
    explicit AgeEstimationModule(const Context& config);
    ~AgeEstimationModule() override;
    static inference::ModelKeyProvider modelKeyProvider();
};

class GenderEstimationModule : public BaseEstimationModule {
public:
    explicit GenderEstimationModule(const Context& config);
    ~GenderEstimationModule() override;
    static inference::ModelKeyProvider modelKeyProvider();
};

class EmotionsEstimationModule : public BaseEstimationModule {
public:
    explicit EmotionsEstimationModule(const Context& config);
    ~EmotionsEstimationModule() override;
    static inference::ModelKeyProvider modelKeyProvider();
};

class MaskEstimationModule : public BaseEstimationModule {
public:
    explicit MaskEstimationModule(const Context& config);
    ~MaskEstimationModule() override;
    static inference::ModelKeyProvider modelKeyProvider();
};

class GlassesEstimationModule : public BaseEstimationModule {
public:
    explicit GlassesEstimationModule(const Context& config);
    ~GlassesEstimationModule() override;
    static inference::ModelKeyProvider modelKeyProvider();
};

// The eye band of a glasses model file, the bytes after its network: six floats in host order,
// top, left, height and width of the band as fractions of the face square's height and width,
// then the level and spread of the network's input values, level + spread z.
struct GlassesBand {
    float top = 0, left = 0, height = 0, width = 0;
    float level = 0, spread = 0;
};
// The band of a model file's extra bytes. Refused (kGlassesBandCode): another size than six
// floats, values that are not finite, a height or width not in (0, 4], a top or left outside
// -4..4, a spread of 0.
GlassesBand readGlassesBand(const unsigned char* bytes, std::size_t size);
// The network input of the band of `square` (pixels; it may reach past the image, whose outside
// is black) in `image` (1 or 3 channels, channel 0 red; 8U or 32F): the band resampled to rows x
// cols (bilinear over the pixel centres, the image's gray 0.299 R + 0.587 G + 0.114 B, 8-bit
// levels rounded as cv::cvtColor rounds them), z its levels standardised over the band (a band of
// one level gives 0), written as level + spread z three times a pixel (rows x cols x 3 floats).
// `buffers` are the function's own, kept from one call to the next.
struct GlassesBandBuffers {
    glasses_rows::Taps rows, cols;  // into the window read
    std::vector<float> line;
    cv::Mat gray;
    std::array<int, 4> grayRows{};  // the window row each of `gray`'s rows holds (-1: none)
};
void glassesBandInput(const cv::Mat& image, const cv::Rect& square, const GlassesBand& band, int rows, int cols,
                      float* out, GlassesBandBuffers& buffers);

// Error codes of the estimation blocks.
constexpr std::uint32_t kEstimationBatchCode = 0xcb64809c;
constexpr std::uint32_t kEmotionBatchCode = 0x7b64809c;
constexpr std::uint32_t kTooManyEmotionsCode = 0x9d4e2a01;
constexpr std::uint32_t kGlassesChannelsCode = 0x9d4e2a02;
constexpr std::uint32_t kGlassesBandCode = 0x9d4e2a08;
constexpr std::uint32_t kAgeRangeCode = 0x9d4e2a09;
// The oldest age the age blocks report, in years.
constexpr long long kOldestAge = 120;

}  // namespace qel::modules
