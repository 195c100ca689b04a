/*
 * Sorts an age in years into four classes and wraps a variant's estimate in the guarded public
 * call. The call checks the three addresses, takes the object's busy mark, runs the variant's
 * estimate and writes the results last.
 */
#include "estimators/age_gender_estimator.h"

#include "api_base/frame.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {

AgeGenderEstimator::Age AgeGenderEstimator::ageClass(float age_years) {
    // Each bound belongs to the class above it: 36.9 gives AGE_18_TO_37 and 37 gives AGE_37_TO_55.
    if (age_years < 18) return AGE_UNDER_18;
    if (age_years < 37) return AGE_18_TO_37;
    if (age_years < 55) return AGE_37_TO_55;
    return AGE_55_AND_OVER;
}

AgeGenderEstimator::~AgeGenderEstimator() = default;

void AgeGenderEstimator::estimateAgeGender(const RawSampleImpl* sample, std::int32_t* age, std::int32_t* gender,
                                           float* age_years, void** out_exception) {
    runFrame(0xf598f521, out_exception, [&] {
        QEL_ASSERT(age, 0x4a7d2c91);
        QEL_ASSERT(gender, 0xb3e85f06);
        QEL_ASSERT(age_years, 0x2f61d8ad);
        const auto hold = busy_.take(
            0x36aedc74, "Estimation can't be runned in two threads by the same AgeGenderEstimator object in the same time.");
        // Held in a local first, so a throw from the estimate leaves all three outputs unwritten.
        const AgeGender result = estimateAgeGender(RawSample::fromImpl(sample));
        *age = result.age;
        *gender = result.gender;
        *age_years = result.age_years;
    });
}

}  // namespace murn::vultex
