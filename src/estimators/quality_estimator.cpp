/*
 * Wraps the variant's estimate for callers that pass raw addresses. Both operations run inside
 * `runFrame`, check the output addresses, take the busy mark and call the one-argument overload
 * that the variant implements. Outputs are written only after that call has returned, which is
 * what leaves them untouched on failure.
 */
#include "estimators/quality_estimator.h"

#include "api_base/frame.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {

namespace {
constexpr std::uint32_t kQualityBusyCode = 0xd0d8d9d2;
constexpr const char* kQualityBusyText =
    "QualityEstimator serves one call at a time: another call on it is in progress.";
}  // namespace

QualityEstimator::~QualityEstimator() = default;

void QualityEstimator::estimateQuality(const RawSampleImpl* sample, std::int32_t* lighting, std::int32_t* noise,
                                       std::int32_t* blur, std::int32_t* flare, void** out_exception) const {
    runFrame(0x72f64e15, out_exception, [&] {
        // Checked before the mark is taken, so a call with a null address fails the same way
        // whether or not another is running.
        QEL_ASSERT(lighting, 0xa3b48c4a);
        QEL_ASSERT(noise, 0x6bcefab3);
        QEL_ASSERT(blur, 0x6dd451b2);
        QEL_ASSERT(flare, 0xc12776e4);
        // Must stay a named local: a temporary would end with this statement, before the estimate
        // has run.
        const auto hold = busy_.take(kQualityBusyCode, kQualityBusyText);
        const Quality q = estimateQuality(RawSample::fromImpl(sample));
        *lighting = q.lighting;
        *noise = q.noise;
        *blur = q.blur;
        *flare = q.flare;
    });
}

void QualityEstimator::estimateQuality(const RawSampleImpl* sample, std::int32_t* lighting, std::int32_t* noise,
                                       std::int32_t* blur, std::int32_t* flare, std::int32_t* dynamic_range,
                                       std::int32_t* watermark, void** out_exception) const {
    runFrame(0xa2ff4215, out_exception, [&] {
        QEL_ASSERT(lighting, 0xa3b48c4a);
        QEL_ASSERT(noise, 0x6bcefab3);
        QEL_ASSERT(blur, 0x6dd451b2);
        QEL_ASSERT(flare, 0xc12776e4);
        QEL_ASSERT(dynamic_range, 0xb96ba5cb);
        QEL_ASSERT(watermark, 0x1a004483);
        const auto hold = busy_.take(kQualityBusyCode, kQualityBusyText);
        // Grades go through a local record, so an exception here skips every write below.
        const Quality q = estimateQuality(RawSample::fromImpl(sample));
        *lighting = q.lighting;
        *noise = q.noise;
        *blur = q.blur;
        *flare = q.flare;
        *dynamic_range = q.dynamic_range;
        *watermark = q.watermark;
    });
}

}  // namespace murn::vultex
