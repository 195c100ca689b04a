/*
 * Checks the elementwise layers and L2 normalization against formulas written out in the tests,
 * mostly by exact float equality. Layers are built from in-memory records carrying a label, sizes,
 * parameters and weight tensors, then run through forward into a second tensor or through
 * inplace_forward on their input. The last test collects bad records and inputs and compares the
 * error text they produce.
 */
#include "cnn/labels.h"
#include "cnn/layers/elementwise.h"
#include "cnn_test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace cnn_test;
using qel::cnn::Size;
using qel::cnn::Tensor;
namespace labels = qel::cnn::labels;
namespace layers = qel::cnn::meat_simd128;

namespace {

// Runs `layer` through forward on a seeded input and checks every value against `expected`.
template <typename Layer, typename Reference>
void expectMatches(const Layer& layer, const Size& size, Reference expected) {
    const Tensor input = randomTensor(size, 7);
    Tensor output;
    layer.forward(input, output);
    ASSERT_EQ(output.size(), size);
    const std::uint64_t channels = size.channels;
    // Channel is the fastest-moving index: with 8 channels, value 11 belongs to channel 11 % 8 =
    // 3.
    for (std::uint64_t i = 0; i < size.total(); ++i)
        ASSERT_EQ(output.data()[i], expected(input.data()[i], i % channels)) << "at " << i;
}

}  // namespace

TEST(CnnElementwise, ValuesFollowTheFormulas) {
    const Size size{8, 3, 5};
    const auto r = [&](std::uint32_t tag) { return record(tag, sizeOf(size), sizeOf(size)); };
    expectMatches(*build<layers::Copy>(r(labels::copy)), size, [](float x, std::uint64_t) { return x; });
    expectMatches(*build<layers::ReLU>(r(labels::relu)), size, [](float x, std::uint64_t) { return x > 0 ? x : 0.f; });
    // Equality is exact, so the order of operations here is part of the check; an algebraically
    // equal form may round differently.
    expectMatches(*build<layers::Sigmoid>(r(labels::sigmoid)), size,
                  [](float x, std::uint64_t) { return 1.f / (expf(-x) + 1.f); });
    expectMatches(*build<layers::Tanh>(r(labels::tanh)), size,
                  [](float x, std::uint64_t) { return (expf(x) - expf(-x)) / (expf(x) + expf(-x)); });

    ModuleRecord mul = r(labels::mul_constant);
    mul.tensors = {{{1}, {0.37f}}};
    expectMatches(*build<layers::MulConstant>(mul), size, [](float x, std::uint64_t) { return 0.37f * x; });

    const std::vector<float> slopes = randomValues(8, 11);
    ModuleRecord prelu = r(labels::prelu);
    prelu.tensors = {{{8}, slopes}};
    // One of the two terms is zero for either sign of x: with slope 0.5, x = -2 gives 0 + -1 and x
    // = 2 gives 2 + 0.
    expectMatches(*build<layers::PReLU>(prelu), size, [&](float x, std::uint64_t c) {
        const float product = slopes[c] * std::min(x, 0.f);
        return std::max(x, 0.f) + product;
    });

    const std::vector<float> scales = randomValues(8, 12);
    const std::vector<float> shifts = randomValues(8, 13);
    ModuleRecord bn = r(labels::spatial_batch_normalization);
    // The scales come first and the shifts second. The reference uses fma, which rounds once,
    // where a separate multiply and add could differ in the last bit.
    bn.tensors = {{{8}, scales}, {{8}, shifts}};
    expectMatches(*build<layers::SpatialBatchNormalization>(bn), size,
                  [&](float x, std::uint64_t c) { return std::fma(x, scales[c], shifts[c]); });
}

TEST(CnnElementwise, SmallCases) {
    const Size size{4, 1, 1};
    Tensor t = tensorOf(size, {-0.5f, 0.5f, 0.f, -100.f});
    build<layers::ReLU>(record(labels::relu, {4, 1, 1}, {4, 1, 1}))->inplace_forward(t);
    EXPECT_EQ(valuesOf(t), (std::vector<float>{0.f, 0.5f, 0.f, 0.f}));

    // s must hold its own values, since the sigmoid overwrites them before tanh reads z. e^200 is
    // beyond the float range, so the plain tanh quotient would be infinity over infinity; the
    // expected results are the limits 1 and -1.
    Tensor z = tensorOf(size, {0.f, 0.f, 200.f, -200.f});
    Tensor s = z;
    build<layers::Sigmoid>(record(labels::sigmoid, {4, 1, 1}, {4, 1, 1}))->inplace_forward(s);
    EXPECT_EQ(s.data()[0], 0.5f);
    build<layers::Tanh>(record(labels::tanh, {4, 1, 1}, {4, 1, 1}))->inplace_forward(z);
    EXPECT_EQ(valuesOf(z), (std::vector<float>{0.f, 0.f, 1.f, -1.f}));  // no NaN where e^x overflows
}

TEST(CnnElementwise, L2NormalizeGroups) {
    auto whole = build<layers::L2Normalize>(record(labels::l2_normalize, {8, 1, 1}, {8, 1, 1}), false);
    auto groups = build<layers::L2Normalize>(record(labels::l2_normalize_groups, {8, 1, 1}, {8, 1, 1}, {4}), true);
    const std::vector<float> values = randomValues(8, 3);
    // The squares are added in index order with fma, and the value is multiplied by the reciprocal
    // of the norm; dividing instead could round differently.
    const auto reference = [&](std::size_t start, std::size_t n, std::size_t i) {
        float s = 0.f;
        for (std::size_t k = start; k < start + n; ++k) s = std::fma(values[k], values[k], s);
        return values[i] * (1.f / std::sqrt(s));
    };
    Tensor a = tensorOf({8, 1, 1}, values);
    Tensor b = a;
    whole->inplace_forward(a);
    groups->inplace_forward(b);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(a.data()[i], reference(0, 8, i));
        // i / 4 * 4 is the start of the group holding i: 6 gives 4.
        EXPECT_EQ(b.data()[i], reference(i / 4 * 4, 4, i));
    }
    // A group with zero norm must stay zero, although 0 times the reciprocal of 0 would be NaN.
    // The other group has norm 5, giving 3 / 5 and 4 / 5.
    Tensor zeros = tensorOf({8, 1, 1}, {0, 0, 0, 0, 3, 4, 0, 0});
    groups->inplace_forward(zeros);
    EXPECT_EQ(valuesOf(zeros), (std::vector<float>{0, 0, 0, 0, 0.6f, 0.8f, 0, 0}));
}

TEST(CnnElementwise, LoadAndRunFailures) {
    const std::vector<std::int32_t> v8{8, 1, 1};
    struct Case {
        std::function<void()> action;
        std::string message;
    };
    // Group size 3 fails because 8 % 3 is 2. Group size 0 must be refused before the remainder is
    // taken, as an integer remainder by zero is undefined.
    const std::vector<Case> cases = {
        {[&] { build<layers::MulConstant>(record(labels::mul_constant, v8, v8, {}, {{{1, 1}, {2}}})); },
         "Assertion 'w_sizes.size() == 1' failed, error code: 0x00000000."},
        {[&] { build<layers::MulConstant>(record(labels::mul_constant, v8, v8, {}, {{{2}, {2, 3}}})); },
         "Assertion 'w_sizes[0] == 1' failed, error code: 0x00000000."},
        {[&] { build<layers::PReLU>(record(labels::prelu, v8, v8, {}, {{{4}, {1, 2, 3, 4}}})); },
         "Assertion 'weights_sizes[0] == _channels' failed, error code: 0x00000000."},
        {[&] {
             build<layers::SpatialBatchNormalization>(
                 record(labels::spatial_batch_normalization, v8, v8, {}, {{{8}, randomValues(8, 1)}, {{4}, {1, 2, 3, 4}}}));
         },
         "Assertion 'bias_sizes[0] == _channels' failed, error code: 0x00000000."},
        {[&] { build<layers::L2Normalize>(record(labels::l2_normalize_groups, v8, v8, {3}), true); },
         "Assertion 'input_size().channels % _n == 0' failed, error code: 0x00000000."},
        {[&] { build<layers::L2Normalize>(record(labels::l2_normalize_groups, v8, v8, {0}), true); },
         "Assertion 'input_size().channels % _n == 0' failed, error code: 0x00000000."},
        {[&] { build<layers::L2Normalize>(record(labels::l2_normalize, {8, 2, 1}, {8, 2, 1}), false); },
         "Assertion 'input_size().rows == 1' failed, error code: 0x00000000."},
        {[&] {
             // Six slopes match six channels, so the slope count is in order and the
             // multiple-of-four rule is what refuses the layer: 6 % 4 is 2.
             auto prelu = build<layers::PReLU>(record(labels::prelu, {6, 1, 1}, {6, 1, 1}, {}, {{{6}, randomValues(6, 1)}}));
             Tensor t = randomTensor({6, 1, 1}, 2);
             Tensor out;
             prelu->forward(t, out);
         },
         "Assertion '_channels % 4 == 0' failed, error code: 0x00000000."},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.action), c.message);
    // In signed arithmetic 8 % -4 is 0, so the remainder rule alone would accept this size. Some
    // error is required, but its text is left open.
    EXPECT_NE(errorOf([&] { build<layers::L2Normalize>(record(labels::l2_normalize_groups, v8, v8, {-4}), true); }), "");
}
