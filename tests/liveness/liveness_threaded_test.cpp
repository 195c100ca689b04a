// The busy marks of the guarded liveness estimators: a second concurrent call is refused at
// once with the class's code, the first completes, and the object serves calls afterwards.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api_base/api_object.h"
#include "liveness_test_variants.h"
#include "raw_sample/raw_sample.h"
#include "support/held_call.h"
#include "support/reported_error.h"

namespace {

using namespace murn::vultex;

std::string busyText(const char* name, const char* code, const char* wrap) {
    return std::string("Error 'Estimation can't be runned in two threads by the same ") + name +
           " object in the same time.', error code: " + code + ". wrap code: " + wrap + ". sdk version: 3.25.0.";
}

// Runs `call` on a second thread while a first call of the estimator (`first`) is held.
template <class Estimator, class Call>
void refusedWhileBusy(Estimator& estimator, Call call, std::uint32_t code, const std::string& text) {
    test_support::HeldCall gate;
    estimator.action = gate.action();
    void* first_error = nullptr;
    std::thread first([&] { call(&first_error); });
    gate.entered.get_future().wait();
    void* exception = nullptr;
    call(&exception);
    EXPECT_EQ(vultex_test::takeCodeAndMessage(exception), std::make_pair(code, text));
    gate.release.set_value();
    first.join();
    EXPECT_EQ(vultex_test::takeCodeAndMessage(first_error).first, 0u);
    estimator.action = nullptr;
    call(&exception);
    EXPECT_EQ(vultex_test::takeCodeAndMessage(exception).first, 0u);
    EXPECT_EQ(estimator.calls, 2);
}

TEST(LivenessBusyMarkThreaded, DepthRefusesASecondCall) {
    RawSample sample;
    liveness_test::TestDepth estimator;
    std::vector<std::uint16_t> depth(16, 1);
    refusedWhileBusy(
        estimator,
        [&](void** out) { estimator.estimateLiveness(&sample, 4, 4, 0, 0, 1, 1, 60, 45, 1, depth.data(), 8, out); },
        0xff90fe57, busyText("DepthLivenessEstimator", "0xff90fe57", "0x92633481"));
}

TEST(LivenessBusyMarkThreaded, InfraredRefusesASecondCall) {
    RawSample sample;
    liveness_test::TestIR estimator;
    std::vector<std::uint8_t> frame(24, 1);
    refusedWhileBusy(
        estimator, [&](void** out) { estimator.estimateLiveness(&sample, 4, 4, frame.data(), out); }, 0x083b8a4f,
        busyText("IRLivenessEstimator", "0x083b8a4f", "0x92633481"));
}

TEST(LivenessBusyMarkThreaded, TwoDimensionalRefusesASecondCallLeavingVerdictZero) {
    RawSample sample;
    liveness_test::Test2D estimator;
    std::int32_t verdicts[2] = {-1, -1};
    float scores[2] = {-1, -1};
    int next = 0;
    refusedWhileBusy(
        estimator,
        [&](void** out) {
            const int i = next++ % 2;
            estimator.estimateLiveness(&sample, &verdicts[i], &scores[i], out);
        },
        0xdd858aff, busyText("Liveness2DEstimator", "0xdd858aff", "0xb9d3bf4c"));
    EXPECT_EQ(verdicts[1], 0);  // the refused call
    EXPECT_EQ(scores[1], -1.0f);
    EXPECT_EQ(verdicts[0], 1);
}

}  // namespace
