/*
 * Builds a face sample from a described face and grades it as a portrait. sampleFromObject turns
 * fractions of the image into pixels and checks their range before any integer conversion.
 * assessPortrait passes the sample to the components, turns their answers into flags and whole
 * percentages, and multiplies penalty factors into one total; the small pure functions before it
 * supply pitch, distance, margin and emotion values. writeAssessment then copies the stored
 * results to the output map without judging anything again.
 */
#include "bridges/quality/portrait_assessment.h"

#include <algorithm>
#include <cmath>

#include "keypoints/qel_keypoints.h"
#include "modules/functions/module_functions.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex::zqu {

using qel::data::context::v2::Context;

// fromFdaPoints receives coordinates without names, so a point's place in this list is all that
// identifies it. Reordering the names would silently swap landmarks.
const char* const kLandmarkNames[21] = {
    "left_eye_brow_left", "left_eye_brow_up", "left_eye_brow_right", "right_eye_brow_left", "right_eye_brow_up",
    "right_eye_brow_right", "left_eye_left", "left_eye", "left_eye_right", "right_eye_left", "right_eye",
    "right_eye_right", "left_ear_bottom", "nose_left", "nose", "nose_right", "right_ear_bottom", "mouth_left",
    "mouth", "mouth_right", "chin"};

namespace {

// Fractions of the image farther out than this are no face of it (and would overflow the
// measures' integer pixels).
constexpr double kFarthestFraction = 4;

// The number `value` when it is finite and within -limit .. limit; else fails with `code`.
double within(double value, double limit, std::int32_t code, const char* what) {
    // The limits themselves are accepted, so an angle of exactly 180 or -180 passes.
    QEL_ASSERT_EXPLAINED_NOEXPR(std::isfinite(value) && std::fabs(value) <= limit, code, what, "");
    return value;
}

// The check precedes the multiplication by the image size, so a huge fraction never reaches a cast
// to int, where an unrepresentable value is undefined behaviour.
double fraction(const Context& value, const char* what) {
    return within(value.get<double>(), kFarthestFraction, kFaceOutOfReachCode, what);
}

// Landmarks keep their sub-pixel part, unlike the box corners, which are cut to whole pixels.
cv::Point2f landmark(const Context& keypoints, const char* name, int width, int height) {
    const Context& point = qel::modules::requiredEntry(keypoints, name, "the face's \"keypoints\"");
    const Context& proj = qel::modules::requiredEntry(point, "proj", std::string("the landmark \"") + name + "\"");
    const char* what = "the face's landmarks must be finite numbers within four image sizes of the image";
    return {static_cast<float>(fraction(proj[0], what) * width), static_cast<float>(fraction(proj[1], what) * height)};
}

}  // namespace

RawSample sampleFromObject(const Context& object, const std::shared_ptr<imaget::ImageT>& image, int width,
                           int height) {
    const Context& bbox = qel::modules::requiredEntry(object, "bbox", "the face object");
    const char* box_what = "the face's \"bbox\" must be finite numbers within four image sizes of the image";
    // The cast truncates toward zero: 0.3339 of a width of 1000 is 333.9 and becomes pixel 333.
    const int x1 = static_cast<int>(fraction(bbox[0], box_what) * width);
    const int y1 = static_cast<int>(fraction(bbox[1], box_what) * height);
    const int x2 = static_cast<int>(fraction(bbox[2], box_what) * width);
    const int y2 = static_cast<int>(fraction(bbox[3], box_what) * height);
    // Corners on the box's first and last pixels, so that the sample's rectangle is the box.
    const int w = std::abs(x2 - x1), h = std::abs(y2 - y1);
    // Taking the minimum here and absolute differences above lets the corners come in either
    // order.
    const float left = static_cast<float>(std::min(x1, x2)), top = static_cast<float>(std::min(y1, y2));
    // For x from 100 to 200, w is 100, the span 99 and the centre 149.5, so the corners lie at 100
    // and 199. The floor of 0 keeps an empty box from getting a negative size.
    const float span_x = static_cast<float>(std::max(w - 1, 0)), span_y = static_cast<float>(std::max(h - 1, 0));
    const cv::RotatedRect rect(cv::Point2f(left + span_x / 2, top + span_y / 2), cv::Size2f(span_x, span_y), 0);
    const auto score =
        static_cast<float>(qel::modules::requiredEntry(object, "confidence", "the face object").get<double>());
    const Context& keypoints = qel::modules::requiredEntry(object, "keypoints", "the face object");
    // Only the presence of "points" is required and its content is not used; the landmarks are
    // read by name from "keypoints" itself.
    qel::modules::requiredEntry(keypoints, "points", "the face's \"keypoints\"");
    std::vector<cv::Point2f> points;
    points.reserve(21);
    for (const char* name : kLandmarkNames) points.push_back(landmark(keypoints, name, width, height));
    const auto landmarks = qel::fitter::QelKeyPoints::fromFdaPoints(points, std::vector<float>(21, 1.0f));
    // The two eye centres are also among the 21 points, and are handed over a second time as the
    // sample's separate eyes argument.
    const auto eyes = qel::fitter::QelKeyPoints::fromEyes(landmark(keypoints, "left_eye", width, height),
                                                          landmark(keypoints, "right_eye", width, height));
    const Context& pose = object.at("pose");
    const auto angle = [&](const char* name) {
        return within(pose.at(name).get<double>(), 180, kPoseAnglesCode,
                      "the face's \"pose\" angles must be finite numbers from -180 to 180 degrees");
    };
    const double yaw = angle("yaw"), pitch = angle("pitch"), roll = angle("roll");
    bool failed = false;
    RawSample sample = RawSample::create(image, landmarks, rect, 0, RawSample::SAMPLE_TYPE_FRONTAL, failed, eyes, yaw,
                                         pitch, roll, score, 0);
    // Creation reports failure through the flag, so it must be tested before the sample is handed
    // out.
    QEL_ASSERT_EXPLAINED(!failed, kSampleFailedCode, "the face is too small for a face sample", "");
    return sample;
}

// With angles 5 and offset 10, a pitch of -3 stays, -7 becomes -0.7 and -12 becomes -2. Exactly
// -10 is not below -offset, so it is scaled to -1. Positive pitches pass unchanged.
double correctedPitch(double pitch, std::int32_t angles, std::int32_t offset) {
    if (!(pitch < -double(angles))) return pitch;
    return pitch < -double(offset) ? pitch + offset : pitch * 0.1;
}

// The result is truncated, not rounded: differences of 3 and 3 give 4.24 and so 4. Squaring in
// double avoids losing precision in float.
std::int32_t eyeDistance(float xl, float yl, float xr, float yr) {
    const float dx = xl - xr, dy = yl - yr;
    return static_cast<std::int32_t>(std::sqrt(double(dx) * dx + double(dy) * dy));
}

// The required space grows with the eye distance: at 60 pixels it is 91 at the sides, 145 above
// and 175 below the eyes, at 120 twice that. xl must be the eye nearer the image's left edge,
// because only xl is measured against that edge.
Margins margins(float xl, float yl, float xr, float yr, std::int32_t distance, std::int32_t width, std::int32_t height) {
    const float k = static_cast<float>(distance) / 60.0f;
    const float a = 91 * k, b = 145 * k, c = 175 * k;
    const auto w = static_cast<float>(width), h = static_cast<float>(height);
    const bool inside = xl >= a && xr + a <= w && yl >= b && yr >= b && yl + c <= h && yr + c <= h;
    // Each value is the space left over after the requirement, negative where it is missing. Eyes
    // at (200,200) and (260,200) on a 500 x 500 image give side 109, top 55 and bottom 125, so the
    // outer deviation is 125. With both eyes at y 100 the top is -45 and the inner deviation 45.
    // The deviation not chosen stays 0.
    const float side = std::min(xl - a, w - xr - a), top = std::min(yl - b, yr - b),
                bottom = std::min(h - yl - c, h - yr - c);
    Margins m;
    m.acceptable = inside;
    if (inside)
        m.outer_deviation = static_cast<std::int32_t>(std::max({side, top, bottom}));
    else
        m.inner_deviation = static_cast<std::int32_t>(std::abs(std::min({side, top, bottom})));
    return m;
}

// Confidences of 0.6 for emotion 0, 0.3 for emotion 1 and 0.1 for another add up to 0.65; an empty
// list gives 0.
float neutralWeight(const PortraitComponents::Emotions& emotions) {
    float e = 0;
    for (const auto& [emotion, confidence] : emotions) {
        if (emotion == 0)
            e += confidence;
        else if (emotion != 1)
            e += confidence * 0.5f;
    }
    return e;
}

PortraitAssessment assessPortrait(const PortraitThresholds& t, PortraitComponents& components, const RawSample& sample,
                                  std::int32_t width, std::int32_t height) {
    PortraitAssessment a;
    const cv::Point2f left = sample.getLeftEye(), right = sample.getRightEye();
    const RawSample::Angles angles = sample.angles();
    a.yaw = angles.yaw;
    a.roll = angles.roll;
    // The corrected pitch is stored, so both the rotation flag and the total below use it, while
    // yaw and roll stay as measured.
    a.pitch = correctedPitch(angles.pitch, t.angles, t.pitch_offset);
    const std::array<std::int32_t, 6> q = components.quality(sample);
    a.emotions = components.emotions(sample);
    const PortraitComponents::Verdict mask = components.mask(sample);
    const PortraitComponents::Eyes eyes = components.eyes(sample);
    const PortraitComponents::Verdict background = components.background(sample);

    // Grades 2 and 0 count upward as the picture gets worse, so they are turned round: a grade of
    // 30 scores 70. The comparisons are strict, and a score equal to its threshold fails.
    a.sharpness_score = 100 - q[2];
    a.is_sharp = a.sharpness_score > t.blur;
    a.illumination_score = 100 - q[0];
    a.is_evenly_illuminated = a.illumination_score > t.illumination;
    a.no_flare = q[3] == 1;
    // With 100 gradations, grade 1 scores 100 and grade 100 scores 1.
    a.noise_score = components.gradations() + 1 - q[1];
    a.is_not_noisy = a.noise_score > t.noise;
    a.is_left_eye_opened = eyes.left;
    a.left_eye_openness_score = static_cast<std::int32_t>(eyes.left_score * 100);
    a.is_right_eye_opened = eyes.right;
    a.right_eye_openness_score = static_cast<std::int32_t>(eyes.right_score * 100);
    // The cast drops the fraction before the test: with a limit of 5, a worst angle of 5.9 gives 0
    // and passes, while 6 gives 1 and fails. Well inside the limit the value is negative, such as
    // -3 for a worst angle of 2.
    a.max_rotation_deviation =
        static_cast<std::int32_t>(std::max({std::abs(a.yaw), std::abs(a.pitch), std::abs(a.roll)}) - t.angles);
    a.is_rotation_acceptable = a.max_rotation_deviation < 1;
    // The mask flag comes from the score and threshold, whereas the background flag below is the
    // component's own answer and its score is only reported and weighed in the total.
    a.not_masked_score = static_cast<std::int32_t>((1 - mask.score) * 100);
    a.not_masked = a.not_masked_score > t.mask;
    a.is_background_uniform = background.value;
    a.background_uniformity_score = static_cast<std::int32_t>((1 - background.score) * 100);
    a.neutral_emotion_score = static_cast<std::int32_t>(neutralWeight(a.emotions) * 100);
    a.is_neutral_emotion = a.neutral_emotion_score > t.neutral_emotion;
    a.eyes_distance = eyeDistance(left.x, left.y, right.x, right.y);
    // Unlike the score thresholds, this one is inclusive.
    a.is_eyes_distance_acceptable = a.eyes_distance >= t.eyes_distance;
    a.dynamic_range_score = q[4];
    a.is_dynamic_range_acceptable = q[4] > 128;
    a.watermark_score = q[5];
    a.has_watermark = q[5] > 60;

    const Margins m = margins(left.x, left.y, right.x, right.y, a.eyes_distance, width, height);
    a.is_margins_acceptable = m.acceptable;
    a.margin_outer_deviation = m.outer_deviation;
    a.margin_inner_deviation = m.inner_deviation;

    const double d = a.eyes_distance;
    // Rescales the missing margin to an eye distance of 60, so image size does not matter: 45
    // pixels at distance 120 give 22 by integer division. A distance of 0 is replaced by 1 to
    // avoid dividing by zero.
    const std::int32_t v = 60 * a.margin_inner_deviation / (a.eyes_distance == 0 ? 1 : a.eyes_distance);
    // The largest excess over the limit, with roll allowed 30 degrees more: at a limit of 5, a yaw
    // of 20 counts as 15 but a roll of 20 as -15.
    const auto r = static_cast<float>(
        std::max({std::abs(a.yaw) - t.angles, std::abs(a.pitch) - t.angles, std::abs(a.roll) - 30 - t.angles}));
    // logistic falls as its argument grows, so "1 - logistic" rises with it. This factor is one
    // half near an eye distance of 29 and about 0.99 at 60; f2 drops to one half near v = 71, and
    // f3 at an excess of 35 degrees. These three can pull the total close to zero.
    const double f1 = 1 - logistic(0.17 * d - 5);
    const double f2 = logistic(0.07 * v - 5);
    const double f3 = 1 - logistic(7 - 0.2 * r);
    const double f4 = a.noise_score / 100.0;
    // The noise factor is linear, so a noise score of 50 halves the total.
    const double f5 = 1 - 0.4 * logistic(0.1 * a.illumination_score - 4);
    // From here on the number before logistic caps the loss: bad lighting costs at most 40
    // percent, a low dynamic range 60, a strong watermark 30.
    const double f6 = 1 - 0.1 * logistic(a.right_eye_openness_score - 50);
    // The openness is not scaled down, which makes this nearly a step: about 0.9 below 50, 0.95 at
    // 50 and almost 1 from 55 up.
    const double f7 = 1 - 0.1 * logistic(a.left_eye_openness_score - 50);
    const double f8 = 1 - 0.05 * logistic(a.background_uniformity_score - 90);
    const double f9 = 1 - 0.1 * logistic(0.1 * a.neutral_emotion_score - 7);
    const double f10 = 1 - 0.1 * logistic(0.27 * a.not_masked_score - 3);
    const double f11 = 1 - 0.6 * logistic(0.15 * a.dynamic_range_score - 15);
    const double f12 = 1 - 0.3 * logistic(13 - 0.2 * a.watermark_score);
    // Floating-point products can differ in their last bits with the grouping, so regrouping these
    // steps could move a total across a rounding boundary.
    double s = 100 * f1;
    s = s * f2;
    s = s * f3;
    s = f4 * s;
    s = f5 * s;
    s = f7 * (f6 * s);
    s = s * f8 * f9 * f10 * f11 * f12;
    // Flare costs a flat 5 points after the factors. The floor of 1 then applies: 3 with flare
    // becomes -2 and is reported as 1.
    if (!a.no_flare) s -= 5;
    a.total_score = static_cast<std::int32_t>(std::lround(std::max(s, 1.0)));
    return a;
}

void writeAssessment(const PortraitAssessment& a, Context& quality) {
    // The divisor is a double, so 87 becomes 0.87 instead of 0.
    const auto percent = [](std::int32_t p) { return p / 100.0; };
    const auto wide = [](std::int32_t v) { return static_cast<long long>(v); };
    quality["total_score"] = percent(a.total_score);
    quality["is_sharp"] = a.is_sharp;
    quality["sharpness_score"] = percent(a.sharpness_score);
    quality["is_evenly_illuminated"] = a.is_evenly_illuminated;
    quality["illumination_score"] = percent(a.illumination_score);
    quality["no_flare"] = a.no_flare;
    quality["is_left_eye_opened"] = a.is_left_eye_opened;
    quality["left_eye_openness_score"] = percent(a.left_eye_openness_score);
    quality["is_right_eye_opened"] = a.is_right_eye_opened;
    quality["right_eye_openness_score"] = percent(a.right_eye_openness_score);
    quality["is_background_uniform"] = a.is_background_uniform;
    quality["background_uniformity_score"] = percent(a.background_uniformity_score);
    quality["is_rotation_acceptable"] = a.is_rotation_acceptable;
    // Degrees and pixels are written as whole numbers, not divided by 100, and this one may be
    // negative.
    quality["max_rotation_deviation"] = wide(a.max_rotation_deviation);
    quality["not_masked"] = a.not_masked;
    quality["not_masked_score"] = percent(a.not_masked_score);
    quality["is_neutral_emotion"] = a.is_neutral_emotion;
    quality["neutral_emotion_score"] = percent(a.neutral_emotion_score);
    quality["is_eyes_distance_acceptable"] = a.is_eyes_distance_acceptable;
    quality["eyes_distance"] = wide(a.eyes_distance);
    quality["is_margins_acceptable"] = a.is_margins_acceptable;
    quality["margin_outer_deviation"] = wide(a.margin_outer_deviation);
    quality["margin_inner_deviation"] = wide(a.margin_inner_deviation);
    quality["is_not_noisy"] = a.is_not_noisy;
    quality["noise_score"] = percent(a.noise_score);
    quality["watermark_score"] = percent(a.watermark_score);
    quality["has_watermark"] = a.has_watermark;
    // Not confined to 0..1: the flag below needs a score above 128, which is written as more than
    // 1.28.
    quality["dynamic_range_score"] = percent(a.dynamic_range_score);
    quality["is_dynamic_range_acceptable"] = a.is_dynamic_range_acceptable;
}

}  // namespace murn::vultex::zqu
