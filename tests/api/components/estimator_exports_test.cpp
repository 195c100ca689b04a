// The estimators' exports: creation through the service with its wrap codes, and null handles;
// the tracked-sample liveness estimator's exports.
#include <gtest/gtest.h>

#include <string>

#include "../../liveness/liveness_test_support.h"
#include "api_base/frame.h"
#include "support/project_conf.h"
#include "support/reported_error.h"
#include "vultex/vultex.h"

namespace {

using vultex_test::takeCodeAndMessage;

// Drives the age-gender and emotions exports through their failure paths. Each failing call hands
// back an empty result and leaves an exception in the shared slot, which takeCodeAndMessage turns
// into a code and text. The code is checked after each call, because the next one writes to the
// same slot.
TEST(EstimatorExports, CreationAndNullHandles) {
    void* exception = nullptr;
    // Any configuration folder will do: nothing is read under the service's root here.
    void* service = VULTEX_FN(VultexService_constructor2)(test_support::kProjectConfFolder, nullptr,
                                                          nullptr, &exception);
    ASSERT_NE(service, nullptr);
    // The null here is the configuration path, not a handle, so the expected code is the
    // estimator's own assertion rather than 0x4e554c4c. The whole text is compared: adjacent
    // literals join without a separator, so a space lost at a break fails the test.
    EXPECT_EQ(VULTEX_FN(VultexService_createAgeGenderEstimator)(service, nullptr, &exception), nullptr);
    EXPECT_EQ(takeCodeAndMessage(exception),
              std::make_pair(0x91fac723u, std::string("Assertion 'ini_file != __null' failed (error creating "
                                                      "AgeGenderEstimator: got NULL instead of the path to the "
                                                      "configuration file ), error code: 0x91fac723. wrap code: "
                                                      "0x8ed54cc7. sdk version: 3.25.0.")));
    EXPECT_EQ(VULTEX_FN(VultexService_createEmotionsEstimator)(service, "none.xml", &exception), nullptr);
    const auto emotions = takeCodeAndMessage(exception);
    EXPECT_EQ(emotions.first, 0x9a9b427fu);
    // Only the wrap code is looked for in the text, and the full message is printed if it is
    // absent.
    EXPECT_NE(emotions.second.find(" wrap code: 0x8b488828."), std::string::npos) << emotions.second;
    // The path is present this time, so the null service is the only thing to refuse.
    EXPECT_EQ(VULTEX_FN(VultexService_createEmotionsEstimator)(nullptr, "conf/e.xml", &exception), nullptr);
    EXPECT_EQ(takeCodeAndMessage(exception).first, 0x4e554c4cu);
    VULTEX_FN(apiObject_destructor)(service);

    // Starting at -1 shows whether a refused call writes its outputs: age must still be -1
    // afterwards.
    std::int32_t age = -1, gender = -1;
    float years = -1;
    VULTEX_FN(AgeGenderEstimator_estimateAgeGender)(nullptr, nullptr, &age, &gender, &years, &exception);
    const auto estimate = takeCodeAndMessage(exception);
    EXPECT_EQ(estimate.first, 0x4e554c4cu);
    EXPECT_NE(estimate.second.find(" wrap code: 0xf598f521."), std::string::npos) << estimate.second;
    EXPECT_EQ(age, -1);
    EXPECT_EQ(VULTEX_FN(EmotionsEstimator_estimateEmotions)(nullptr, nullptr, nullptr, nullptr, &exception), 0);
    const auto listed = takeCodeAndMessage(exception);
    EXPECT_EQ(listed.first, 0x4e554c4cu);
    EXPECT_NE(listed.second.find(" wrap code: 0x6e9b43c0."), std::string::npos) << listed.second;
}

// Follows one estimator from creation to release: an estimate before any sample, one accepted
// sample, then refusals for a second face, a null sample and a null estimator. The order matters,
// since the first accepted sample fixes the track id that the next is compared with.
TEST(EstimatorExports, TrackedSampleLiveness) {
    void* exception = nullptr;
    // Any configuration folder will do: nothing is read under the service's root here.
    void* service = VULTEX_FN(VultexService_constructor2)(test_support::kProjectConfFolder, nullptr,
                                                          nullptr, &exception);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(VULTEX_FN(VultexService_createLivenessEstimator)(nullptr, &exception), nullptr);
    EXPECT_EQ(takeCodeAndMessage(exception).first, 0x4e554c4cu);
    void* estimator = VULTEX_FN(VultexService_createLivenessEstimator)(service, &exception);
    ASSERT_NE(estimator, nullptr);
    EXPECT_EQ(takeCodeAndMessage(exception).first, 0u);
    VULTEX_FN(apiObject_destructor)(service);  // the estimator does not need it

    // An estimator with no samples yet is a valid state: it answers 0 and reports no error.
    EXPECT_EQ(VULTEX_FN(LivenessEstimator_estimateLiveness)(estimator, &exception), 0);
    EXPECT_EQ(takeCodeAndMessage(exception).first, 0u);
    const auto frame = liveness_test::uniformFrame();
    const auto set = liveness_test::fdaAroundEyes({290, 200}, {350, 200});
    // The two samples share frame and landmarks and differ only in the last argument, the track
    // id, so nothing else can explain the refusal of the second. Both live on the stack, so their
    // handles are only lent and must not go to apiObject_destructor.
    murn::vultex::RawSample first = liveness_test::sampleOf(frame, set, 4), other = liveness_test::sampleOf(frame, set, 5);
    VULTEX_FN(LivenessEstimator_addSample)(estimator, murn::vultex::toHandle(&first), &exception);
    EXPECT_EQ(takeCodeAndMessage(exception).first, 0u);
    // The estimator is bound to id 4 by now, so the check 4 == 5 fails.
    VULTEX_FN(LivenessEstimator_addSample)(estimator, murn::vultex::toHandle(&other), &exception);
    EXPECT_EQ(takeCodeAndMessage(exception),
              std::make_pair(0x97eeaf63u, std::string("Assertion '_track_id == sample.getID()' failed (error in liveness "
                                                      "estimation: faces identifiers do not match.  one "
                                                      "LivenessEstimator can handle only one face. ), error code: "
                                                      "0x97eeaf63. wrap code: 0x9964e6fc. sdk version: 3.25.0.")));
    VULTEX_FN(LivenessEstimator_addSample)(estimator, nullptr, &exception);
    // A null sample gives a different code from the null estimator below, so a caller can tell
    // which argument was missing.
    EXPECT_EQ(takeCodeAndMessage(exception).first, 0x6001ae69u);
    VULTEX_FN(LivenessEstimator_addSample)(nullptr, murn::vultex::toHandle(&first), &exception);
    EXPECT_EQ(takeCodeAndMessage(exception).first, 0x4e554c4cu);
    // Failure returns -1, which stays distinct from the 0 a fresh estimator gives.
    EXPECT_EQ(VULTEX_FN(LivenessEstimator_estimateLiveness)(nullptr, &exception), -1);
    const auto null_estimate = takeCodeAndMessage(exception);
    EXPECT_EQ(null_estimate.first, 0x4e554c4cu);
    EXPECT_NE(null_estimate.second.find(" wrap code: 0xf5294100."), std::string::npos) << null_estimate.second;
    // With no slot for the exception, the return value is the only sign of failure, even though
    // the estimator itself is valid.
    EXPECT_EQ(VULTEX_FN(LivenessEstimator_estimateLiveness)(estimator, nullptr), -1);
    VULTEX_FN(apiObject_destructor)(estimator);
}

}  // namespace
