#pragma once
// The emotions estimator of the object interface: a short list of emotions with their
// confidences, the most confident first. The public operation is guarded as the age and
// gender estimator's (a concurrent second call is refused with 0x89ed48d8); the video worker
// calls the variant's protected estimate directly. Variants come from createEmotionsEstimator.
#include <cstdint>

#include "api_base/api_object.h"
#include "utils/busy_mark.h"
#include "vultex/vultex.h"

namespace murn::vultex {

class RawSample;
class RawSampleImpl;

class EmotionsEstimatorImpl : public apiObject {};

class EmotionsEstimator : public EmotionsEstimatorImpl {
public:
    enum Emotion : std::int32_t {
        EMOTION_NEUTRAL = 0,
        EMOTION_HAPPY = 1,
        EMOTION_ANGRY = 2,
        EMOTION_SURPRISED = 3,
        EMOTION_DISGUSTED = 4,
        EMOTION_SCARED = 5,
        EMOTION_SAD = 6,
    };

    // Entries at and after `count` are not set.
    struct Emotions {
        static constexpr std::int32_t max_count = 7;
        std::int32_t count = 0;
        float confidence[max_count];
        Emotion emotion[max_count];
    };

    ~EmotionsEstimator() override;

    // Writes each entry to the stream as its emotion (int32) and then its confidence (float32),
    // one write call per value, and returns the count; on failure nothing is written and 0 is
    // returned. The stream pair is checked first (0xd3d44e52, 0x419bd3eb).
    virtual std::int32_t estimateEmotions(const RawSampleImpl* sample, void* stream, vultex_write_func write_func,
                                          void** out_exception);

    // The variant's estimate; not guarded.
    virtual Emotions estimateEmotions(const RawSample& sample) const = 0;

private:
    BusyMark busy_;
};

}  // namespace murn::vultex
