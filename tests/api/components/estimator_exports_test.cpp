// The estimators' exports: creation through the service with its wrap codes, and null handles.
#include <gtest/gtest.h>

#include <string>

#include "vultex/vultex.h"

namespace {

std::pair<std::uint32_t, std::string> take(void* exception) {
    if (!exception) return {0, "no error"};
    std::pair<std::uint32_t, std::string> r{static_cast<std::uint32_t>(VULTEX_FN(apiException_code)(exception)),
                                            VULTEX_FN(apiException_what)(exception)};
    VULTEX_FN(apiObject_destructor)(exception);
    return r;
}

TEST(EstimatorExports, CreationAndNullHandles) {
    void* exception = nullptr;
    void* service = VULTEX_FN(VultexService_constructor2)("conf/vultex", nullptr, nullptr, &exception);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(VULTEX_FN(VultexService_createAgeGenderEstimator)(service, nullptr, &exception), nullptr);
    EXPECT_EQ(take(exception),
              std::make_pair(0x91fac723u, std::string("Assertion 'ini_file != __null' failed (error creating "
                                                      "AgeGenderEstimator: got NULL instead of the path to the "
                                                      "configuration file ), error code: 0x91fac723. wrap code: "
                                                      "0x8ed54cc7. sdk version: 3.25.0.")));
    EXPECT_EQ(VULTEX_FN(VultexService_createEmotionsEstimator)(service, "none.xml", &exception), nullptr);
    const auto emotions = take(exception);
    EXPECT_EQ(emotions.first, 0x9a9b427fu);
    EXPECT_NE(emotions.second.find(" wrap code: 0x8b488828."), std::string::npos) << emotions.second;
    EXPECT_EQ(VULTEX_FN(VultexService_createEmotionsEstimator)(nullptr, "conf/e.xml", &exception), nullptr);
    EXPECT_EQ(take(exception).first, 0x4e554c4cu);
    VULTEX_FN(apiObject_destructor)(service);

    std::int32_t age = -1, gender = -1;
    float years = -1;
    VULTEX_FN(AgeGenderEstimator_estimateAgeGender)(nullptr, nullptr, &age, &gender, &years, &exception);
    const auto estimate = take(exception);
    EXPECT_EQ(estimate.first, 0x4e554c4cu);
    EXPECT_NE(estimate.second.find(" wrap code: 0xf598f521."), std::string::npos) << estimate.second;
    EXPECT_EQ(age, -1);
    EXPECT_EQ(VULTEX_FN(EmotionsEstimator_estimateEmotions)(nullptr, nullptr, nullptr, nullptr, &exception), 0);
    const auto listed = take(exception);
    EXPECT_EQ(listed.first, 0x4e554c4cu);
    EXPECT_NE(listed.second.find(" wrap code: 0x6e9b43c0."), std::string::npos) << listed.second;
}

}  // namespace
