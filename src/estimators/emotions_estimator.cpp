/*
 * Runs the public emotions call inside an error frame: the variant's complete list is obtained
 * before the first write, so a failed estimate leaves the stream untouched.
 */
#include "estimators/emotions_estimator.h"

#include "api_base/frame.h"
#include "api_base/streams.h"
#include "raw_sample/raw_sample.h"

namespace murn::vultex {

EmotionsEstimator::~EmotionsEstimator() = default;

std::int32_t EmotionsEstimator::estimateEmotions(const RawSampleImpl* sample, void* stream,
                                                 vultex_write_func write_func, void** out_exception) {
    return runFrame<std::int32_t>(0x6e9b43c0, out_exception, [&] {
        FunctionalWrapOStream output(stream, write_func);
        // The hold lives to the end of the lambda, so the mark covers the writes too.
        const auto hold = busy_.take(
            0x89ed48d8, "Estimation can't be runned in two threads by the same EmotionsEstimator object in the same time.");
        const Emotions result = estimateEmotions(RawSample::fromImpl(sample));
        for (std::int32_t i = 0; i < result.count; ++i) {
            const std::int32_t emotion = result.emotion[i];
            // Two entries make four writes of 4 bytes, 16 in all.
            output.write(&emotion, sizeof emotion);
            output.write(&result.confidence[i], sizeof(float));
        }
        return result.count;
    });
}

}  // namespace murn::vultex
