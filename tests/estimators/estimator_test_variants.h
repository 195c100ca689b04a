/*
 * Stands in for real models where a test needs a known answer and control over timing. The using
 * declarations keep the base overloads visible, which the overrides would hide, so a test can call
 * the pointer-taking forms and reach the override through them. The call counter is a plain int,
 * so it relies on calls not overlapping.
 */
#pragma once
// Test variants of the guarded estimators: each returns a set record, counts its calls and
// first runs an optional action (throw, block).
#include <functional>

#include "estimators/age_gender_estimator.h"
#include "estimators/emotions_estimator.h"
#include "estimators/quality_estimator.h"

namespace estimators_test {

class TestAgeGender : public murn::vultex::AgeGenderEstimator {
public:
    using murn::vultex::AgeGenderEstimator::estimateAgeGender;
    AgeGender estimateAgeGender(const murn::vultex::RawSample&) const override {
        // Counted before the action runs, so a call whose action throws still counts.
        ++calls;
        if (action) action();
        return result;
    }

    std::function<void()> action;
    AgeGender result{AGE_18_TO_37, 20.0f, GENDER_MALE};
    mutable int calls = 0;
};

class TestEmotions : public murn::vultex::EmotionsEstimator {
public:
    using murn::vultex::EmotionsEstimator::estimateEmotions;
    Emotions estimateEmotions(const murn::vultex::RawSample&) const override {
        ++calls;
        if (action) action();
        return result;
    }

    std::function<void()> action;
    Emotions result;
    mutable int calls = 0;
};

class TestQuality : public murn::vultex::QualityEstimator {
public:
    using murn::vultex::QualityEstimator::estimateQuality;
    Quality estimateQuality(const murn::vultex::RawSample&) const override {
        ++calls;
        if (action) action();
        return result;
    }

    std::function<void()> action;
    Quality result{2, 3, 4, 5, 1, 1};
    mutable int calls = 0;
};

}  // namespace estimators_test
