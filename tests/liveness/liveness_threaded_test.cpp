// The busy marks of the guarded liveness estimators: a second concurrent call is refused at
// once with the class's code, the first completes, and the object serves calls afterwards.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api_base/api_object.h"
#include "liveness_test_variants.h"
#include "raw_sample/raw_sample.h"
#include "support/refused_while_busy.h"

namespace {

using namespace murn::vultex;
using test_support::refusedWhileBusy;

// Builds the whole expected text, since the refusal is compared with its wrap code and version
// included. The wrap code is a parameter because the 2D class has another one than the depth and
// infrared classes.
std::string busyText(const char* name, const char* code, const char* wrap) {
    return std::string("Error 'Estimation can't be runned in two threads by the same ") + name +
           " object in the same time.', error code: " + code + ". wrap code: " + wrap + ". sdk version: 3.25.0.";
}

TEST(LivenessBusyMarkThreaded, DepthRefusesASecondCall) {
    RawSample sample;
    liveness_test::TestDepth estimator;
    // Sixteen values fill the 4 x 4 map, and the row step of 8 passed below is in bytes: 4 values
    // of 2 bytes.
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
    // Both outputs start at -1, a value the test variant never returns, so an output left alone
    // can be told from one that was written.
    std::int32_t verdicts[2] = {-1, -1};
    float scores[2] = {-1, -1};
    int next = 0;
    refusedWhileBusy(
        estimator,
        [&](void** out) {
            // Calls take the slots in turn: the first, held inside the estimator, gets slot 0 and
            // the refused second gets slot 1. A third call would write to slot 0 again.
            const int i = next++ % 2;
            estimator.estimateLiveness(&sample, &verdicts[i], &scores[i], out);
        },
        0xdd858aff, busyText("Liveness2DEstimator", "0xdd858aff", "0xb9d3bf4c"));
    EXPECT_EQ(verdicts[1], 0);  // the refused call
    // A refusal resets the verdict to 0 but does not touch the score, so a caller must not read
    // the score after an error.
    EXPECT_EQ(scores[1], -1.0f);
    // The completed call delivers the variant's set result, REAL.
    EXPECT_EQ(verdicts[0], 1);
}

// Either operation of the tracked-sample estimator is refused while the other runs.
TEST(LivenessBusyMarkThreaded, TrackedRefusesEitherOperationWhileOneRuns) {
    RawSample sample;
    liveness_test::TestTracked estimator;
    int next = 0;
    refusedWhileBusy(
        estimator,
        [&](void** out) {
            // Calls alternate between the operations: the first, which is held, adds a sample, and
            // the second, which must be refused, asks for the verdict. This shows that the two
            // share one busy mark.
            if (next++ % 2)
                estimator.estimateLiveness(out);
            else
                estimator.addSample(&sample, out);
        },
        0x54835bfb,
        "Error 'LivenessEstimator serves one call at a time: another call on it is in progress.', error code: "
        "0x54835bfb. wrap code: 0xf5294100. sdk version: 3.25.0.");
}

}  // namespace
