// The guarded public operations of the liveness estimators: what reaches the variant, the
// entry checks in their order, and the outputs of failed calls.
#include <gtest/gtest.h>

#include "api_base/api_object.h"
#include "liveness_test_variants.h"
#include "raw_sample/raw_sample.h"

namespace {

using namespace murn::vultex;

// The code of a reported error (0 when none), freeing it.
std::uint32_t take(void* exception) {
    // Takes over the exception object, so a test must call it once per reported error and not use
    // the pointer afterwards.
    if (!exception) return 0;
    // The pointer goes through apiObject before the cast down, because a void pointer may only be
    // cast back to the type it was made from.
    auto* e = static_cast<apiException*>(static_cast<apiObject*>(exception));
    // The code has to be read before the object is deleted.
    const auto code = static_cast<std::uint32_t>(e->code);
    delete e;
    return code;
}

// The numeric arguments all differ, so two of them swapped on the way to the variant would show in
// the comparison.
TEST(LivenessEntry, DepthMapReachesTheVariantAsGiven) {
    RawSample sample;
    liveness_test::TestDepth estimator;
    // A stride of 16 bytes is 8 values of 2 bytes, so element 8 begins the second row although the
    // map has only 5 columns.
    std::vector<std::uint16_t> depth(6 * 8, 7);
    depth[8] = 900;  // row 1, column 0 with rows 16 bytes apart
    void* exception = nullptr;
    EXPECT_EQ(estimator.estimateLiveness(&sample, 3, 5, 1.5f, 2.5f, 2.0f, 3.0f, 60.0f, 45.0f, 0.125f, depth.data(), 16,
                                         &exception),
              1);
    EXPECT_EQ(take(exception), 0u);
    const DepthMap& map = estimator.given;
    // cv::Size is width first: 3 rows and 5 columns give (5, 3).
    EXPECT_EQ(map.depth.size(), cv::Size(5, 3));
    // The step is still the caller's 16 bytes; rows packed together would have 5 * 2 = 10.
    EXPECT_EQ(map.depth.step[0], 16u);
    EXPECT_EQ(map.depth.at<std::uint16_t>(1, 0), 900);
    const float floats[] = {map.depth_map_2_image_offset_x, map.depth_map_2_image_offset_y,
                            map.depth_map_2_image_scale_x,  map.depth_map_2_image_scale_y,
                            map.horizontal_fov,             map.vertical_fov,
                            map.depth_unit_in_millimeters};
    EXPECT_EQ(std::vector<float>(floats, floats + 7), (std::vector<float>{1.5f, 2.5f, 2.0f, 3.0f, 60.0f, 45.0f, 0.125f}));
    // Stride 0: packed rows.
    EXPECT_EQ(estimator.estimateLiveness(&sample, 3, 5, 0, 0, 1, 1, 60, 45, 1, depth.data(), 0, &exception), 1);
    // 5 columns of 2 bytes make 10, the step of rows without padding.
    EXPECT_EQ(estimator.given.depth.step[0], 10u);
}

// The first case has a bad stride, no data and no sample at once, so its code shows that the
// stride is checked first. The last one has only the sample missing.
TEST(LivenessEntry, DepthEntryChecksInOrder) {
    RawSample sample;
    liveness_test::TestDepth estimator;
    std::vector<std::uint16_t> depth(64, 1);
    // For 4 columns a stride of 8 bytes is exactly one packed row. A stride of 9 is long enough
    // but no multiple of the 2 byte element.
    const struct {
        const RawSampleImpl* sample;
        std::int32_t rows, cols;
        const std::uint16_t* data;
        std::int32_t stride;
        std::uint32_t code;
        const char* what;
    } cases[] = {
        {nullptr, 4, 4, nullptr, -8, 0x1f7c02b3, "a negative stride, before anything else"},
        {&sample, 4, 4, nullptr, 8, 0x92633481, "no data for a non-empty map: the matrix library's error"},
        {&sample, 4, 4, depth.data(), 9, 0x92633481, "an odd stride: the matrix library's error"},
        {nullptr, 4, 4, depth.data(), 8, 0x6001ae69, "then the sample"},
    };
    for (const auto& c : cases) {
        void* exception = nullptr;
        EXPECT_EQ(estimator.estimateLiveness(c.sample, c.rows, c.cols, 0, 0, 1, 1, 60, 45, 1, c.data, c.stride,
                                             &exception),
                  0)
            << c.what;
        EXPECT_EQ(take(exception), c.code) << c.what;
    }
    // None of the refused calls got as far as the variant.
    EXPECT_EQ(estimator.calls, 0);
    // Without an address there is nowhere to report an error, so even valid arguments give 0.
    EXPECT_EQ(estimator.estimateLiveness(&sample, 4, 4, 0, 0, 1, 1, 60, 45, 1, depth.data(), 8, nullptr), 0)
        << "no error address: no work";
    EXPECT_EQ(estimator.calls, 0);
}

TEST(LivenessEntry, InfraredFrameIsTheLumaPlaneWhateverTheStride) {
    RawSample sample;
    liveness_test::TestIR estimator;
    // 4 * 6 * 3 / 2 = 36 bytes: 24 of luma, then 12 that the variant must not see. The values run
    // from 0 to 35, so a shifted plane would not match.
    std::vector<std::uint8_t> frame(4 * 6 * 3 / 2);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
    void* exception = nullptr;
    EXPECT_EQ(estimator.estimateLiveness(&sample, 4, 6, frame.data(), &exception), 2);
    EXPECT_EQ(take(exception), 0u);
    ASSERT_EQ(estimator.given.size(), cv::Size(6, 4));
    ASSERT_EQ(estimator.given.type(), CV_8UC1);
    // The 24 bytes are read straight on from row 0, so this also requires rows without padding.
    EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 24, estimator.given.ptr<std::uint8_t>(0)));
}

// The sample is null in each case, so the first four codes show that the size and data checks come
// before it. The first case also lacks data, which puts the check for zero rows ahead of the data
// check.
TEST(LivenessEntry, InfraredEntryChecksInOrder) {
    RawSample sample;
    liveness_test::TestIR estimator;
    std::vector<std::uint8_t> frame(64, 1);
    // 3 rows and 3 columns are refused with a code each, while 4 x 4 passes on to the sample
    // check.
    const struct {
        const RawSampleImpl* sample;
        std::int32_t rows, cols;
        const void* data;
        std::uint32_t code;
    } cases[] = {
        {nullptr, 0, 4, nullptr, 0xaaa08ac2}, {nullptr, 4, 4, nullptr, 0xdacf2a5b},
        {nullptr, 3, 4, frame.data(), 0xb9b5feb2}, {nullptr, 4, 3, frame.data(), 0xce4a4379},
        {nullptr, 4, 4, frame.data(), 0x6001ae69},
    };
    for (const auto& c : cases) {
        void* exception = nullptr;
        EXPECT_EQ(estimator.estimateLiveness(c.sample, c.rows, c.cols, c.data, &exception), 0);
        EXPECT_EQ(take(exception), c.code) << std::hex << c.code;
    }
    EXPECT_EQ(estimator.calls, 0);
}

TEST(LivenessEntry, TwoDimensionalOutputs) {
    RawSample sample;
    liveness_test::Test2D estimator;
    // The outputs start at -1, which differs from the results expected below, so an output that
    // was not written is noticed.
    std::int32_t verdict = -1;
    float score = -1;
    void* exception = nullptr;
    estimator.estimateLiveness(&sample, &verdict, &score, &exception);
    EXPECT_EQ(take(exception), 0u);
    EXPECT_EQ(verdict, 1);
    EXPECT_EQ(score, 0.75f);

    // A failure leaves 0 in the verdict and the score as it was.
    estimator.action = [] { throw std::runtime_error("failed"); };
    verdict = -1;
    score = -1;
    estimator.estimateLiveness(&sample, &verdict, &score, &exception);
    EXPECT_EQ(take(exception), 0xb9d3bf4cu);
    EXPECT_EQ(verdict, 0);
    EXPECT_EQ(score, -1.0f);

    // Null outputs are refused before the estimate.
    estimator.action = nullptr;
    // The count is noted after the failing call and compared later, so the test does not depend on
    // how many calls came before.
    const int calls = estimator.calls;
    // The two outputs have separate codes, which tell the caller which pointer was null.
    estimator.estimateLiveness(&sample, nullptr, &score, &exception);
    EXPECT_EQ(take(exception), 0x3e0c5a97u);
    estimator.estimateLiveness(&sample, &verdict, nullptr, &exception);
    EXPECT_EQ(take(exception), 0x8d21f4b6u);
    EXPECT_EQ(estimator.calls, calls);
    // No error address: the verdict is still cleared, nothing runs.
    verdict = -1;
    // The verdict is cleared before the error address is looked at, so a caller who passes none
    // does not keep an old verdict.
    estimator.estimateLiveness(&sample, &verdict, &score, nullptr);
    EXPECT_EQ(verdict, 0);
    EXPECT_EQ(estimator.calls, calls);
}

}  // namespace
