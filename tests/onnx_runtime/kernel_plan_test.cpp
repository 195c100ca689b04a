// Graphs on the engine's kernels: the shipped graphs give OpenCV's dnn results, a graph with an
// operator off the plan runs whole on OpenCV and says which operator, and the intra-op thread
// count is the number of threads a run uses.
#include "onnx_runtime/runtime_library.h"
#include "support/machine_cores.h"

#include <onnx/onnx_pb.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <chrono>
#include <thread>

using ort_test::currentRuntime;

namespace {

struct Tensor {
    std::vector<int64_t> dims;
    std::vector<float> values;
};

// One session of the library with a verbose environment; the log of its creation is kept.
class Session {
public:
    Session(const std::vector<char>& model, int intra_op_threads) {
        check(api.CreateEnv(0, "plan-test", &env_));
        check(api.CreateSessionOptions(&options_));
        check(api.SetIntraOpNumThreads(options_, intra_op_threads));
        check(api.CreateCpuMemoryInfo(ORT_ALLOCATOR_ARENA, ORT_MEMORY_DEFAULT, &memory_));
        testing::internal::CaptureStderr();
        OrtStatus* status = api.CreateSessionFromArray(env_, model.data(), model.size(), options_, &session_);
        log = testing::internal::GetCapturedStderr();
        check(status);
    }
    ~Session() {
        api.ReleaseSession(session_);
        api.ReleaseMemoryInfo(memory_);
        api.ReleaseSessionOptions(options_);
        api.ReleaseEnv(env_);
    }

    std::vector<std::string> names(bool inputs) const {
        size_t count = 0;
        check(inputs ? api.SessionGetInputCount(session_, &count) : api.SessionGetOutputCount(session_, &count));
        OrtAllocator* allocator = nullptr;
        check(api.GetAllocatorWithDefaultOptions(&allocator));
        std::vector<std::string> result;
        for (size_t i = 0; i < count; ++i) {
            char* name = nullptr;
            check(inputs ? api.SessionGetInputName(session_, i, allocator, &name)
                         : api.SessionGetOutputName(session_, i, allocator, &name));
            result.emplace_back(name);
            check(api.AllocatorFree(allocator, name));
        }
        return result;
    }

    // Each input's values start `offset` bytes into a buffer of the test's own (1: an address
    // not aligned for floats).
    std::vector<Tensor> run(std::vector<Tensor>& inputs, std::size_t offset = 0) const {
        const std::vector<std::string> in_names = names(true), out_names = names(false);
        std::vector<const char*> in_ptrs, out_ptrs;
        for (const auto& n : in_names) in_ptrs.push_back(n.c_str());
        for (const auto& n : out_names) out_ptrs.push_back(n.c_str());
        std::vector<OrtValue*> values;
        std::vector<std::vector<float>> buffers;
        for (Tensor& t : inputs) {
            const std::size_t bytes = t.values.size() * sizeof(float);
            buffers.emplace_back(t.values.size() + 1 + offset / sizeof(float));
            char* start = reinterpret_cast<char*>(buffers.back().data()) + offset;
            std::memcpy(start, t.values.data(), bytes);
            OrtValue* v = nullptr;
            check(api.CreateTensorWithDataAsOrtValue(memory_, start, bytes, t.dims.data(), t.dims.size(), ORT_ELEMENT_FLOAT, &v));
            values.push_back(v);
        }
        std::vector<OrtValue*> outputs(out_names.size(), nullptr);
        OrtStatus* status = api.Run(session_, nullptr, in_ptrs.data(), values.data(), values.size(), out_ptrs.data(),
                                    out_ptrs.size(), outputs.data());
        for (OrtValue* v : values) api.ReleaseValue(v);
        check(status);
        std::vector<Tensor> results;
        for (OrtValue* v : outputs) {
            OrtTensorTypeAndShapeInfo* info = nullptr;
            check(api.GetTensorTypeAndShape(v, &info));
            size_t rank = 0;
            check(api.GetDimensionsCount(info, &rank));
            Tensor t;
            t.dims.resize(rank);
            check(api.GetDimensions(info, t.dims.data(), rank));
            size_t count = 0;
            check(api.GetTensorShapeElementCount(info, &count));
            api.ReleaseTensorTypeAndShapeInfo(info);
            void* data = nullptr;
            check(api.GetTensorMutableData(v, &data));
            t.values.assign(static_cast<float*>(data), static_cast<float*>(data) + count);
            api.ReleaseValue(v);
            results.push_back(std::move(t));
        }
        return results;
    }

    bool onKernels() const { return log.find("runs on the engine's kernels") != std::string::npos; }

    std::string log;

private:
    static void check(OrtStatus* status) { currentRuntime().check(status); }
    const OrtApi& api = *currentRuntime().api;
    OrtEnv* env_ = nullptr;
    OrtSessionOptions* options_ = nullptr;
    OrtMemoryInfo* memory_ = nullptr;
    OrtSession* session_ = nullptr;
};

// Declared input shapes of a model file (initializers left out).
std::vector<Tensor> randomInputs(const std::vector<char>& bytes, unsigned seed, float lo = 0.0f, float hi = 255.0f) {
    onnx::ModelProto model;
    EXPECT_TRUE(model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    std::vector<std::string> stored;
    for (const auto& t : model.graph().initializer()) stored.push_back(t.name());
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(lo, hi);
    std::vector<Tensor> inputs;
    for (const auto& input : model.graph().input()) {
        if (std::find(stored.begin(), stored.end(), input.name()) != stored.end()) continue;
        Tensor t;
        std::size_t count = 1;
        for (const auto& d : input.type().tensor_type().shape().dim()) {
            t.dims.push_back(d.dim_value());
            count *= static_cast<std::size_t>(d.dim_value());
        }
        for (std::size_t i = 0; i < count; ++i) t.values.push_back(value(random));
        inputs.push_back(std::move(t));
    }
    return inputs;
}

// The portrait scaled to the input's [1, 3, H, W] (BGR planes, 0 to 255), or to [-1, 1].
void fillWithPortrait(Tensor& t, bool unit_range) {
    const cv::Mat photo = cv::imread(std::string(VULTEX_SHARED_DIR) + "/data/photos/portrait.jpg", cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    ASSERT_EQ(t.dims.size(), 4u);
    cv::Mat scaled;
    cv::resize(photo, scaled, cv::Size(static_cast<int>(t.dims[3]), static_cast<int>(t.dims[2])), 0, 0, cv::INTER_AREA);
    std::size_t i = 0;
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < scaled.rows; ++y)
            for (int x = 0; x < scaled.cols; ++x) {
                const float v = scaled.at<cv::Vec3b>(y, x)[c];
                t.values[i++] = unit_range ? (v - 127.0f) / 128.0f : v;
            }
}

// OpenCV's dnn run of the same model: the results the runtime gave before the plan.
std::vector<cv::Mat> openCvResults(const std::vector<char>& bytes, std::vector<Tensor>& inputs,
                                   const std::vector<std::string>& input_names, const std::vector<std::string>& outputs) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::vector<int> sizes(inputs[i].dims.begin(), inputs[i].dims.end());
        net.setInput(cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_32F, inputs[i].values.data()), input_names[i]);
    }
    std::vector<cv::Mat> results;
    net.forward(results, std::vector<cv::String>(outputs.begin(), outputs.end()));
    return results;
}

double cpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Waits (at most 3 s) until the process's other threads spend under 1 ms in 50 ms: a BLAS pool
// that OpenCV loads may spin for a while after the process starts.
void waitForOtherThreadsToSettle() {
    for (int i = 0; i < 60; ++i) {
        const double others = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - others < 1e-3) return;
    }
}

// Threads of this process.
int processThreads() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// The graph of a new model (opset 13).
onnx::GraphProto& startModel(onnx::ModelProto& model) {
    model.set_ir_version(7);
    model.add_opset_import()->set_version(13);
    onnx::GraphProto& graph = *model.mutable_graph();
    graph.set_name("g");
    return graph;
}

// Declares a float value of the given shape.
void value(onnx::ValueInfoProto* v, const std::string& name, const std::vector<int64_t>& dims) {
    v->set_name(name);
    auto* tensor = v->mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims) tensor->mutable_shape()->add_dim()->set_dim_value(d);
}

onnx::NodeProto node(const std::string& op, const std::vector<std::string>& inputs, const std::string& output) {
    onnx::NodeProto n;
    n.set_op_type(op);
    for (const std::string& input : inputs) n.add_input(input);
    n.add_output(output);
    return n;
}

std::vector<char> bytesOf(const onnx::ModelProto& model) {
    const std::string bytes = model.SerializeAsString();
    return {bytes.begin(), bytes.end()};
}

// Channels and padding of the 3x3 Conv of convThen.
struct ConvChannels {
    int64_t in = 3, out = 4, pad = 1;
};

// A model of one Conv (3 -> 4 channels, 3x3, one pixel of padding, unless `channels` says
// otherwise) and then `op` on a 1x3xSxS input; with `addend` dims, `op` takes a constant of those
// dims as its second operand.
std::vector<char> convThen(const std::string& op, int64_t side = 32, const std::vector<int64_t>& addend = {},
                           const ConvChannels& channels = {}) {
    onnx::ModelProto model;
    onnx::GraphProto& graph = startModel(model);
    const int64_t out_side = side + 2 * channels.pad - 2;
    value(graph.add_input(), "x", {1, channels.in, side, side});
    value(graph.add_output(), "y", {1, channels.out, out_side, out_side});
    onnx::TensorProto& w = *graph.add_initializer();
    w.set_name("w");
    w.set_data_type(onnx::TensorProto::FLOAT);
    for (int64_t d : {channels.out, channels.in, int64_t{3}, int64_t{3}}) w.add_dims(d);
    for (int64_t i = 0; i < channels.out * channels.in * 9; ++i)
        w.add_float_data(static_cast<float>((i * 37) % 11 - 5) / 20.0f);
    onnx::NodeProto& conv = *graph.add_node();
    conv.set_op_type("Conv");
    conv.add_input("x");
    conv.add_input("w");
    conv.add_output("c");
    auto* kernel = conv.add_attribute();
    kernel->set_name("kernel_shape");
    kernel->set_type(onnx::AttributeProto::INTS);
    kernel->add_ints(3);
    kernel->add_ints(3);
    auto* pads = conv.add_attribute();
    pads->set_name("pads");
    pads->set_type(onnx::AttributeProto::INTS);
    for (int i = 0; i < 4; ++i) pads->add_ints(channels.pad);
    if (addend.empty()) {
        graph.add_node()->CopyFrom(node(op, {"c"}, "y"));
    } else {
        onnx::TensorProto& k = *graph.add_initializer();
        k.set_name("k");
        k.set_data_type(onnx::TensorProto::FLOAT);
        std::int64_t count = 1;
        for (int64_t d : addend) k.add_dims(d), count *= d;
        for (int64_t i = 0; i < count; ++i) k.add_float_data(0.75f * static_cast<float>(i + 1));
        graph.add_node()->CopyFrom(node(op, {"c", "k"}, "y"));
    }
    graph.mutable_node()->rbegin()->set_name("last");
    return bytesOf(model);
}

// A model of one `op` node over two float inputs "a" and "b" of the given shapes.
std::vector<char> binaryGraph(const std::string& op, const std::vector<int64_t>& a, const std::vector<int64_t>& b,
                              const std::vector<int64_t>& out) {
    onnx::ModelProto model;
    onnx::GraphProto& graph = startModel(model);
    value(graph.add_input(), "a", a);
    value(graph.add_input(), "b", b);
    value(graph.add_output(), "y", out);
    graph.add_node()->CopyFrom(node(op, {"a", "b"}, "y"));
    return bytesOf(model);
}

onnx::TensorProto readProto(const std::string& path) {
    const std::vector<char> bytes = ort_test::readBytes(path);
    onnx::TensorProto t;
    EXPECT_TRUE(t.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) << path;
    return t;
}

std::vector<float> floatsOf(const onnx::TensorProto& t) {
    if (!t.raw_data().empty()) {
        std::vector<float> values(t.raw_data().size() / sizeof(float));
        std::memcpy(values.data(), t.raw_data().data(), values.size() * sizeof(float));
        return values;
    }
    return {t.float_data().begin(), t.float_data().end()};
}

}  // namespace

// ONNX node cases with every input but the first stored in the model (as a network's weights
// are): each runs on the kernels and gives the case's expected outputs.
TEST(OnnxKernelPlan, NodeCasesWithStoredParametersRunOnTheKernels) {
    const char* cases[] = {
        "test_conv_with_strides_and_asymmetric_padding", "test_conv_with_strides_padding", "test_batchnorm_example",
        "test_relu", "test_clip_splitbounds", "test_prelu_broadcast", "test_leakyrelu", "test_sigmoid", "test_exp",
        "test_softmax_axis_0", "test_softmax_large_number", "test_add_bcast", "test_sub_bcast", "test_mul_bcast",
        "test_div_bcast", "test_concat_3d_axis_negative_2", "test_reshape_zero_and_negative_dim",
        "test_transpose_all_permutations_4", "test_flatten_negative_axis2", "test_squeeze_negative_axes",
        "test_unsqueeze_two_axes", "test_maxpool_2d_ceil", "test_maxpool_2d_same_upper", "test_averagepool_2d_pads",
        "test_globalaveragepool", "test_gemm_alpha", "test_gemm_default_single_elem_vector_bias", "test_gemm_transposeB", "test_matmul_2d",
        "test_constant_pad", "test_resize_upsample_scales_linear_align_corners",
        "test_resize_upsample_scales_nearest", "test_slice",
        "test_slice_neg", "test_slice_negative_axes", "test_slice_default_steps", "test_slice_neg_steps",
        "test_slice_start_out_of_bounds", "test_slice_end_out_of_bounds", "test_transpose_default",
        "test_transpose_all_permutations_0", "test_transpose_all_permutations_2",
        "test_gather_negative_indices", "test_gather_2d_indices", "test_reduce_sum_do_not_keepdims_random",
        "test_reduce_mean_negative_axes_keepdims_random", "test_reduce_max_default_axes_keepdims_random"};
    for (const char* name : cases) {
        SCOPED_TRACE(name);
        const std::string dir = std::string(VULTEX_ONNX_NODE_TESTS) + "/" + name;
        const std::vector<char> bytes = ort_test::readBytes(dir + "/model.onnx");
        onnx::ModelProto model;
        ASSERT_TRUE(model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
        onnx::GraphProto& graph = *model.mutable_graph();
        for (int i = 1; i < graph.input_size(); ++i) {
            onnx::TensorProto stored = readProto(dir + "/test_data_set_0/input_" + std::to_string(i) + ".pb");
            stored.set_name(graph.input(i).name());
            *graph.add_initializer() = stored;
        }
        const std::string frozen = model.SerializeAsString();
        const Session session({frozen.begin(), frozen.end()}, 1);
        EXPECT_TRUE(session.onKernels()) << session.log;
        const onnx::TensorProto first = readProto(dir + "/test_data_set_0/input_0.pb");
        std::vector<Tensor> inputs{{{first.dims().begin(), first.dims().end()}, floatsOf(first)}};
        const std::vector<Tensor> outputs = session.run(inputs);
        for (std::size_t o = 0; o < outputs.size(); ++o) {
            const onnx::TensorProto expected = readProto(dir + "/test_data_set_0/output_" + std::to_string(o) + ".pb");
            EXPECT_EQ(outputs[o].dims, std::vector<int64_t>(expected.dims().begin(), expected.dims().end()));
            const std::vector<float> want = floatsOf(expected);
            ASSERT_EQ(outputs[o].values.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i)
                ASSERT_NEAR(outputs[o].values[i], want[i], 1e-5f + 1e-5f * std::fabs(want[i])) << "output " << o << " value " << i;
        }
    }
}

TEST(OnnxKernelPlan, ShippedGraphsRunOnTheKernelsWithOpenCvResults) {
    const std::string models = std::string(VULTEX_SHARED_DIR) + "/models/";
    // The detector's face and masked-face networks at their smallest sizes (the larger ones
    // are the same layers on more pixels; the detector tests run them).
    const char* files[] = {
        "ultraface/version-RFB-320_without_postprocessing.onnx", "ultraface/RFB-640-masked_face-v2.onnx",
        "openvino/age-gender-recognition-retail-0013.onnx", "openvino/head-pose-estimation-adas-0001.onnx",
        "openvino/landmarks-regression-retail-0009.onnx", "openvino/open-closed-eye-0001.onnx",
        "minifasnet/2.7_80x80_MiniFASNetV2.onnx", "minifasnet/4_0_0_80x80_MiniFASNetV1SE.onnx"};
    for (const char* file : files) {
        SCOPED_TRACE(file);
        const std::vector<char> bytes = ort_test::readBytes(models + file);
        const Session session(bytes, 1);
        EXPECT_TRUE(session.onKernels()) << session.log;
        // The face detectors take values in [-1, 1], the others 0 to 255.
        std::vector<Tensor> inputs = randomInputs(bytes, 7);
        ASSERT_EQ(inputs.size(), 1u);
        fillWithPortrait(inputs[0], std::string(file).rfind("ultraface/", 0) == 0);
        const std::vector<Tensor> ours = session.run(inputs);
        const std::vector<cv::Mat> theirs = openCvResults(bytes, inputs, session.names(true), session.names(false));
        ASSERT_EQ(ours.size(), theirs.size());
        for (std::size_t o = 0; o < ours.size(); ++o) {
            ASSERT_EQ(ours[o].values.size(), theirs[o].total());
            const float* expected = theirs[o].ptr<float>();
            float largest = 0.0f;
            for (std::size_t i = 0; i < ours[o].values.size(); ++i) largest = std::max(largest, std::fabs(expected[i]));
            double worst = 0.0;
            for (std::size_t i = 0; i < ours[o].values.size(); ++i) {
                // Relative to the output's largest value: sums taken in another order differ by
                // a few units of the float's last place of their largest terms.
                const double scale = largest;
                worst = std::max(worst, std::fabs(ours[o].values[i] - expected[i]) / scale);
            }
            EXPECT_LE(worst, 1e-5) << "output " << o;
        }
    }
}

// 3x3 convolutions of 16 and 32 channels, unpadded (tiled where the processor has AVX-512) and
// padded, then a Relu: OpenCV's results within 1e-5 of the largest sum, over outputs whose last
// tiles stick out.
TEST(OnnxKernelPlan, ThreeByThreeConvolutionsOfManyChannelsGiveOpenCvResults) {
    for (const int64_t pad : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "padding " << pad);
        // 16 x 9 products of inputs in [-1, 1] and weights of at most 0.25.
        constexpr float kLargestSum = 16 * 9 * 0.25f;
        const std::vector<char> bytes = convThen("Relu", 15, {}, {16, 32, pad});
        const Session session(bytes, 1);
        ASSERT_TRUE(session.onKernels()) << session.log;
        std::vector<Tensor> inputs = randomInputs(bytes, 5, -1.0f, 1.0f);
        const std::vector<Tensor> ours = session.run(inputs);
        const std::vector<cv::Mat> theirs = openCvResults(bytes, inputs, session.names(true), session.names(false));
        ASSERT_EQ(ours.size(), 1u);
        ASSERT_EQ(ours[0].values.size(), theirs[0].total());
        const float* expected = theirs[0].ptr<float>();
        for (std::size_t i = 0; i < ours[0].values.size(); ++i)
            ASSERT_NEAR(ours[0].values[i], expected[i], 1e-5f * kLargestSum) << "value " << i;
    }
}

// A constant added to a convolution's result, one value per channel (folded into the
// convolution's bias) or as many values along another axis (not folded): each element is the
// convolution's value plus its own constant value (k_i = 0.75 (i + 1)).
TEST(OnnxKernelPlan, ConstantsAddedAfterAConvolutionGiveEachElementItsValue) {
    constexpr int64_t kSide = 4;
    const std::vector<char> plain = convThen("Identity", kSide);
    std::vector<Tensor> inputs = randomInputs(plain, 5, -1.0f, 1.0f);
    const std::vector<Tensor> conv = Session(plain, 1).run(inputs);
    ASSERT_EQ(conv.size(), 1u);
    const std::vector<std::vector<int64_t>> addends = {{1, 4, 1, 1}, {4, 1, 1}, {1, 1, 1, 4}, {1, 1, 4, 1}, {4}};
    for (const auto& addend : addends) {
        SCOPED_TRACE(::testing::PrintToString(addend));
        const Session session(convThen("Add", kSide, addend), 1);
        ASSERT_TRUE(session.onKernels()) << session.log;
        const std::vector<Tensor> ours = session.run(inputs);
        ASSERT_EQ(ours.size(), 1u);
        ASSERT_EQ(ours[0].values.size(), conv[0].values.size());
        std::vector<int64_t> d(4 - addend.size(), 1);
        d.insert(d.end(), addend.begin(), addend.end());
        for (int64_t c = 0; c < 4; ++c)
            for (int64_t y = 0; y < kSide; ++y)
                for (int64_t x = 0; x < kSide; ++x) {
                    const std::size_t i = static_cast<std::size_t>((c * kSide + y) * kSide + x);
                    const int64_t k = ((c % d[1]) * d[2] + y % d[2]) * d[3] + x % d[3];
                    EXPECT_NEAR(ours[0].values[i], conv[0].values[i] + 0.75f * static_cast<float>(k + 1), 1e-5f)
                        << c << " " << y << " " << x;
                }
    }
}

// Broadcasts where whole dimensions of one operand repeat (a single value or one value per row
// against whole rows, on either side of an operator whose operands do not commute) give each
// element its own operands.
TEST(OnnxKernelPlan, BroadcastOperandsOnEitherSideGiveEachElementItsOperands) {
    struct Case {
        std::vector<int64_t> a, b, out;
    } cases[] = {
        {{1}, {1, 5, 1}, {1, 5, 1}},          {{1, 5, 1}, {1}, {1, 5, 1}},          {{2, 3, 4}, {2, 1, 1}, {2, 3, 4}},
        {{2, 1, 1}, {2, 3, 4}, {2, 3, 4}},    {{1, 3, 1}, {2, 3, 2}, {2, 3, 2}},    {{2, 1, 3}, {1, 4, 1}, {2, 4, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.a) + " - " + ::testing::PrintToString(c.b));
        const Session session(binaryGraph("Sub", c.a, c.b, c.out), 1);
        ASSERT_TRUE(session.onKernels()) << session.log;
        const auto padded = [](std::vector<int64_t> d) {
            d.insert(d.begin(), 3 - d.size(), 1);
            return d;
        };
        const auto pa = padded(c.a), pb = padded(c.b);
        std::vector<Tensor> inputs{{c.a, {}}, {c.b, {}}};
        for (Tensor& t : inputs) {
            std::size_t count = 1;
            for (int64_t d : t.dims) count *= static_cast<std::size_t>(d);
            for (std::size_t i = 0; i < count; ++i) t.values.push_back(static_cast<float>((i * 7 + t.dims.size() * 5) % 13) - 6.0f + 0.25f * static_cast<float>(&t - inputs.data()));
        }
        const auto at = [](const std::vector<int64_t>& d, const std::vector<float>& v, int64_t i, int64_t j, int64_t k) {
            return v[static_cast<std::size_t>(((i % d[0]) * d[1] + j % d[1]) * d[2] + k % d[2])];
        };
        std::vector<float> expected;
        for (int64_t i = 0; i < c.out[0]; ++i)
            for (int64_t j = 0; j < c.out[1]; ++j)
                for (int64_t k = 0; k < c.out[2]; ++k)
                    expected.push_back(at(pa, inputs[0].values, i, j, k) - at(pb, inputs[1].values, i, j, k));
        const std::vector<Tensor> outputs = session.run(inputs);
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0].dims, c.out);
        EXPECT_EQ(outputs[0].values, expected);
    }
}

// Softmax over rows of a few values (a detector's classes) and of more: each row's values are
// the exps of its differences from its largest value over their sum.
TEST(OnnxKernelPlan, SoftmaxOfShortAndLongRowsMatchesTheDefinition) {
    for (const int64_t length : {2, 3, 4, 7}) {
        SCOPED_TRACE(length);
        const int64_t rows = 37;
        onnx::ModelProto model;
        onnx::GraphProto& graph = startModel(model);
        value(graph.add_input(), "x", {rows, length});
        value(graph.add_output(), "y", {rows, length});
        graph.add_node()->CopyFrom(node("Softmax", {"x"}, "y"));
        const Session session(bytesOf(model), 1);
        ASSERT_TRUE(session.onKernels()) << session.log;
        std::vector<Tensor> inputs{{{rows, length}, {}}};
        for (int64_t i = 0; i < rows * length; ++i) inputs[0].values.push_back(static_cast<float>((i * 37) % 23) * 0.7f - 8.0f);
        const std::vector<Tensor> outputs = session.run(inputs);
        ASSERT_EQ(outputs.size(), 1u);
        ASSERT_EQ(outputs[0].values.size(), inputs[0].values.size());
        for (int64_t r = 0; r < rows; ++r) {
            const float* x = inputs[0].values.data() + r * length;
            const double top = *std::max_element(x, x + length);
            double sum = 0.0;
            for (int64_t k = 0; k < length; ++k) sum += std::exp(double(x[k]) - top);
            for (int64_t k = 0; k < length; ++k) {
                const double expected = std::exp(double(x[k]) - top) / sum;
                EXPECT_NEAR(outputs[0].values[static_cast<std::size_t>(r * length + k)], expected, 1e-6 * expected)
                    << "row " << r << " value " << k;
            }
        }
    }
}

// Runs read the caller's input where it lies (or a copy, at an address not aligned for floats)
// and take their arena from one pool: sessions run one after another, larger and smaller,
// give what each gives alone.
TEST(OnnxKernelPlan, RunsOfSeveralSessionsAndInputsAtAnyAddressGiveTheSameResults) {
    const std::vector<char> small_model = convThen("Relu", 16), large_model = convThen("Relu", 80);
    std::vector<Tensor> small_inputs = randomInputs(small_model, 4), large_inputs = randomInputs(large_model, 5);
    std::vector<Tensor> small_alone, large_alone;
    {
        const Session small(small_model, 1);
        small_alone = small.run(small_inputs);
    }
    {
        const Session large(large_model, 1);
        large_alone = large.run(large_inputs);
    }
    ASSERT_EQ(small_alone[0].values.size(), 4u * 16 * 16);
    ASSERT_EQ(large_alone[0].values.size(), 4u * 80 * 80);
    const Session small(small_model, 1), large(large_model, 1);
    for (int round = 0; round < 2; ++round)
        for (const std::size_t offset : {0, 1, 2, 4}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", offset " + std::to_string(offset));
            EXPECT_EQ(small.run(small_inputs, offset)[0].values, small_alone[0].values);
            EXPECT_EQ(large.run(large_inputs, offset)[0].values, large_alone[0].values);
        }
}

// ArgMax then Cast on the kernels: along an axis of the input itself and along the channels of
// a convolution's result (stored channels-last between the window operators).
TEST(OnnxKernelPlan, ArgMaxAndCastRunOnTheKernels) {
    struct Case {
        const char* name;
        std::vector<int64_t> in;
        int64_t axis, keepdims;
        bool after_conv;
        std::vector<int64_t> out;
    };
    const std::vector<Case> cases = {
        {"classes of the rows", {1, 3, 85, 20}, 2, 1, false, {1, 3, 1, 20}},
        {"last axis, dropped", {2, 5, 7}, -1, 0, false, {2, 5}},
        {"channels of a convolution", {1, 3, 12, 12}, 1, 0, true, {1, 12, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> bytes = c.after_conv ? convThen("Relu", c.in[2]) : std::vector<char>();
        onnx::ModelProto model;
        if (c.after_conv) {
            ASSERT_TRUE(model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
            model.mutable_graph()->mutable_node()->RemoveLast();
            model.mutable_graph()->mutable_output()->Clear();
        } else {
            value(startModel(model).add_input(), "x", c.in);
        }
        onnx::GraphProto& graph = *model.mutable_graph();
        onnx::NodeProto& arg = *graph.add_node();
        arg.CopyFrom(node("ArgMax", {c.after_conv ? "c" : "x"}, "index"));
        for (const auto& [name, v] : {std::pair("axis", c.axis), std::pair("keepdims", c.keepdims)}) {
            auto* a = arg.add_attribute();
            a->set_name(name);
            a->set_type(onnx::AttributeProto::INT);
            a->set_i(v);
        }
        onnx::NodeProto& cast = *graph.add_node();
        cast.CopyFrom(node("Cast", {"index"}, "y"));
        auto* to = cast.add_attribute();
        to->set_name("to");
        to->set_type(onnx::AttributeProto::INT);
        to->set_i(onnx::TensorProto::FLOAT);
        value(graph.add_output(), "y", c.out);
        bytes = bytesOf(model);
        const Session session(bytes, 1);
        EXPECT_TRUE(session.onKernels()) << session.log;
        std::vector<Tensor> inputs = randomInputs(bytes, 9);
        for (float& v : inputs[0].values) v = std::round(v / 32.0f);  // few levels: ties
        const std::vector<Tensor> ours = session.run(inputs);
        ASSERT_EQ(ours[0].dims, c.out);
        // The reference: the first largest along the axis of the value ArgMax reads.
        std::vector<float> read = inputs[0].values;
        std::vector<int64_t> dims = c.in;
        if (c.after_conv) {
            dims = {1, 4, c.in[2], c.in[3]};
            const Session conv(convThen("Identity", c.in[2]), 1);
            read = conv.run(inputs)[0].values;
        }
        const std::size_t axis = static_cast<std::size_t>(c.axis < 0 ? c.axis + int64_t(dims.size()) : c.axis);
        std::size_t outer = 1, inner = 1;
        for (std::size_t d = 0; d < dims.size(); ++d) {
            if (d < axis) outer *= std::size_t(dims[d]);
            if (d > axis) inner *= std::size_t(dims[d]);
        }
        const std::size_t length = std::size_t(dims[axis]);
        ASSERT_EQ(ours[0].values.size(), outer * inner);
        for (std::size_t o = 0; o < outer; ++o)
            for (std::size_t i = 0; i < inner; ++i) {
                std::size_t best = 0;
                for (std::size_t k = 1; k < length; ++k)
                    if (read[(o * length + k) * inner + i] > read[(o * length + best) * inner + i]) best = k;
                ASSERT_EQ(ours[0].values[o * inner + i], float(best)) << o << " " << i;
            }
    }
}

TEST(OnnxKernelPlan, AGraphWithAnotherOperatorRunsWholeOnOpenCvAndNamesIt) {
    const Session session(convThen("Tanh"), 1);
    EXPECT_FALSE(session.onKernels());
    EXPECT_NE(session.log.find("OpenCV's dnn: operator Tanh ('last')"), std::string::npos) << session.log;
    std::vector<Tensor> inputs = randomInputs(convThen("Tanh"), 3);
    for (float& v : inputs[0].values) v = v / 255.0f - 0.5f;
    const std::vector<Tensor> ours = session.run(inputs);
    const Session relu(convThen("Relu"), 1);
    EXPECT_TRUE(relu.onKernels()) << relu.log;
    const std::vector<Tensor> convolved = relu.run(inputs);
    ASSERT_EQ(ours[0].values.size(), 4u * 32 * 32);
    // tanh of the convolution: where the convolution is positive, relu passes it unchanged.
    for (std::size_t i = 0; i < ours[0].values.size(); ++i)
        if (convolved[0].values[i] > 0.0f) {
            ASSERT_NEAR(ours[0].values[i], std::tanh(convolved[0].values[i]), 1e-5f) << i;
        }
}

TEST(OnnxKernelPlanThreaded, TheIntraOpCountIsTheThreadsOfARun) {
    std::thread([] {}).join();  // a sanitizer's runtime starts its own thread with the first one
    const int before = processThreads();
    {
        // On OpenCV's dnn the run's work is the calling thread's: the process spends no more.
        const std::vector<char> model = convThen("Tanh", 512);
        const Session session(model, 1);
        std::vector<Tensor> inputs = randomInputs(model, 5);
        waitForOtherThreadsToSettle();
        const double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), caller = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < 5; ++i) session.run(inputs);
        const double spent = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process, own = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - caller;
        EXPECT_LE(spent, own * 1.1 + 0.005) << "OpenCV with one thread";
    }
    // More threads than the machine's cores are bounded there.
    for (const int asked : {1, 3}) {
        const int threads = std::min(asked, test_support::machineCores());
        const std::vector<char> model = convThen("Relu", 64);
        const Session session(model, asked);
        EXPECT_NE(session.log.find("with " + std::to_string(threads) + " threads"), std::string::npos) << session.log;
        std::vector<Tensor> inputs = randomInputs(model, 5);
        session.run(inputs);
        EXPECT_EQ(processThreads(), before + threads - 1) << threads << " threads on the kernels";
    }
}
