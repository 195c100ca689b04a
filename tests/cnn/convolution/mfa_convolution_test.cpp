/*
 * Checks that MFAConvolution rejects tile and kernel sizes it has no configuration for, with one
 * exact error code and message.
 */
#include "cnn/convolution/mfa_convolution.h"

#include <gtest/gtest.h>

#include "support/engine_error.h"

using qel::cnn::Size;
using qel::cnn::Tensor;
using qel::cnn::meat_simd128::MFAConvolution;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// A tile size and kernel size outside the three configurations fail once every size check passed.
TEST(MFAConvolution, ConfigurationsOutsideTheTableAreRefused) {
    const EngineError unsupported{0xd8fe01b1, "Error 'unsupported MFA params', error code: 0xd8fe01b1."};
    struct Case {
        int m, r, input_n, padding;
    };
    for (const Case c : {Case{3, 3, 8, 1}, Case{4, 7, 10, 0}}) {
        // Both cases have consistent sizes, so only the tile and kernel pair is left to refuse: 8
        // + 2 * 1 - 3 + 1 = 8 for the first and 10 + 0 - 7 + 1 = 4 for the second.
        const std::size_t channels = 8, output_n = c.input_n + 2 * c.padding - c.r + 1;
        Tensor kernels;
        kernels.resize({channels * channels, std::size_t(c.r), std::size_t(c.r)});
        const Size input{channels, std::size_t(c.input_n), std::size_t(c.input_n)};
        const Size output{channels, output_n, output_n};
        EXPECT_EQ(errorOf([&] { MFAConvolution(c.m, input, output, c.padding, kernels, std::vector<float>(channels)); }),
                  unsupported)
            << c.m << " x " << c.r;
    }
}

}  // namespace
