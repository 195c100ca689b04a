// The busy mark of the guarded estimators: a second concurrent call is refused at once, the
// first completes, and the object serves calls again afterwards.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "api_base/api_object.h"
#include "estimators/estimator_test_variants.h"
#include "raw_sample/raw_sample.h"
#include "support/held_call.h"
#include "support/refused_while_busy.h"
#include "support/reported_error.h"

namespace {

using namespace murn::vultex;

TEST(EstimatorBusyMarkThreaded, AgeGenderRefusesASecondCallWhileOneRuns) {
    RawSample sample;
    estimators_test::TestAgeGender estimator;
    // The gate ties the two threads together: entered becomes ready once the first call is inside
    // the override, and that call stays there until release is set.
    test_support::HeldCall gate;
    estimator.action = gate.action();
    // The outputs start at -1, which the set record does not contain, so an unwritten output can
    // be told from a written one.
    std::int32_t age = -1, gender = -1;
    float years = -1;
    void* first_error = nullptr;
    std::thread first([&] { estimator.estimateAgeGender(&sample, &age, &gender, &years, &first_error); });
    // Without this wait the call below could arrive first, and the two calls would swap roles.
    gate.entered.get_future().wait();

    std::int32_t age2 = -1, gender2 = -1;
    float years2 = -1;
    void* exception = nullptr;
    // This runs on the thread that sets release further down, so a call that waited its turn
    // instead of failing would hang the test here.
    estimator.estimateAgeGender(&sample, &age2, &gender2, &years2, &exception);
    EXPECT_EQ(vultex_test::takeCodeAndMessage(exception),
              std::make_pair(std::uint32_t{0x36aedc74},
                             std::string("Error 'Estimation can't be runned in two threads by the same "
                                         "AgeGenderEstimator object in the same time.', error code: 0x36aedc74. wrap "
                                         "code: 0xf598f521. sdk version: 3.25.0.")));
    EXPECT_EQ(age2, -1);
    gate.release.set_value();
    // The join must come before the first call's outputs are read, since the other thread writes
    // them.
    first.join();
    EXPECT_EQ(first_error, nullptr);
    EXPECT_EQ(age, 1);
    EXPECT_EQ(gender, 1);
    EXPECT_EQ(years, 20.0f);

    // The gate is built on promises, which can be set a single time, so the action is removed
    // before the estimator is called again.
    estimator.action = nullptr;
    estimator.estimateAgeGender(&sample, &age2, &gender2, &years2, &exception);
    EXPECT_EQ(exception, nullptr);
    // The first and the last call reached the override; the refused one was stopped before it.
    EXPECT_EQ(estimator.calls, 2);
}

void ignore(void*, const void*, std::uint64_t) {}

TEST(EstimatorBusyMarkThreaded, EmotionsRefusesASecondCallWhileOneRuns) {
    RawSample sample;
    estimators_test::TestEmotions estimator;
    estimator.result.count = 1;
    estimator.result.emotion[0] = EmotionsEstimator::EMOTION_HAPPY;
    estimator.result.confidence[0] = 1;
    test_support::HeldCall gate;
    estimator.action = gate.action();
    // A placeholder address for the stream argument; the ignore callback does not touch it.
    int stream = 0;
    void* first_error = nullptr;
    std::int32_t first_count = -1;
    std::thread first([&] { first_count = estimator.estimateEmotions(&sample, &stream, ignore, &first_error); });
    gate.entered.get_future().wait();

    void* exception = nullptr;
    // A refused call reports zero entries, while the first one returns the count of 1 set above.
    EXPECT_EQ(estimator.estimateEmotions(&sample, &stream, ignore, &exception), 0);
    EXPECT_EQ(vultex_test::takeCodeAndMessage(exception),
              std::make_pair(std::uint32_t{0x89ed48d8},
                             std::string("Error 'Estimation can't be runned in two threads by the same "
                                         "EmotionsEstimator object in the same time.', error code: 0x89ed48d8. wrap "
                                         "code: 0x6e9b43c0. sdk version: 3.25.0.")));
    gate.release.set_value();
    first.join();
    EXPECT_EQ(first_error, nullptr);
    EXPECT_EQ(first_count, 1);

    estimator.action = nullptr;
    EXPECT_EQ(estimator.estimateEmotions(&sample, &stream, ignore, &exception), 1);
    EXPECT_EQ(exception, nullptr);
}

// The quality estimator's two forms share one mark: either is refused while the other runs.
TEST(EstimatorBusyMarkThreaded, QualityRefusesEitherFormWhileOneRuns) {
    RawSample sample;
    estimators_test::TestQuality estimator;
    std::int32_t grades[2][6] = {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
    int next = 0;
    test_support::refusedWhileBusy(
        estimator,
        [&](void** out) {
            // The parity of next picks the form and its row: 0 is the four-grade form on row 0, 1
            // the six-grade form on row 1, and 2 is back on row 0. It is raised before the
            // estimator is entered, so a call made while the first is held already sees the new
            // value.
            std::int32_t* g = grades[next % 2];
            if (next++ % 2)
                estimator.estimateQuality(&sample, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], out);
            else
                estimator.estimateQuality(&sample, &g[0], &g[1], &g[2], &g[3], out);
        },
        0xd0d8d9d2,
        "Error 'QualityEstimator serves one call at a time: another call on it is in progress.', error code: "
        "0xd0d8d9d2. wrap code: 0xa2ff4215. sdk version: 3.25.0.");
    EXPECT_EQ(grades[0][3], 5);  // the four-grade calls wrote their grades
    EXPECT_EQ(grades[1][0], 0);  // the refused six-grade call wrote nothing
}

}  // namespace
