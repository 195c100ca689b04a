/*
 * Judges whether the brightness of a face in a video carries a requested pattern. The inputs are
 * read and checked first; then the landmarks of each frame are collected, filled in where no face
 * was found and smoothed over time. Every frame is then replaced by its aligned face crop, and the
 * median crop, the face mask and the brightness series are all taken from these crops, so the
 * steps cannot be reordered freely. Too few faces or too much movement ends the run early with a
 * reason in "info".
 */
#include "liveness/blocks/pattern_detection_module.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "data/context/v2/ndarray.h"
#include "modules/functions/module_functions.h"
#include "liveness/blocks/pattern_functions.h"
#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;

namespace {

// The order must match the rows of kFaceTemplate112, since alignFace pairs landmarks and template
// points by index.
const char* const kLandmarkNames[kPatternLandmarks] = {"left_eye", "right_eye", "nose", "mouth_left", "mouth_right"};

// The numbers of an array, every one finite (else kPatternNumbersCode naming `what`).
std::vector<double> finiteNumbers(const Context& values, const std::string& what) {
    std::vector<double> numbers;
    for (std::size_t i = 0; i < values.size(); ++i) {
        numbers.push_back(values[static_cast<std::int64_t>(i)].retype_as<double>());
        QEL_ASSERT_EXPLAINED_NOEXPR(std::isfinite(numbers.back()), kPatternNumbersCode,
                                    what + " must hold finite numbers", "");
    }
    return numbers;
}

// The member `key` of the caller's Context, an array; else refused naming the key.
const Context& arrayEntry(const Context& ctx, const std::string& key) {
    const Context& entry = requiredEntry(ctx, key, "the Context");
    QEL_ASSERT_EXPLAINED_NOEXPR(entry.isArray(), kPatternInputFormCode, "\"" + key + "\" must be an array", "");
    return entry;
}

// The face objects of a frame (isFaceObject) in order: none when it has no "objects".
Context facesOf(const Context& frame) {
    // Indices into this array count face objects only, so they are not indices into the frame's
    // own "objects".
    Context faces = Context::createArray();
    if (!frame.contains("objects")) return faces;
    for (const Context& object : arrayEntry(frame, "objects"))
        if (isFaceObject(object)) faces.push_back(object);
    return faces;
}

// Only the model path is passed on. "without_objects" is set because process hands the fitter a
// Context that holds nothing but an image.
Context fitterConfig(const Context& config) {
    Context made;
    made["model_path"] = config.at("model_path").get<std::string>();
    made["without_objects"] = true;
    return made;
}

}  // namespace

PatternDetectionModule::PatternDetectionModule(const Context& config)
    : fitter(fitterConfig(config)),
      confidenceThreshold(config.get<double>("confidence_threshold", 0.285)),
      maxAllowedEmptyFrames(config.get<double>("max_allowed_empty_frames", 0.5)),
      moveThreshold(config.get<double>("move_threshold", 0.01)),
      minFramesCount(static_cast<std::int32_t>(config.get<long long>("min_frames_count", 20))),
      isCopyFrame(config.get<bool>("is_copy_frame", false)) {}

PatternDetectionModule::~PatternDetectionModule() = default;

void PatternDetectionModule::process(Context& ctx) {
    // Read, never inserted: "color_value" alone may be absent.
    const Context& frames = arrayEntry(ctx, "video_frames");
    const Context& pattern_values = arrayEntry(ctx, "pattern");
    const Context& pts_values = arrayEntry(ctx, "pts");
    // A named local, so that color_values can refer to it until the function ends; as both arms of
    // the conditional are lvalues, no copy is made.
    const Context no_weights = Context::createArray();
    const Context& color_values = ctx.contains("color_value") ? arrayEntry(ctx, "color_value") : no_weights;
    const std::size_t n = frames.size();

    // Refusals, before anything is written.
    QEL_ASSERT_EXPLAINED_NOEXPR(color_values.size() <= 3, kPatternWeightsCode,
                                "\"color_value\" holds more than three channel weights", "");
    std::vector<long long> timestamps;
    for (std::size_t i = 0; i < pts_values.size(); ++i)
        timestamps.push_back(pts_values[static_cast<std::int64_t>(i)].retype_as<long long>());
    pattern::checkTimestamps(timestamps);
    const std::vector<double> requested = finiteNumbers(pattern_values, "\"pattern\"");
    double weights[3] = {0.33, 0.33, 0.33};
    const std::vector<double> given_weights = finiteNumbers(color_values, "\"color_value\"");
    // Fits because more than three weights were refused above. A shorter list replaces only the
    // leading defaults: {0.5} gives {0.5, 0.33, 0.33}.
    std::copy(given_weights.begin(), given_weights.end(), weights);
    std::vector<cv::Mat> images;
    images.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The type is checked on the next line because medianImage and patternConfidence read
        // three bytes for each pixel without looking at the type.
        images.push_back(data::bsmToCvMat(frames[static_cast<std::int64_t>(i)].at("image"), isCopyFrame));
        QEL_ASSERT_EXPLAINED_NOEXPR(images.back().type() == CV_8UC3, kPatternFrameTypeCode,
                                    "every video frame must be an 8-bit image of three channels", "");
    }

    // The early returns below set only "info", so the negative verdict has to be in place before
    // them.
    ctx["pattern_result"]["confidence"] = 0.0;
    ctx["pattern_result"]["value"] = false;
    ctx["info"] = std::string();

    cv::Point2d reference(0.5, 0.5);
    // Frames without a face keep points at (0, 0) here; has_face tells these from real landmarks
    // until the gaps are filled.
    std::vector<std::vector<cv::Point2f>> landmarks(n, std::vector<cv::Point2f>(kPatternLandmarks));
    std::vector<bool> has_face(n, false);
    std::int32_t faces = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Context faces_of_frame = facesOf(frames[static_cast<std::int64_t>(i)]);
        if (faces_of_frame.size() == 0) continue;
        ++faces;
        // With several faces the one nearest the reference is taken, and the reference moves to
        // it, so the choice follows one person from frame to frame. A frame with a single face
        // leaves the reference where it was.
        const std::size_t chosen = faces_of_frame.size() == 1 ? 0 : pattern::selectFace(faces_of_frame, reference);
        const Context& keypoints =
            requiredEntry(faces_of_frame.at(static_cast<std::int64_t>(chosen)), "keypoints", "the object");
        for (int k = 0; k < kPatternLandmarks; ++k) {
            const Context& proj = requiredEntry(
                requiredEntry(keypoints, kLandmarkNames[k], "the object's \"keypoints\""), "proj",
                std::string("the landmark \"") + kLandmarkNames[k] + "\"");
            // Landmarks are fractions of the image size: 0.5 in an image 640 wide becomes 320
            // pixels.
            const double x = proj.at(0).retype_as<double>() * images[i].cols;
            const double y = proj.at(1).retype_as<double>() * images[i].rows;
            QEL_ASSERT_EXPLAINED_NOEXPR(std::isfinite(x) && std::isfinite(y), kPatternNumbersCode,
                                        "the face's landmarks must be finite numbers", "");
            landmarks[i][std::size_t(k)] = {static_cast<float>(x), static_cast<float>(y)};
        }
        has_face[i] = true;
    }
    // Zero is tested apart because "min_frames_count" may be 0. At least one face also means n is
    // not 0 in the division below, and gives fillMissingPoints a point to copy from.
    if (faces == 0 || faces < minFramesCount) {
        ctx["info"] = std::string("FEW_FRAMES_WITH_FACE");
        return;
    }
    // 20 face frames out of 30 give a share of 0.333. A share equal to the limit passes, so 15 of
    // 30 is still judged at the default of 0.5.
    const double empty_share = static_cast<double>(static_cast<float>(n - std::size_t(faces)) / static_cast<float>(n));
    if (empty_share > maxAllowedEmptyFrames) {
        ctx["info"] = std::string("MANY_EMPTY_FRAMES");
        return;
    }
    for (int k = 0; k < kPatternLandmarks; ++k) {
        // One landmark over all frames. The gaps are filled before smoothing, as the zeros of
        // empty frames would otherwise pull the averages towards the corner.
        std::vector<cv::Point2f> track(n);
        for (std::size_t i = 0; i < n; ++i) track[i] = landmarks[i][std::size_t(k)];
        fillMissingPoints(track, has_face);
        track = smoothPoints(track);
        for (std::size_t i = 0; i < n; ++i) landmarks[i][std::size_t(k)] = track[i];
    }
    FaceMovementMeter movement(moveThreshold);
    for (std::size_t i = 0; i < n; ++i) {
        // Movement is measured on the smoothed points in source pixels, which alignFace leaves
        // unchanged. The call below makes every image a 224 x 224 crop, including frames whose
        // points were filled in.
        movement.addFrame(landmarks[i]);
        alignFace(images[i], landmarks[i], 2);
    }
    if (movement.isStrongMovement()) {
        ctx["info"] = std::string("STRONG_FACE_MOVEMENT");
        return;
    }
    // One fit on the median crop gives a single mask for all frames, so the brightness series does
    // not change through a mask that shifts.
    const cv::Mat median = medianImage(images, 0.5f);
    Context fitted;
    data::cvMatToBsm(fitted["image"], median, false);
    fitter.process(fitted);
    const cv::Mat mask = pattern::buildFaceMask(median, fitted.at("objects").at(0).at("keypoints").at("points"));

    const double r = pattern::patternConfidence(images, mask, requested, weights, timestamps);
    // The correlation can be negative; an opposed spectrum counts as no match, so -0.4 is reported
    // as 0.
    const double confidence = r < 0.0 ? 0.0 : r;
    ctx["pattern_result"]["confidence"] = confidence;
    ctx["pattern_result"]["value"] = confidence > confidenceThreshold;
}

}  // namespace qel::modules
