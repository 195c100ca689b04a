#include "detector/uld/uld_input_kernels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cnn/cpu_features.h"

namespace {

namespace det = qel::detector;

constexpr float kUntouched = -7.f;

// The values of a run of BGR pixels by `kernel`, with one untouched value after them.
std::vector<float> inputValues(det::UldInputRow kernel, const std::vector<std::uint8_t>& bgr, int pixels) {
    std::vector<float> values(std::size_t(pixels) * 3 + 1, kUntouched);
    kernel(bgr.data(), pixels, values.data());
    return values;
}

// Every level in every channel: the scalar kernel gives (v - 127) / 128 in red, green, blue order,
// and the vector kernel the same floats for runs shorter than its step, with a remainder and of
// several steps, from the first pixel or a later one; neither writes past the run.
TEST(UldInputKernels, LevelsBecomeTheNetworksValuesInRgbOrder) {
    std::vector<std::uint8_t> bgr(3 * 300);
    for (std::size_t i = 0; i < bgr.size(); ++i) bgr[i] = static_cast<std::uint8_t>((i * 7 + i / 3) % 256);
    const std::vector<float> scalar = inputValues(det::uldInputRowScalar, bgr, 300);
    for (std::size_t k = 0; k < 300; ++k)
        for (std::size_t c = 0; c < 3; ++c)
            ASSERT_EQ(scalar[3 * k + c], (static_cast<float>(bgr[3 * k + 2 - c]) - 127.0f) / 128.0f) << k << " " << c;
    EXPECT_EQ(scalar.back(), kUntouched);
    if (!qel::cnn::hasAvx512()) GTEST_SKIP() << "the processor runs no AVX-512";
    for (const int first : {0, 1})
        for (const int pixels : {1, 15, 16, 17, 31, 32, 33, 299 - first}) {
            SCOPED_TRACE(std::to_string(pixels) + " pixels from " + std::to_string(first));
            const std::vector<std::uint8_t> run(bgr.begin() + 3 * first, bgr.end());
            const std::vector<float> expected = inputValues(det::uldInputRowScalar, run, pixels);
            EXPECT_EQ(inputValues(det::uldInputRowAvx512, run, pixels), expected);
        }
}

}  // namespace
