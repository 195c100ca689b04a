#pragma once
// The age and gender estimator of the object interface. Callers use the guarded public
// operation: one call at a time per object (a concurrent second call is refused with
// 0x36aedc74), every failure reported through the error handle. The video worker calls
// the variant's protected estimate directly on objects it owns. Variants are made by
// createAgeGenderEstimator (estimator_factories.h).
#include <cstdint>

#include "api_base/api_object.h"
#include "utils/busy_mark.h"

namespace murn::vultex {

class RawSample;
class RawSampleImpl;

class AgeGenderEstimatorImpl : public apiObject {};

class AgeGenderEstimator : public AgeGenderEstimatorImpl {
public:
    enum Age : std::int32_t { AGE_UNDER_18 = 0, AGE_18_TO_37 = 1, AGE_37_TO_55 = 2, AGE_55_AND_OVER = 3 };
    enum Gender : std::int32_t { GENDER_FEMALE = 0, GENDER_MALE = 1 };

    struct AgeGender {
        Age age;
        float age_years;
        Gender gender;
    };

    // The class of an age in years; a value that compares false with every bound (NaN) is
    // AGE_55_AND_OVER.
    static Age ageClass(float age_years);

    ~AgeGenderEstimator() override;

    // Writes the age class, the gender and the age in years to the three addresses (none on
    // failure). Null addresses are refused before any work.
    virtual void estimateAgeGender(const RawSampleImpl* sample, std::int32_t* age, std::int32_t* gender,
                                   float* age_years, void** out_exception);

    // The variant's estimate; not guarded.
    virtual AgeGender estimateAgeGender(const RawSample& sample) const = 0;

private:
    BusyMark busy_;
};

}  // namespace murn::vultex
