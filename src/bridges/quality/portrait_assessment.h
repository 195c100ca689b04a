#pragma once
// The portrait-quality rules shared by the quality-assessment and portrait-check blocks: the
// face sample of a face object (box, 21 named landmarks, head angles, confidence) and the
// assessment of one sample from its components' answers into flags, percentages and a total.
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bridges/quality/portrait_components.h"
#include "data/context/v2/context.h"

namespace imaget {
class ImageT;
}

namespace murn::vultex::zqu {

// The 21 landmark names in the point order of the FDA landmark set.
extern const char* const kLandmarkNames[21];

// The frontal sample of a face object on `image` (width W, height H): the rectangle of the
// box (fractions truncated to pixels; the sample's getRectangle gives it back), the 21 named landmarks
// and the eyes from their "proj" fractions, the head angles of "pose", the score "confidence".
// A face too small for a sample fails with kSampleFailedCode; a box or landmark that is not a
// finite number within four image sizes of the image with kFaceOutOfReachCode, and a head angle
// that is not a finite number from -180 to 180 degrees with kPoseAnglesCode.
RawSample sampleFromObject(const qel::data::context::v2::Context& object, const std::shared_ptr<imaget::ImageT>& image,
                           int width, int height);

// Thresholds of the main configuration file, in its order.
struct PortraitThresholds {
    std::int32_t blur = 0;
    std::int32_t illumination = 0;
    std::int32_t pitch_offset = 0;
    std::int32_t angles = 0;
    std::int32_t eyes_distance = 0;
    std::int32_t noise = 0;
    std::int32_t neutral_emotion = 0;
    std::int32_t mask = 0;
};

// 1 / (e^x + 1), the logistic factor of the totals.
inline double logistic(double x) { return 1.0 / (std::exp(x) + 1.0); }

// The pitch after its correction: below -angles, raised by `offset` when below -offset, else
// scaled by 0.1.
double correctedPitch(double pitch, std::int32_t angles, std::int32_t offset);

// The margins of two eye points on a W x H image, with the eye distance D.
struct Margins {
    bool acceptable = false;
    std::int32_t outer_deviation = 0;
    std::int32_t inner_deviation = 0;
};
std::int32_t eyeDistance(float xl, float yl, float xr, float yr);
Margins margins(float xl, float yl, float xr, float yr, std::int32_t distance, std::int32_t width, std::int32_t height);

// The sum of the emotion confidences the neutral check weighs: neutral whole, happy not at
// all, every other emotion half.
float neutralWeight(const PortraitComponents::Emotions& emotions);

struct PortraitAssessment {
    bool is_sharp = false;
    std::int32_t sharpness_score = 0;
    bool is_evenly_illuminated = false;
    std::int32_t illumination_score = 0;
    bool no_flare = false;
    bool is_left_eye_opened = false;
    std::int32_t left_eye_openness_score = 0;
    bool is_right_eye_opened = false;
    std::int32_t right_eye_openness_score = 0;
    bool is_rotation_acceptable = false;
    std::int32_t max_rotation_deviation = 0;
    double yaw = 0, pitch = 0, roll = 0;
    bool not_masked = false;
    std::int32_t not_masked_score = 0;
    bool is_neutral_emotion = false;
    std::int32_t neutral_emotion_score = 0;
    PortraitComponents::Emotions emotions;
    bool is_eyes_distance_acceptable = false;
    std::int32_t eyes_distance = 0;
    bool is_background_uniform = false;
    std::int32_t background_uniformity_score = 0;
    bool is_margins_acceptable = false;
    std::int32_t margin_outer_deviation = 0;
    std::int32_t margin_inner_deviation = 0;
    bool is_not_noisy = false;
    std::int32_t noise_score = 0;
    std::int32_t watermark_score = 0;
    bool has_watermark = false;
    std::int32_t dynamic_range_score = 0;
    bool is_dynamic_range_acceptable = false;
    std::int32_t total_score = 0;
};

// Grades are read as percentages (the blocks' quality files set 100 gradations); the noise
// grade, which runs 1 cleanest to n noisiest, is turned to n + 1 - grade, higher cleaner.
PortraitAssessment assessPortrait(const PortraitThresholds& thresholds, PortraitComponents& components,
                                  const RawSample& sample, std::int32_t width, std::int32_t height);

// Writes the assessment into a "quality" map, percentages divided by 100, in the block's order.
void writeAssessment(const PortraitAssessment& a, qel::data::context::v2::Context& quality);

}  // namespace murn::vultex::zqu
