#pragma once
// The image-quality estimator of the object interface. Its public operations serve one call at
// a time per object (its model keeps each call's images): a call made while another runs is
// refused at once with 0xd0d8d9d2. Every failure, a null output address included, is reported
// through the error handle; the outputs are untouched then. Variants come from
// createQualityEstimator.
#include <cstdint>

#include "api_base/api_object.h"
#include "utils/busy_mark.h"

namespace murn::vultex {

class RawSample;
class RawSampleImpl;

class QualityEstimatorImpl : public apiObject {};

class QualityEstimator : public QualityEstimatorImpl {
public:
    // Grades; a field the variant leaves unset is 0.
    struct Quality {
        std::int32_t lighting = 0;
        std::int32_t noise = 0;
        std::int32_t blur = 0;
        std::int32_t flare = 0;
        std::int32_t dynamic_range = 0;
        std::int32_t watermark = 0;
    };

    ~QualityEstimator() override;

    // The C interface's four grades.
    virtual void estimateQuality(const RawSampleImpl* sample, std::int32_t* lighting, std::int32_t* noise,
                                 std::int32_t* blur, std::int32_t* flare, void** out_exception) const;
    // All six grades, in the record's order.
    virtual void estimateQuality(const RawSampleImpl* sample, std::int32_t* lighting, std::int32_t* noise,
                                 std::int32_t* blur, std::int32_t* flare, std::int32_t* dynamic_range,
                                 std::int32_t* watermark, void** out_exception) const;

    // The variant's estimate; not guarded.
    virtual Quality estimateQuality(const RawSample& sample) const = 0;

private:
    // Taken by the public operations, which are const as the variant's estimate is.
    mutable BusyMark busy_;
};

}  // namespace murn::vultex
