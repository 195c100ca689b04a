#pragma once
// The video pattern detection block (PATTERN_DETECTOR): whether the weighted brightness of the
// face over a video follows a requested pattern (pattern_functions.h for the steps).
//
// Input: "video_frames" (each "image", 8-bit three-channel, and "objects" with "bbox" and the five
// landmarks' "keypoints"; of "objects" the face objects alone are read, isFaceObject), "pattern",
// "color_value" (at most three channel weights, 0.33 each by default), "pts" (one timestamp a
// frame, not negative, never falling). Every input but "color_value" is required: a missing one
// is refused naming it (kNoEntryCode), one that is no array with kPatternInputFormCode; nothing
// is inserted into the caller's Context. Output:
// "pattern_result" {"confidence", "value"} and "info": "" when judged, else
// "FEW_FRAMES_WITH_FACE" (fewer than "min_frames_count" face frames, or none),
// "MANY_EMPTY_FRAMES" (a larger share of empty frames than "max_allowed_empty_frames") or
// "STRONG_FACE_MOVEMENT". Other frames, more than three weights, pattern values or weights that are
// not finite numbers and timestamps that fall, are negative or lie beyond kLatestPatternTimestamp
// are refused before anything is written; landmarks that are not finite numbers are refused when
// read (after the initial outputs).
#include <cstdint>

#include "modules/fitter/fitter_module.h"
#include "liveness/blocks/pattern_functions.h"
#include "processing_block/processing_block.h"

namespace qel::modules {

constexpr std::uint32_t kPatternFrameTypeCode = 0x3d6e2a10;
constexpr std::uint32_t kPatternWeightsCode = 0x3d6e2a11;
constexpr std::uint32_t kPatternNumbersCode = 0x3d6e2a13;  // a pattern value, weight or landmark not a finite number
constexpr std::uint32_t kPatternInputFormCode = 0x3d6e2a14;  // an input that must be an array is not one

class PatternDetectionModule : public ProcessingBlock {
public:
    using Context = data::context::v2::Context;

    explicit PatternDetectionModule(const Context& config);
    ~PatternDetectionModule() override;

    void process(Context& ctx) override;

private:
    FitterModule fitter;
    double confidenceThreshold;
    double maxAllowedEmptyFrames;
    double moveThreshold;
    std::int32_t minFramesCount;
    bool isCopyFrame;
};

}  // namespace qel::modules
