// The convolution layer read through the module factory from both record forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "cnn/convolution/direct_kernels.h"
#include "cnn/convolution/spatial_convolution.h"
#include "cnn/labels.h"
#include "inference/network/module_factory.h"
#include "cnn/convolution/conv_test_support.h"
#include "cnn/cnn_test_helpers.h"
#include "network_writer/network_writer.h"
#include "utils/binaryio/binaryio.h"

namespace labels = qel::cnn::labels;
namespace nw = qel::tools::network_writer;
namespace detail = qel::cnn::meat_simd128::detail;
using qel::cnn::Module;
using qel::cnn::RuntimeSettings;
using qel::cnn::Size;
using qel::cnn::Tensor;
using qel::cnn::Workspace;
using qel::cnn::meat_simd128::SpatialConvolution;

namespace {

// Shape of one test layer, filled by position: input and output channels, input rows and columns,
// row and column padding, kernel rows and columns, row and column stride. The fields are all
// int32, so swapping two numbers in a table below still compiles.
struct Layer {
    std::int32_t ci, co, rows, cols, pad_r, pad_c, kh, kw, dr, dc;

    // The division drops the remainder: 7 rows, no padding, kernel 3 and stride 2 give (7 - 3) / 2
    // + 1 = 3. An input one smaller than the kernel at stride 1 gives -1 + 1 = 0, which record()
    // raises to 1.
    std::int32_t outRows() const { return (rows + 2 * pad_r - kh) / dr + 1; }
    std::int32_t outCols() const { return (cols + 2 * pad_c - kw) / dc + 1; }
    std::size_t weightCount() const { return std::size_t(co) * ci * kh * kw; }

    // Record with tag 0x4fccaea9 when both paddings are equal and `square` is asked for.
    nw::ModuleRecord record(bool square, unsigned seed) const {
        // The square form stores pad_r alone, so asking for it when pad_c differs would describe
        // another layer. The bias takes seed + 1, which is why callers that step through seeds
        // move by 2.
        nw::ModuleRecord r;
        r.tag = square ? labels::spatial_convolution_square_pad : labels::spatial_convolution;
        r.input_size = {ci, rows, cols};
        // A kernel that does not fit would give a size of 0 here. Raising it to 1 lets such a
        // record load, so that the forward check on the kernel size can be reached.
        r.output_size = {co, std::max(outRows(), 1), std::max(outCols(), 1)};
        // The index of a field depends on the form: strides sit at 1 and 2 in the square form, at
        // 2 and 3 in the other. The tests that edit `fields` by index use the second form.
        r.fields = square ? std::vector<std::int32_t>{pad_r, dr, dc} : std::vector<std::int32_t>{pad_r, pad_c, dr, dc};
        r.tensors = {{{co, ci, kh, kw}, conv_test::randomFloats(weightCount(), seed)},
                     {{co}, conv_test::randomFloats(std::size_t(co), seed + 1)}};
        return r;
    }
};

// Writes the record to memory and parses it back with the factory, so a test covers the file
// format as well as the layer. Both streams are gone on return; the module has to have taken what
// it needs by then.
cv::Ptr<Module> read(const nw::ModuleRecord& record, const RuntimeSettings& settings = {}) {
    std::ostringstream out;
    nw::RecordWriter(out).module(record);
    std::istringstream in(out.str());
    qel::utils::binaryio::bifstream stream(in);
    return qel::cnn::readModule(stream, settings);
}

// With full_memory off the layer keeps to the direct routine, even for shapes the tiled engine
// would take. Tests use it to get a reference result or to reach the direct routine's own checks.
RuntimeSettings lessMemory() {
    RuntimeSettings s;
    s.full_memory = false;
    return s;
}

// The same size and seed give the same values, so a test can rebuild an input instead of passing
// it around.
Tensor tensorOf(const Size& size, unsigned seed) {
    Tensor t;
    t.resize(size);
    const auto values = conv_test::randomFloats(size.total(), seed);
    std::copy(values.begin(), values.end(), t.data());
    return t;
}

// The expected output: the reference kernel on the file's weights reordered by hand.
std::vector<float> expectedOutput(const Layer& l, const nw::ModuleRecord& r, const Tensor& input) {
    // The file orders weights by output, input, kernel row, kernel column; the kernel wants row,
    // column, output, input. With ci = 1, co = 8 and a 3 x 3 kernel, the weight for o = 2, a = 1,
    // b = 1 moves from file index (2 * 3 + 1) * 3 + 1 = 22 to (1 * 3 + 1) * 8 + 2 = 34.
    const auto& file = r.tensors[0].data;
    std::vector<float> w(file.size());
    for (int o = 0; o < l.co; ++o)
        for (int i = 0; i < l.ci; ++i)
            for (int a = 0; a < l.kh; ++a)
                for (int b = 0; b < l.kw; ++b)
                    w[((std::size_t(a) * l.kw + b) * l.co + o) * l.ci + i] =
                        file[((std::size_t(o) * l.ci + i) * l.kh + a) * l.kw + b];
    // Filled by position, and each member is a std::size_t, so the order here must match the
    // struct. The casts are needed because braces refuse a narrowing from int32, and they presume
    // values that are not negative.
    const detail::DirectGeometry g{std::size_t(l.ci),    std::size_t(l.co),    std::size_t(l.rows),
                                   std::size_t(l.cols),  std::size_t(l.pad_r), std::size_t(l.pad_c),
                                   std::size_t(l.kh),    std::size_t(l.kw),    std::size_t(l.dr),
                                   std::size_t(l.dc),    std::size_t(l.outRows()), std::size_t(l.outCols())};
    std::vector<float> y(std::size_t(l.outRows()) * l.outCols() * l.co);
    detail::directConvolutionScalar(g, input.data(), w.data(), r.tensors[1].data.data(), y.data());
    return y;
}

// The cast to a reference throws std::bad_cast if the factory built some other module type, so a
// wrong choice of class fails the test at once. The result is valid only while the caller's
// pointer keeps the module alive.
const SpatialConvolution& conv(const cv::Ptr<Module>& m) { return dynamic_cast<const SpatialConvolution&>(*m); }

}  // namespace

// Loads each shape in the forms that can express it and compares the output with the scalar
// reference. None of these shapes gets the tiled engine, which is what permits an exact
// comparison.
TEST(ConvolutionLayer, BothRecordFormsReadPaddingsStridesAndWeights) {
    const Layer cases[] = {
        {8, 16, 9, 7, 1, 2, 3, 3, 1, 1},   // two different paddings
        {1, 8, 7, 7, 0, 0, 3, 3, 2, 2},    // one input channel, stride 2: output 3 x 3
        {16, 8, 6, 11, 2, 0, 5, 1, 1, 2},  // rectangular kernel
    };
    unsigned seed = 10;
    for (const Layer& l : cases)
        for (bool square : {false, true}) {
            // The square form has one padding field, so only the middle case, with 0 and 0, runs
            // in both forms. That makes four comparisons in total.
            if (square && l.pad_r != l.pad_c) continue;
            const auto record = l.record(square, seed += 2);
            const auto module = read(record);
            EXPECT_FALSE(conv(module).hasTiledEngine());
            const Tensor input = tensorOf(module->input_size(), seed + 7);
            Tensor output;
            module->forward(input, output);
            const auto expected = expectedOutput(l, record, input);
            // Has to stop the test on a mismatch, because the loop below indexes the output by the
            // expected length.
            ASSERT_EQ(output.size().total(), expected.size());
            for (std::size_t i = 0; i < expected.size(); ++i)
                ASSERT_TRUE(conv_test::sameBits(output.data()[i], expected[i])) << i;
        }
    // One value becomes both paddings.
    const Layer same{8, 8, 8, 8, 2, 2, 3, 3, 1, 2};
    // Both records use seed 50 and so carry the same weights and bias; only tag and padding fields
    // differ. The strides 1 and 2 differ on purpose of the check: the output is 10 rows by 5
    // columns, so exchanged strides would change the result.
    auto square = same.record(true, 50), pair = same.record(false, 50);
    const Tensor input = tensorOf({8, 8, 8}, 51);
    Tensor a, b;
    read(square, lessMemory())->forward(input, a);
    read(pair, lessMemory())->forward(input, b);
    EXPECT_TRUE(std::equal(a.data(), a.data() + a.size().total(), b.data()));
    // The check value follows the weights.
    auto changed = pair;
    // `changed` is a deep copy, so `pair` keeps its weights and the two hashes differ through this
    // one value.
    changed.tensors[0].data[3] += 1.f;
    EXPECT_NE(read(pair)->hash(), read(changed)->hash());
}

// Checks which layers get the tiled engine, then that the engine agrees with the direct routine on
// the layers that do.
TEST(ConvolutionLayer, EngineChoiceFollowsShapeAndSwitch) {
    // The output sizes in the notes follow from rows + 2 * padding - kernel + 1, for example 7 - 3
    // + 1 = 5. The fourth row repeats the first with full_memory off, so the setting alone
    // accounts for its different answer.
    const struct {
        Layer layer;
        bool full_memory;
        bool engine;
    } cases[] = {
        {{16, 16, 16, 16, 1, 1, 3, 3, 1, 1}, true, true},     // tile 4
        {{16, 16, 18, 18, 1, 1, 3, 3, 1, 1}, true, true},     // tile 6
        {{16, 16, 100, 100, 1, 1, 3, 3, 1, 1}, true, false},  // output 100
        {{16, 16, 16, 16, 1, 1, 3, 3, 1, 1}, false, false},   // switch off
        {{8, 8, 10, 10, 2, 2, 5, 5, 1, 1}, true, true},       // 5 x 5, tile 4
        {{8, 8, 6, 6, 2, 2, 5, 5, 1, 1}, true, false},        // 5 x 5, output 6
        {{8, 8, 7, 7, 0, 0, 3, 3, 1, 1}, true, false},        // output 5
        {{1, 8, 16, 16, 1, 1, 3, 3, 1, 1}, true, false},      // one input channel
        {{8, 8, 16, 16, 1, 0, 3, 3, 1, 1}, true, false},      // different paddings
    };
    unsigned seed = 60;
    for (const auto& c : cases) {
        const auto record = c.layer.record(false, seed += 2);
        RuntimeSettings settings;
        settings.full_memory = c.full_memory;
        const auto module = read(record, settings);
        ASSERT_EQ(conv(module).hasTiledEngine(), c.engine) << c.layer.rows;
        if (!c.engine) continue;
        // A layer with the engine must hold no kernels for the direct routine: neither values nor
        // storage. Layers without it have left the loop body above.
        EXPECT_EQ(conv(module).kernelsBuffer().size().total(), 0u);
        EXPECT_EQ(conv(module).kernelsBuffer().data(), nullptr);
        // The engine computes the direct routine's convolution up to rounding.
        const Tensor input = tensorOf(module->input_size(), seed + 1);
        Tensor tiled, direct;
        module->forward(input, tiled);
        // The same record loaded with full_memory off runs the direct routine, which serves as the
        // reference.
        read(record, lessMemory())->forward(input, direct);
        // The tolerance scales with the largest output, not with each value, since rounding error
        // in a sum does not shrink when the sum happens to land near zero. A largest value of 20
        // allows a difference of 0.02.
        float largest = 0;
        for (std::size_t i = 0; i < direct.size().total(); ++i) largest = std::max(largest, std::fabs(direct.data()[i]));
        for (std::size_t i = 0; i < direct.size().total(); ++i)
            ASSERT_NEAR(tiled.data()[i], direct.data()[i], 1e-3f * largest) << i;
    }
}

// The first run may create buffers and size the output; the three after it must find all of that
// in place. The loop covers both values of full_memory.
TEST(ConvolutionLayer, RepeatedRunsWithAWorkspaceAllocateNothing) {
    for (bool full_memory : {true, false}) {
        RuntimeSettings settings;
        settings.full_memory = full_memory;
        const auto module = read(Layer{16, 16, 17, 17, 1, 1, 3, 3, 1, 1}.record(false, 80), settings);
        const Tensor input = tensorOf(module->input_size(), 81);
        Workspace workspace;
        Tensor output;
        module->forward(input, output, &workspace);
        std::vector<const void*> pool;
        // These pointers identify the buffer objects of the pool, so an added or replaced buffer
        // shows up in the comparison. The output's storage is tracked separately through `data`.
        for (const auto& b : workspace.buffers) pool.push_back(b.get());
        const float* data = output.data();
        for (int run = 0; run < 3; ++run) module->forward(input, output, &workspace);
        std::vector<const void*> after;
        for (const auto& b : workspace.buffers) after.push_back(b.get());
        EXPECT_EQ(after, pool);
        EXPECT_EQ(output.data(), data);
    }
}

// Each case makes one change to a layer that loads, so the expected message belongs to one check.
// Load errors come first, then errors that only a run can raise.
TEST(ConvolutionLayer, BadRecordsAndInputsFailWithTheirMessages) {
    const Layer base{8, 8, 16, 16, 1, 1, 3, 3, 1, 1};
    // Builds a new record per call, so edits do not pile up. An empty result means that the record
    // loaded.
    auto edited = [&](auto edit, const RuntimeSettings& settings = {}) {
        auto record = base.record(false, 90);
        edit(record);
        return cnn_test::errorOf([&] { read(record, settings); });
    };
    // Begins with the quote that closes the condition opened in each expected string.
    const std::string code0 = "' failed, error code: 0x00000000.";
    EXPECT_EQ(edited([](nw::ModuleRecord& r) { r.fields[2] = 0; }), "Assertion '_d_row > 0" + code0);
    EXPECT_EQ(edited([](nw::ModuleRecord& r) { r.fields[3] = -1; }), "Assertion '_d_col > 0" + code0);
    // 8 * 72 = 576 equals 8 * 8 * 3 * 3, so the value count still matches the sizes and only the
    // number of dimensions is wrong. The next two edits keep 576 values for the same reason.
    EXPECT_EQ(edited([](nw::ModuleRecord& r) { r.tensors[0].sizes = {8, 72}; r.tensors[0].data.resize(576); }),
              "Assertion 'kernels_sizes.size() == 4" + code0);
    EXPECT_EQ(edited([](nw::ModuleRecord& r) { r.tensors[0].sizes = {4, 16, 3, 3}; }),
              "Assertion 'kernels_sizes[0] == _output_channels" + code0);
    EXPECT_EQ(edited([](nw::ModuleRecord& r) { r.tensors[0].sizes = {8, 4, 3, 6}; }),
              "Assertion 'kernels_sizes[1] == _input_channels" + code0);
    EXPECT_EQ(edited([](nw::ModuleRecord& r) { r.tensors[1].sizes = {2, 4}; }), "Assertion 'bias_sizes.size() == 1" + code0);
    EXPECT_EQ(edited([](nw::ModuleRecord& r) { r.tensors[1] = {{16}, std::vector<float>(16)}; }),
              "Assertion 'bias_sizes[0] == _output_channels" + code0);
    EXPECT_EQ(edited([](nw::ModuleRecord& r) { r.fields[0] = -1; }),
              "Assertion 'rows_padding >= 0 && rows_padding <= kMaxPadding' failed, error code: 0x2b74e95a.");
    // Twice 1 << 30 is 2^31, one more than an int32 holds, so a padding like this must be refused
    // before the output-size formula doubles it.
    EXPECT_EQ(edited([](nw::ModuleRecord& r) { r.fields[1] = 1 << 30; }),
              "Assertion 'cols_padding >= 0 && cols_padding <= kMaxPadding' failed, error code: 0x91d0c6b8.");
    // An output size the direct routine can never produce loads (each run fails, below).
    EXPECT_EQ(edited([](nw::ModuleRecord& r) { r.output_size = {8, 15, 16}; }, lessMemory()), "");
    // The engine's checks while the switch is on.
    EXPECT_EQ(edited([](nw::ModuleRecord& r) { r.output_size = {8, 15, 15}; }),
              "Assertion '_output_n == (_input_n + 2 * _padding - _k) / 1 + 1" + code0);
    // The input size and the kernels change together; otherwise the check of kernels_sizes[1]
    // would fail before the engine's check. With full_memory off the same record loads, and the
    // refusal comes at the first run.
    auto threeChannels = [](nw::ModuleRecord& r) {
        r.input_size[0] = 3;
        r.tensors[0] = {{8, 3, 3, 3}, std::vector<float>(8 * 27)};
    };
    EXPECT_EQ(edited(threeChannels), "Assertion '_input_channels % 8 == 0" + code0);
    EXPECT_EQ(edited(threeChannels, lessMemory()), "");

    // Forward checks of the direct routine.
    auto forwardError = [&](const Layer& l) {
        // Loading happens outside errorOf, so the returned message can only come from forward.
        const auto module = read(l.record(false, 95), lessMemory());
        const Tensor input = tensorOf(module->input_size(), 96);
        Tensor output;
        return cnn_test::errorOf([&] { module->forward(input, output); });
    };
    EXPECT_EQ(forwardError({3, 8, 16, 16, 1, 1, 3, 3, 1, 1}),
              "Assertion '(input_channels == 1) || (input_channels % 4 == 0)" + code0);
    // 12 is a multiple of 4 but not of 8, so with stride 2 it meets the stricter channel check.
    // Below, 10 and 4 output channels separate the same two steps for the output.
    EXPECT_EQ(forwardError({12, 8, 16, 16, 1, 1, 3, 3, 2, 2}),
              "Assertion '(input_channels == 1) || (input_channels % 8 == 0)" + code0);
    EXPECT_EQ(forwardError({8, 10, 16, 16, 1, 1, 3, 3, 1, 1}), "Assertion 'output_channels % 4 == 0" + code0);
    EXPECT_EQ(forwardError({8, 4, 16, 16, 1, 1, 3, 3, 1, 1}), "Assertion 'output_channels % 8 == 0" + code0);
    EXPECT_EQ(forwardError({8, 8, 2, 2, 0, 0, 3, 3, 1, 1}), "Assertion 'input_rows + 2 * rows_padding >= kernel_rows" + code0);

    // A declared output size the routine cannot produce fails every run with the module's output
    // check, after the routine's channel checks, and allocates nothing for the computed size.
    auto wrongOutputError = [&](Layer l) {
        auto record = l.record(false, 97);
        // Takes one row off the declared size, 16 to 15 for the first layer below and 8 to 7 for
        // the second, while the routine still computes the full size.
        record.output_size[1] -= 1;
        const auto module = read(record, lessMemory());
        const Tensor input = tensorOf(module->input_size(), 98);
        Tensor output;
        std::string first = cnn_test::errorOf([&] { module->forward(input, output); });
        // The second run must fail in the same way, so the first failure may not leave anything
        // behind that changes the outcome.
        EXPECT_EQ(first, cnn_test::errorOf([&] { module->forward(input, output); }));
        EXPECT_EQ(output.data(), nullptr);
        return first;
    };
    EXPECT_EQ(wrongOutputError({8, 8, 16, 16, 1, 1, 3, 3, 1, 1}), "Assertion 'output.size() == _output_size" + code0);
    EXPECT_EQ(wrongOutputError({12, 8, 16, 16, 1, 1, 3, 3, 2, 2}),
              "Assertion '(input_channels == 1) || (input_channels % 8 == 0)" + code0);
}
