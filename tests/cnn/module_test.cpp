/*
 * Checks how binary records are read and what a module verifies when it is loaded and run. The
 * tests assemble a record as bytes, feed it through a stream to the loaders or to a layer's
 * constructor helper, and compare the values or the failure text. Exact messages pin down which
 * check fires first, while a comparison with the empty string only demands that some failure
 * occurs. ReLU, PReLU and Linear serve as small examples of the behaviour modules share: size
 * checks, hashing, and forward and in-place runs.
 */
#include "cnn/labels.h"
#include "cnn/layers/elementwise.h"
#include "cnn/layers/linear.h"
#include "cnn/records.h"
#include "cnn_test_helpers.h"

#include <gtest/gtest.h>

using namespace cnn_test;
using qel::cnn::Size;
using qel::cnn::Tensor;
namespace labels = qel::cnn::labels;
namespace layers = qel::cnn::meat_simd128;
using qel::utils::binaryio::bifstream;

namespace {

// Copies the integers' memory as it stands, four bytes apiece in the machine's byte order. The
// length is passed explicitly because the bytes contain zeros, at which a plain C string would
// end.
std::string ints(std::vector<std::int32_t> values) {
    return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4);
}

// Returns the failure text of reading one long storage record. The values are discarded, so a
// caller learns only whether and how the read failed.
std::string readLongStorage(const std::string& bytes) {
    std::istringstream in(bytes);
    bifstream stream(in);
    std::vector<std::int64_t> values;
    return errorOf([&] { qel::cnn::loadTorchLongStorage(stream, values); });
}

std::string readTensor(const std::string& bytes) {
    std::istringstream in(bytes);
    bifstream stream(in);
    std::vector<std::int64_t> sizes;
    std::vector<float> data;
    return errorOf([&] { qel::cnn::loadTorchTensor(stream, sizes, data); });
}

}  // namespace

TEST(CnnRecords, ReadValuesAndCheckValue) {
    // Two records follow one another in a single stream, so the second reads correctly only if the
    // first loader consumes exactly its own label, count and three values. The float bytes need
    // the explicit length 8 because they include zeros.
    std::istringstream in(ints({std::int32_t(labels::torch_long_storage), 3, 4, 5, 6}) +
                          ints({std::int32_t(labels::torch_tensor), 2, 1, 2}) + std::string("\0\0\x80\x3f\0\0\0\x40", 8));
    bifstream stream(in);
    std::vector<std::int64_t> values;
    qel::cnn::loadTorchLongStorage(stream, values);
    EXPECT_EQ(values, (std::vector<std::int64_t>{4, 5, 6}));
    std::vector<std::int64_t> sizes;
    std::vector<float> data;
    const int check = qel::cnn::loadTorchTensor(stream, sizes, data);
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(data, (std::vector<float>{1.f, 2.f}));
    // The check value returned by the tensor loader covers the eight data bytes alone, without the
    // label, the dimension count or the sizes.
    EXPECT_EQ(check, qel::utils::binaryio::blockCheckValue(
                         reinterpret_cast<const unsigned char*>("\0\0\x80\x3f\0\0\0\x40"), 8));
}

TEST(CnnRecords, BadRecordsFailBeforeUse) {
    const std::int32_t ls = std::int32_t(labels::torch_long_storage);
    const std::int32_t tt = std::int32_t(labels::torch_tensor);
    const std::string bad_label = "Assertion 'loadIntBin(stream) == (int32_t) labels::torch_long_storage' failed, error code: 0x00000000.";
    // Apart from its label this record is well formed, with a count of 1 and the size 1, so only
    // the label check can reject it.
    EXPECT_EQ(readLongStorage(ints({tt, 1, 1})), bad_label);
    EXPECT_EQ(readLongStorage(ints({ls, 0})), "Assertion 'dim > 0' failed, error code: 0x00000000.");
    EXPECT_EQ(readLongStorage(ints({ls, -3})), "Assertion 'dim > 0' failed, error code: 0x00000000.");
    // The first size is valid and the second is zero, so the check has to look past the first
    // entry.
    EXPECT_EQ(readLongStorage(ints({ls, 2, 3, 0})), "Assertion 'sizes[i] > 0' failed, error code: 0x00000000.");
    EXPECT_EQ(readLongStorage(ints({ls, 2, -3, 1})), "Assertion 'sizes[i] > 0' failed, error code: 0x00000000.");
    EXPECT_NE(readLongStorage(ints({ls, 0x7fffffff, 1})), "");  // count beyond the stream: no allocation
    EXPECT_EQ(readTensor(ints({tt, 1, 0})), "Assertion 'tensor_sizes[i] > 0' failed, error code: 0x00000000.");
    // The product of -1 and -1 is 1, which would pass as an element count. Sizes must therefore be
    // checked one by one, before they are multiplied.
    EXPECT_EQ(readTensor(ints({tt, 2, -1, -1})), "Assertion 'tensor_sizes[i] > 0' failed, error code: 0x00000000.");
    // Three sizes of 2^16 multiply to 2^48, far beyond 32 bits, though they are harmless one at a
    // time.
    EXPECT_NE(readTensor(ints({tt, 3, 0x10000, 0x10000, 0x10000})), "");  // product overflow
    EXPECT_NE(readTensor(ints({tt, 1, 0x10000000})), "");                  // more data than the stream holds
    // The record promises two floats, or eight bytes, but only four bytes follow.
    EXPECT_NE(readTensor(ints({tt, 1, 2, 0})), "");  // truncated data
}

TEST(CnnModule, ReadSizesChecksCountsAndInPlaceEquality) {
    // Equal input and output sizes let a ReLU run in place, and the failures below show that it
    // insists on them.
    auto relu = build<layers::ReLU>(record(labels::relu, {4, 2, 3}, {4, 2, 3}));
    EXPECT_EQ(relu->input_size(), (Size{4, 2, 3}));
    EXPECT_TRUE(relu->inplace());
    EXPECT_EQ(errorOf([] { build<layers::ReLU>(record(labels::relu, {4, 2}, {4, 2, 3})); }),
              "Assertion 'input_sizes.size() == 3' failed, error code: 0x00000000.");
    EXPECT_EQ(errorOf([] { build<layers::ReLU>(record(labels::relu, {4, 2, 3}, {4, 2})); }),
              "Assertion 'output_sizes.size() == 3' failed, error code: 0x00000000.");
    // Both sizes hold 24 values, so comparing totals would miss the swapped rows and columns. The
    // sizes are compared field by field.
    EXPECT_EQ(errorOf([] { build<layers::ReLU>(record(labels::relu, {4, 2, 3}, {4, 3, 2})); }),
              "Assertion '_input_size == _output_size' failed, error code: 0xf130f602.");
    // Absurd sizes are refused at load, before any run can allocate for them.
    EXPECT_NE(errorOf([] { build<layers::ReLU>(record(labels::relu, {1 << 30, 1, 1}, {1 << 30, 1, 1})); }), "");
    // Here the fields are small, 4096 each, but the product is 2^36 values, so a limit on single
    // fields is not enough.
    EXPECT_NE(errorOf([] { build<layers::ReLU>(record(labels::relu, {1 << 12, 1 << 12, 1 << 12}, {1 << 12, 1 << 12, 1 << 12})); }), "");
    // Each field at its cap: the product 2^72 wraps to 0 in 64 bits.
    EXPECT_EQ(errorOf([] { build<layers::ReLU>(record(labels::relu, {1 << 24, 1 << 24, 1 << 24}, {1, 1, 1})); }),
              "Assertion 'size.cols <= kMaxSizeTotal / size.channels / size.rows' failed, error code: 0x2e87b51a.");
}

TEST(CnnModule, HashDependsOnSizesAndWeights) {
    // The modules differ in one respect at a time: b changes only the last weight, c only the
    // column count, and a2 nothing. An unequal hash can thus be traced to a single cause.
    auto a = build<layers::PReLU>(record(labels::prelu, {4, 1, 1}, {4, 1, 1}, {}, {{{4}, {1, 2, 3, 4}}}));
    auto b = build<layers::PReLU>(record(labels::prelu, {4, 1, 1}, {4, 1, 1}, {}, {{{4}, {1, 2, 3, 5}}}));
    auto c = build<layers::PReLU>(record(labels::prelu, {4, 1, 2}, {4, 1, 2}, {}, {{{4}, {1, 2, 3, 4}}}));
    auto a2 = build<layers::PReLU>(record(labels::prelu, {4, 1, 1}, {4, 1, 1}, {}, {{{4}, {1, 2, 3, 4}}}));
    EXPECT_EQ(a->hash(), a2->hash());
    EXPECT_NE(a->hash(), b->hash());
    EXPECT_NE(a->hash(), c->hash());
}

TEST(CnnModule, RunChecksAndDefaultOperations) {
    auto relu = build<layers::ReLU>(record(labels::relu, {4, 1, 2}, {4, 1, 2}));
    Tensor input = tensorOf({4, 1, 2}, {-0.5f, 0.5f, -1, 1, 2, -2, 0, 3});
    const std::vector<float> before = valuesOf(input);
    Tensor output;
    relu->forward(input, output);
    EXPECT_EQ(valuesOf(input), before);  // forward never changes its input
    EXPECT_EQ(valuesOf(output), (std::vector<float>{0, 0.5f, 0, 1, 2, 0, 0, 3}));

    // This tensor has 8 values like the expected one, but as two rows of one column, so only a
    // comparison of the full size catches it.
    Tensor wrong = randomTensor({4, 2, 1}, 1);
    EXPECT_EQ(errorOf([&] { relu->forward(wrong, output); }),
              "Assertion 'input.size() == _input_size' failed, error code: 0x00000000.");
    EXPECT_EQ(errorOf([&] { relu->inplace_forward(wrong); }),
              "Assertion 'input_output.size() == _input_size' failed, error code: 0x00000000.");

    // Four inputs become one output, so this layer cannot overwrite its input and must refuse the
    // in-place call. Its weights are stored with the output count first, as {1, 4}, followed by a
    // single bias.
    auto linear = build<layers::Linear>(
        record(labels::linear, {4, 1, 1}, {1, 1, 1}, {4, 1}, {{{1, 4}, {1, 1, 1, 1}}, {{1}, {0}}}), false);
    Tensor vector = randomTensor({4, 1, 1}, 2);
    EXPECT_EQ(errorOf([&] { linear->inplace_forward(vector); }), "Assertion '_inplace' failed, error code: 0x00000000.");
    std::vector<std::vector<int>> shapes;
    // The requested size is the one the layer already has, so the failure comes from the missing
    // resize operation and not from the size.
    EXPECT_EQ(errorOf([&] { linear->resize_input({4, 1, 1}, shapes, nullptr); }),
              "Error 'resize_input_impl not implemented', error code: 0xea7faae0.");
}
