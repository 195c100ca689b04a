// The runtime library through its table: versions, options, malformed models, a real model.
#include "onnx_runtime/runtime_library.h"

#include <dlfcn.h>
#include <onnx/onnx_pb.h>

#include <functional>
#include <thread>
#include <tuple>
#include <vector>

using ort_test::currentRuntime;
using ort_test::RuntimeLibrary;

namespace {

// The tests below rely on this model's shape: one input named "input" of {1, 3, 240, 320}, and the
// outputs "scores" ({1, 4420, 2}) and "boxes". Another model here means changing those names and
// numbers too.
const std::string kUltraface = std::string(VULTEX_SHARED_DIR) + "/models/ultraface/version-RFB-320_without_postprocessing.onnx";

// An environment and session options released at the end of a test.
struct SessionParts {
    SessionParts() {
        currentRuntime().check(api.CreateEnv(2, "test", &env));
        currentRuntime().check(api.CreateSessionOptions(&options));
    }
    // Releases in reverse order of creation. In a derived struct this runs after the derived
    // destructor, so a session made from these parts goes before its options and environment.
    ~SessionParts() {
        api.ReleaseSessionOptions(options);
        api.ReleaseEnv(env);
    }
    // On success the caller owns the session and must release it before this object is destroyed.
    // An empty model is passed on with size 0, so the library itself has to refuse it.
    std::pair<OrtErrorCode, std::string> create(const std::vector<char>& model, OrtSession** session) {
        return currentRuntime().outcome(api.CreateSessionFromArray(env, model.data(), model.size(), options, session));
    }
    // Bound by its default initializer before the constructor body runs, which already calls
    // through it.
    const OrtApi& api = *currentRuntime().api;
    OrtEnv* env = nullptr;
    OrtSessionOptions* options = nullptr;
};

}  // namespace

// Loads both builds side by side and probes the edge of each: the version it was built for gives a
// table, the next one gives null.
TEST(OnnxRuntimeLibrary, ServesTableVersionsUpToItsBuild) {
    RuntimeLibrary current(ORT_RUNTIME_LIBRARY);
    RuntimeLibrary legacy(ORT_RUNTIME_LEGACY_LIBRARY);
    EXPECT_NE(current.base->GetApi(ORT_API_VERSION_CURRENT), nullptr);
    EXPECT_EQ(current.base->GetApi(ORT_API_VERSION_CURRENT + 1), nullptr);
    EXPECT_NE(legacy.base->GetApi(ORT_API_VERSION_LEGACY), nullptr);
    EXPECT_EQ(legacy.base->GetApi(ORT_API_VERSION_LEGACY + 1), nullptr);
    EXPECT_EQ(current.base->GetApi(0), nullptr);
    // No CUDA provider is exported: callers that look it up by name must see it missing.
    EXPECT_EQ(dlsym(current.handle, "OrtSessionOptionsAppendExecutionProvider_CUDA"), nullptr);
    // A lookup through a handle also searches the libraries loaded as its dependencies, so null
    // means that none of those exports the symbol either.
    EXPECT_EQ(dlsym(legacy.handle, "OrtSessionOptionsAppendExecutionProvider_CUDA"), nullptr);
}

TEST(OnnxRuntimeLibrary, OptionsRefuseBadValuesAndCuda) {
    SessionParts parts;
    const OrtApi& api = parts.api;
    auto outcome = [](OrtStatus* status) { return currentRuntime().outcome(status).first; };
    EXPECT_EQ(outcome(api.SetIntraOpNumThreads(parts.options, -1)), ORT_INVALID_ARGUMENT);
    // The largest 32-bit int is accepted when it is set. This test creates no session from the
    // options, so the count is stored but no threads are started for it.
    EXPECT_EQ(outcome(api.SetIntraOpNumThreads(parts.options, 2147483647)), ORT_OK);
    // The cast makes a value that is not an enumerator. A C caller can pass any integer, so the
    // library has to check the range itself.
    EXPECT_EQ(outcome(api.SetSessionExecutionMode(parts.options, static_cast<OrtExecutionMode>(7))),
              ORT_INVALID_ARGUMENT);
    EXPECT_EQ(outcome(api.SetSessionGraphOptimizationLevel(parts.options, ORT_OPTIMIZATION_ALL)), ORT_OK);
    EXPECT_EQ(outcome(api.SetSessionGraphOptimizationLevel(parts.options, static_cast<OrtOptimizationLevel>(5))),
              ORT_INVALID_ARGUMENT);
    EXPECT_EQ(outcome(api.SetIntraOpNumThreads(nullptr, 1)), ORT_INVALID_ARGUMENT);

    // Value-initialized, so every field is zero and none is read uninitialized.
    OrtCudaProviderOptions cuda{};
    // Unlike the exported symbol, which is missing, the table entry exists and can be called. It
    // reports the missing provider through its status, and the message must say so.
    auto [code, message] = currentRuntime().outcome(api.SessionOptionsAppendExecutionProvider_CUDA(parts.options, &cuda));
    EXPECT_EQ(code, ORT_PROVIDER_UNAVAILABLE);
    EXPECT_NE(message.find("CUDA is not available"), std::string::npos) << message;
}

TEST(OnnxRuntimeLibrary, MalformedModelsAreRefusedWithAStatus) {
    SessionParts parts;
    const std::vector<char> real = ort_test::readBytes(kUltraface);
    std::vector<char> flipped = real;
    // Inverts whole bytes at 100, 1097, 2094 and so on, which spreads the damage over the file
    // while its size stays the same. Inversion changes each byte it touches: 0x0A becomes 0xF5.
    for (std::size_t i = 100; i < flipped.size(); i += 997) flipped[i] = static_cast<char>(~flipped[i]);
    const std::vector<std::pair<const char*, std::vector<char>>> cases = {
        {"empty", {}},
        {"text", {'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'e', 'l'}},
        {"truncated", std::vector<char>(real.begin(), real.begin() + real.size() / 2)},
        {"bytes flipped", flipped},
    };
    for (const auto& [name, bytes] : cases) {
        // A fresh null for each model, so the null check below shows that the refused creation
        // handed nothing back.
        OrtSession* session = nullptr;
        auto [code, message] = parts.create(bytes, &session);
        EXPECT_NE(code, ORT_OK) << name;
        EXPECT_FALSE(message.empty()) << name;
        EXPECT_EQ(session, nullptr) << name;
        parts.api.ReleaseSession(session);
    }
}

namespace {

// Y = X + W over two floats, W stored as the initializer or as a Constant node; `store` fills W.
std::vector<char> addModel(bool as_constant, const std::function<void(onnx::TensorProto&)>& store) {
    onnx::ModelProto model;
    // From IR version 4 on, an initializer need not be listed among the graph inputs. That is why
    // W can be stored here without being declared as an input.
    model.set_ir_version(7);
    model.add_opset_import()->set_version(13);
    auto* graph = model.mutable_graph();
    graph->set_name("add");
    // X and Y get the same declaration, a float vector of two elements. The pointers refer to
    // entries inside the graph, so the loop fills the model directly.
    for (auto [value, name] : {std::pair{graph->add_input(), "X"}, std::pair{graph->add_output(), "Y"}}) {
        value->set_name(name);
        auto* tensor = value->mutable_type()->mutable_tensor_type();
        tensor->set_elem_type(onnx::TensorProto::FLOAT);
        tensor->mutable_shape()->add_dim()->set_dim_value(2);
    }
    // In both branches this points into the model, so what `store` writes is serialized with it.
    // In the Constant form the node's output carries the name W and the tensor itself stays
    // unnamed.
    onnx::TensorProto* weights = nullptr;
    if (as_constant) {
        auto* constant = graph->add_node();
        constant->set_op_type("Constant");
        constant->add_output("W");
        auto* value = constant->add_attribute();
        value->set_name("value");
        value->set_type(onnx::AttributeProto::TENSOR);
        weights = value->mutable_t();
    } else {
        weights = graph->add_initializer();
        weights->set_name("W");
    }
    // Type and shape are fixed before `store` runs: two floats, 8 bytes. `store` adds only the
    // data, which is how a case makes the data disagree with the shape.
    weights->set_data_type(onnx::TensorProto::FLOAT);
    weights->add_dims(2);
    store(*weights);
    // Added after the Constant node because ONNX wants nodes in topological order, with W produced
    // before it is read.
    auto* add = graph->add_node();
    add->set_op_type("Add");
    add->add_input("X");
    add->add_input("W");
    add->add_output("Y");
    // Protobuf does not compare a tensor's data with its dims, so the inconsistent models
    // serialize without complaint and reach the runtime intact.
    const std::string bytes = model.SerializeAsString();
    return {bytes.begin(), bytes.end()};
}

}  // namespace

// The executor copies as many elements as the shape declares: shorter data must be refused.
TEST(OnnxRuntimeLibrary, StoredTensorsMustHoldTheirShape) {
    SessionParts parts;
    // W declares 8 bytes. The cases hold 4 bytes, 7 bytes (one float and three bytes over), one
    // value, nothing, and three values, so too much data is refused just like too little.
    const std::vector<std::pair<const char*, std::function<void(onnx::TensorProto&)>>> cases = {
        {"raw data of one float", [](onnx::TensorProto& t) { t.set_raw_data(std::string(4, '\0')); }},
        {"raw data of a partial float", [](onnx::TensorProto& t) { t.set_raw_data(std::string(7, '\0')); }},
        {"one float value", [](onnx::TensorProto& t) { t.add_float_data(1.0f); }},
        {"no data", [](onnx::TensorProto&) {}},
        {"three float values", [](onnx::TensorProto& t) { for (int i = 0; i < 3; ++i) t.add_float_data(1.0f); }},
    };
    for (bool as_constant : {false, true}) {
        OrtSession* session = nullptr;
        // The control: 8 zero bytes fit the shape and must load. It shows that the rest of the
        // graph is acceptable, so the refusals below come from the stored data alone.
        auto fits = parts.create(addModel(as_constant, [](onnx::TensorProto& t) { t.set_raw_data(std::string(8, '\0')); }),
                                 &session);
        EXPECT_EQ(fits.first, ORT_OK) << fits.second;
        parts.api.ReleaseSession(session);
        for (const auto& [name, store] : cases) {
            // The variable still holds the address of the session released before. Without this
            // reset, the null check could see that old pointer after a refused creation.
            session = nullptr;
            auto [code, message] = parts.create(addModel(as_constant, store), &session);
            EXPECT_EQ(code, ORT_INVALID_MODEL) << name << (as_constant ? " (constant)" : "") << ": " << message;
            EXPECT_EQ(session, nullptr);
            parts.api.ReleaseSession(session);
        }
    }
}

namespace {

// A model's name, bytes and the status its session creation must give.
using CreationCase = std::tuple<const char*, std::vector<char>, OrtErrorCode>;

// All the cases share one environment and one set of options. A wrong status is reported with the
// model's name and the remaining cases still run; any session that was created is released before
// the next case.
void expectCreation(const std::vector<CreationCase>& cases) {
    SessionParts parts;
    for (const auto& [name, model, expected] : cases) {
        OrtSession* session = nullptr;
        auto [code, message] = parts.create(model, &session);
        EXPECT_EQ(code, expected) << name << ": " << message;
        parts.api.ReleaseSession(session);
    }
}

}  // namespace

// Constants in forms OpenCV's importer cannot read (it crashes on them) are refused up front.
TEST(OnnxRuntimeLibrary, ConstantsWithoutAValueTensorAreRefused) {
    const std::vector<char> bytes =
        ort_test::readBytes(std::string(VULTEX_ONNX_NODE_TESTS) + "/test_celu_expanded/model.onnx");
    onnx::ModelProto celu;
    ASSERT_TRUE(celu.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    // The lambda below rewrites node 0, so the cases mean something only if that node is the
    // Constant.
    ASSERT_EQ(celu.graph().node(0).op_type(), "Constant");
    const auto withConstantAttribute = [&](const char* name, bool scalar) {
        // Each case edits its own copy, so no case sees the attributes of another.
        onnx::ModelProto model = celu;
        auto* constant = model.mutable_graph()->mutable_node(0);
        // Drops the original value, leaving the node with the one attribute added below, or with
        // none when `name` is null.
        constant->clear_attribute();
        if (name) {
            auto* value = constant->add_attribute();
            value->set_name(name);
            value->set_type(scalar ? onnx::AttributeProto::FLOAT : onnx::AttributeProto::TENSOR);
            // The tensor form gets no dims, which makes it a scalar holding the single value 2.0.
            // The attribute's type, set above, has to match the field filled here.
            if (scalar) value->set_f(2.0f);
            else { value->mutable_t()->set_data_type(onnx::TensorProto::FLOAT); value->mutable_t()->add_float_data(2.0f); }
        }
        const std::string text = model.SerializeAsString();
        return std::vector<char>(text.begin(), text.end());
    };
    // The two refusals differ on purpose. A Constant without an attribute breaks the ONNX rules
    // and is an invalid model; value_float is a valid ONNX form that this runtime does not take,
    // so it is reported as not supported.
    const std::vector<CreationCase> cases = {
        {"value tensor", withConstantAttribute("value", false), ORT_OK},
        {"no attribute", withConstantAttribute(nullptr, false), ORT_INVALID_MODEL},
        {"value_float", withConstantAttribute("value_float", true), ORT_NOT_SUPPORTED},
    };
    expectCreation(cases);
}

namespace {

// One `op` node over float graph inputs of the given shapes (empty: a scalar; -1: a dimension
// without a value), then the stored tensors, giving output Y, declared with the first input's rank
// and no fixed dimension.
std::vector<char> nodeModel(const char* op, const std::vector<std::pair<const char*, std::vector<int64_t>>>& inputs,
                            const std::function<void(onnx::NodeProto&)>& attributes,
                            const std::vector<onnx::TensorProto>& stored = {}) {
    onnx::ModelProto model;
    model.set_ir_version(7);
    model.add_opset_import()->set_version(13);
    auto* graph = model.mutable_graph();
    graph->set_name("node");
    auto* node = graph->add_node();
    node->set_op_type(op);
    node->add_output("Y");
    attributes(*node);
    // The order of `inputs` is the operand order of the node, and the stored tensors follow. A
    // stored tensor can therefore only be a later operand, such as Gather's indices after X.
    for (const auto& [name, dims] : inputs) {
        node->add_input(name);
        auto* value = graph->add_input();
        value->set_name(name);
        auto* tensor = value->mutable_type()->mutable_tensor_type();
        tensor->set_elem_type(onnx::TensorProto::FLOAT);
        // Called even when `dims` is empty: the shape is then present with rank 0, a scalar.
        // Without the call the shape would be absent, which in ONNX means an unknown rank.
        auto* shape = tensor->mutable_shape();
        for (int64_t d : dims) {
            auto* dim = shape->add_dim();
            // For -1 the dimension has been added but gets no value, so it still counts towards
            // the rank: {1, -1, 2, 2} stays rank 4.
            if (d >= 0) dim->set_dim_value(d);
        }
    }
    for (const auto& tensor : stored) {
        node->add_input(tensor.name());
        *graph->add_initializer() = tensor;
    }
    auto* output = graph->add_output();
    output->set_name("Y");
    auto* output_tensor = output->mutable_type()->mutable_tensor_type();
    output_tensor->set_elem_type(onnx::TensorProto::FLOAT);
    // Needs at least one entry in `inputs`, since front() of an empty vector is undefined. The
    // extents stay open because an operator may change them: a 2x2 MaxPool with stride 1 turns 4x4
    // into 3x3.
    for (std::size_t i = 0; i < inputs.front().second.size(); ++i) output_tensor->mutable_shape()->add_dim();
    const std::string bytes = model.SerializeAsString();
    return {bytes.begin(), bytes.end()};
}

// A stored tensor of `count` zeros of the given type.
onnx::TensorProto zeros(const char* name, onnx::TensorProto::DataType type, int64_t count) {
    onnx::TensorProto tensor;
    tensor.set_name(name);
    tensor.set_data_type(type);
    tensor.add_dims(count);
    // Elements are 8 bytes for INT64 and 4 for anything else, so other types must be 4 bytes wide,
    // as FLOAT is. Three floats give 12 bytes and one index gives 8, always matching the dims.
    tensor.set_raw_data(std::string(count * (type == onnx::TensorProto::INT64 ? 8 : 4), '\0'));
    return tensor;
}

std::function<void(onnx::NodeProto&)> intAttribute(const char* name, int64_t value) {
    // Captures the name as a pointer, not as a copy of the text, so it must outlive the returned
    // function. String literals do.
    return [name, value](onnx::NodeProto& node) {
        auto* attribute = node.add_attribute();
        attribute->set_name(name);
        attribute->set_type(onnx::AttributeProto::INT);
        attribute->set_i(value);
    };
}

// kernel_shape and, when given, strides.
std::function<void(onnx::NodeProto&)> kernel(std::vector<int64_t> extents, std::vector<int64_t> strides = {}) {
    // The vectors are captured by value because the parameters are gone by the time the returned
    // function is called.
    return [extents, strides](onnx::NodeProto& node) {
        for (const auto& [name, values] : {std::pair{"kernel_shape", &extents}, std::pair{"strides", &strides}}) {
            // An empty list leaves the attribute out altogether, so ONNX's default applies: a
            // stride of 1 along each axis.
            if (values->empty()) continue;
            auto* attribute = node.add_attribute();
            attribute->set_name(name);
            attribute->set_type(onnx::AttributeProto::INTS);
            for (int64_t v : *values) attribute->add_ints(v);
        }
    };
}

}  // namespace

// Valid graphs in forms that crash OpenCV's importer are refused before import.
TEST(OnnxRuntimeLibrary, GraphFormsThatCrashTheImporterAreRefused) {
    const std::vector<int64_t> image = {1, 1, 4, 4};
    // Each accepted case is the control for its neighbours. The wrapping area is 65536 x 65536 =
    // 2^32, which is 0 in 32 bits. X of {3, 4} has rank 2, so Gather may use axis 1 but not 5.
    // Batch normalization needs one value per channel: three values fit {1, 3, 2, 2}, one bias
    // value does not, and with the channel count open the match cannot be checked at load.
    const std::vector<CreationCase> cases = {
        {"max pool 2x2", nodeModel("MaxPool", {{"X", image}}, kernel({2, 2})), ORT_OK},
        {"max pool with a wrapping area", nodeModel("MaxPool", {{"X", image}}, kernel({65536, 65536})), ORT_NOT_SUPPORTED},
        {"max pool with one extent", nodeModel("MaxPool", {{"X", image}}, kernel({65536})), ORT_INVALID_MODEL},
        {"max pool with a zero extent", nodeModel("MaxPool", {{"X", image}}, kernel({0, 2})), ORT_NOT_SUPPORTED},
        {"max of equal shapes", nodeModel("Max", {{"X", {3, 4}}, {"S", {3, 4}}}, [](onnx::NodeProto&) {}), ORT_OK},
        {"max with a scalar input", nodeModel("Max", {{"X", {3, 4}}, {"S", {}}}, [](onnx::NodeProto&) {}),
         ORT_NOT_SUPPORTED},
        {"cumulative sum with a fed axis", nodeModel("CumSum", {{"X", {3, 232}}, {"A", {1}}}, [](onnx::NodeProto&) {}),
         ORT_NOT_SUPPORTED},
        {"conv with one-dimensional weights", nodeModel("Conv", {{"X", {1, 1, 5, 5}}, {"W", {1}}}, kernel({3, 3})),
         ORT_NOT_SUPPORTED},
        {"conv with empty weights", nodeModel("Conv", {{"X", image}, {"W", {1, 0, 2, 2}}}, kernel({2, 2})),
         ORT_NOT_SUPPORTED},
        {"conv with weights fed without a channel count",
         nodeModel("Conv", {{"X", image}, {"W", {1, -1, 2, 2}}}, kernel({2, 2})), ORT_NOT_SUPPORTED},
        {"transposed conv with weights of a higher rank",
         nodeModel("ConvTranspose", {{"X", {4, 5}}, {"W", {1, 2, 11, 3, 3}}}, [](onnx::NodeProto&) {}), ORT_INVALID_MODEL},
        {"max pool with a zero stride", nodeModel("MaxPool", {{"X", image}}, kernel({2, 2}, {1, 0})), ORT_INVALID_MODEL},
        {"unpooling with indices of rank 1", nodeModel("MaxUnpool", {{"X", image}, {"I", {4}}}, kernel({2, 2})),
         ORT_INVALID_MODEL},
        {"gather on axis 1", nodeModel("Gather", {{"X", {3, 4}}}, intAttribute("axis", 1),
                                       {zeros("I", onnx::TensorProto::INT64, 1)}), ORT_OK},
        {"gather on an axis beyond the rank", nodeModel("Gather", {{"X", {3, 4}}}, intAttribute("axis", 5),
                                                        {zeros("I", onnx::TensorProto::INT64, 1)}), ORT_INVALID_MODEL},
        {"batch normalization, one value per channel",
         nodeModel("BatchNormalization", {{"X", {1, 3, 2, 2}}}, [](onnx::NodeProto&) {},
                   {zeros("scale", onnx::TensorProto::FLOAT, 3), zeros("B", onnx::TensorProto::FLOAT, 3),
                    zeros("mean", onnx::TensorProto::FLOAT, 3), zeros("var", onnx::TensorProto::FLOAT, 3)}),
         ORT_OK},
        {"batch normalization, one bias value for three channels",
         nodeModel("BatchNormalization", {{"X", {1, 3, 2, 2}}}, [](onnx::NodeProto&) {},
                   {zeros("scale", onnx::TensorProto::FLOAT, 3), zeros("B", onnx::TensorProto::FLOAT, 1),
                    zeros("mean", onnx::TensorProto::FLOAT, 3), zeros("var", onnx::TensorProto::FLOAT, 3)}),
         ORT_INVALID_MODEL},
        {"batch normalization over a channel count not fixed at load",
         nodeModel("BatchNormalization", {{"X", {1, -1, 2, 2}}}, [](onnx::NodeProto&) {},
                   {zeros("scale", onnx::TensorProto::FLOAT, 3), zeros("B", onnx::TensorProto::FLOAT, 3),
                    zeros("mean", onnx::TensorProto::FLOAT, 3), zeros("var", onnx::TensorProto::FLOAT, 3)}),
         ORT_NOT_SUPPORTED},
    };
    expectCreation(cases);
}

namespace {

// An ultraface session with its names; runs one input of the given shape.
struct UltrafaceSession : SessionParts {
    UltrafaceSession() {
        auto [code, message] = create(ort_test::readBytes(kUltraface), &session);
        // The destructor of this struct does not run when its constructor throws, but the base is
        // already complete, so the options and the environment are still released.
        if (code != ORT_OK) throw std::runtime_error(message);
        currentRuntime().check(api.CreateCpuMemoryInfo(ORT_ALLOCATOR_ARENA, ORT_MEMORY_DEFAULT, &memory));
    }
    ~UltrafaceSession() {
        api.ReleaseMemoryInfo(memory);
        api.ReleaseSession(session);
    }
    // Runs the model; returns the status and the scores.
    std::pair<OrtErrorCode, std::vector<float>> run(std::vector<float>& input, std::vector<int64_t> shape,
                                                    const OrtRunOptions* options = nullptr) {
        OrtValue* value = nullptr;
        // The value refers to the caller's floats instead of copying them, so `input` must stay
        // alive and unchanged until Run returns. The length is in bytes: 230400 floats are 921600
        // bytes.
        currentRuntime().check(api.CreateTensorWithDataAsOrtValue(memory, input.data(), input.size() * 4,
                                                                  shape.data(), shape.size(), ORT_ELEMENT_FLOAT, &value));
        const char* in_name = "input";
        const char* out_names[] = {"scores", "boxes"};
        // Null entries ask the runtime to allocate the outputs, which then have to be released
        // here. Their order follows `out_names`, so the scores are at index 0.
        OrtValue* outputs[2] = {nullptr, nullptr};
        auto [code, message] = currentRuntime().outcome(api.Run(session, options, &in_name, &value, 1, out_names, 2, outputs));
        api.ReleaseValue(value);
        std::vector<float> scores;
        if (code == ORT_OK) {
            float* data = nullptr;
            currentRuntime().check(api.GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&data)));
            // Copies 4420 x 2 = 8840 floats, because the buffer belongs to the output value
            // released below. After a failed run the vector stays empty, which callers can use to
            // tell the two apart.
            scores.assign(data, data + 4420 * 2);
        }
        for (OrtValue* output : outputs) api.ReleaseValue(output);
        return {code, scores};
    }
    OrtSession* session = nullptr;
    OrtMemoryInfo* memory = nullptr;
};

// Takes over `type` and releases it, so callers must not use it afterwards. `info` is only a view
// into it: everything is read before the release, and the view is not released separately.
std::vector<int64_t> dimsOf(const OrtApi& api, OrtTypeInfo* type, OrtElementType* element) {
    const OrtTensorTypeAndShapeInfo* info = nullptr;
    currentRuntime().check(api.CastTypeInfoToTensorInfo(type, &info));
    size_t rank = 0;
    currentRuntime().check(api.GetTensorElementType(info, element));
    currentRuntime().check(api.GetDimensionsCount(info, &rank));
    std::vector<int64_t> dims(rank);
    currentRuntime().check(api.GetDimensions(info, dims.data(), rank));
    api.ReleaseTypeInfo(type);
    return dims;
}

}  // namespace

TEST(OnnxRuntimeLibrary, DescribesAndRunsARealModel) {
    UltrafaceSession model;
    const OrtApi& api = model.api;
    size_t inputs = 0, outputs = 0;
    currentRuntime().check(api.SessionGetInputCount(model.session, &inputs));
    currentRuntime().check(api.SessionGetOutputCount(model.session, &outputs));
    EXPECT_EQ(inputs, 1u);
    EXPECT_EQ(outputs, 2u);
    OrtAllocator* allocator = nullptr;
    currentRuntime().check(api.GetAllocatorWithDefaultOptions(&allocator));
    char* name = nullptr;
    currentRuntime().check(api.SessionGetOutputName(model.session, 1, allocator, &name));
    EXPECT_STREQ(name, "boxes");
    // The name was allocated through this allocator and has to go back to the same one.
    currentRuntime().check(api.AllocatorFree(allocator, name));
    // Index 1 is one past the model's only input.
    EXPECT_EQ(currentRuntime().outcome(api.SessionGetInputName(model.session, 1, allocator, &name)).first,
              ORT_INVALID_ARGUMENT);

    OrtTypeInfo* type = nullptr;
    OrtElementType element = ORT_ELEMENT_UNDEFINED;
    currentRuntime().check(api.SessionGetInputTypeInfo(model.session, 0, &type));
    EXPECT_EQ(dimsOf(api, type, &element), (std::vector<int64_t>{1, 3, 240, 320}));
    EXPECT_EQ(element, ORT_ELEMENT_FLOAT);
    currentRuntime().check(api.SessionGetOutputTypeInfo(model.session, 0, &type));
    EXPECT_EQ(dimsOf(api, type, &element), (std::vector<int64_t>{1, 4420, 2}));

    std::vector<float> input(3 * 240 * 320, 0.0f);
    auto [code, scores] = model.run(input, {1, 3, 240, 320});
    ASSERT_EQ(code, ORT_OK);
    // The scores come in pairs, one per class, and each pair is a probability distribution.
    // Checking the sums tests real output without storing expected values.
    for (std::size_t i = 0; i < scores.size(); i += 2) ASSERT_NEAR(scores[i] + scores[i + 1], 1.0f, 1e-4f) << i;
}

TEST(OnnxRuntimeLibrary, RunRefusesValuesThatDoNotFitTheModel) {
    UltrafaceSession model;
    std::vector<float> input(3 * 240 * 320, 0.0f);
    // Swapping height and width keeps the element count, so creating the value succeeds and it is
    // Run that has to compare the shapes. The next line does the same with the batch dimension
    // missing.
    EXPECT_EQ(model.run(input, {1, 3, 320, 240}).first, ORT_INVALID_ARGUMENT);
    EXPECT_EQ(model.run(input, {3, 240, 320}).first, ORT_INVALID_ARGUMENT);

    const OrtApi& api = model.api;
    OrtValue* value = nullptr;
    const int64_t shape[] = {1, 3, 240, 320};
    // Passes the number of floats where a byte length is due: 230400 bytes for a shape that needs
    // 921600.
    EXPECT_EQ(currentRuntime().outcome(api.CreateTensorWithDataAsOrtValue(model.memory, input.data(), input.size(),
                                                                          shape, 4, ORT_ELEMENT_FLOAT, &value)).first,
              ORT_INVALID_ARGUMENT) << "byte length shorter than the shape";
    // The product is 2^90 elements, which wraps to 0 in 64 bits. An unchecked multiplication would
    // find that size small enough for the buffer.
    const int64_t huge[] = {1 << 30, 1 << 30, 1 << 30};
    EXPECT_EQ(currentRuntime().outcome(api.CreateTensorWithDataAsOrtValue(model.memory, input.data(), input.size() * 4,
                                                                          huge, 3, ORT_ELEMENT_FLOAT, &value)).first,
              ORT_INVALID_ARGUMENT) << "size overflow";
    EXPECT_EQ(value, nullptr);
}

TEST(OnnxRuntimeThreaded, ConcurrentRunsOfOneSessionAgree) {
    UltrafaceSession model;
    std::vector<float> input(3 * 240 * 320);
    // Cycles through 255 levels from -1 to 254 / 128 - 1 = 0.984375, so the planes are not
    // uniform.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 255) / 128.0f - 1.0f;
    const std::vector<float> expected = model.run(input, {1, 3, 240, 320}).second;
    // Sized before the threads start, so the elements never move and each thread writes only its
    // own.
    std::vector<std::vector<float>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&] {
            // Each thread feeds its own copy, so the runs share the session but no input buffer.
            std::vector<float> own = input;
            result = model.run(own, {1, 3, 240, 320}).second;
        });
    for (auto& thread : threads) thread.join();
    // Compared exactly, without a tolerance: concurrent runs may not change even the last bit.
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

// A run may use fewer threads than its session (on all cores here): the values stay the same.
TEST(OnnxRuntimeThreaded, RunsOnFewerThreadsThanTheSessionAgree) {
    UltrafaceSession model;
    const OrtApi& api = model.api;
    auto outcome = [](OrtStatus* status) { return currentRuntime().outcome(status).first; };
    OrtRunOptions* options = nullptr;
    // With no place to store the result, the call must return an error status.
    EXPECT_EQ(outcome(api.CreateRunOptions(nullptr)), ORT_INVALID_ARGUMENT);
    currentRuntime().check(api.CreateRunOptions(&options));
    EXPECT_EQ(outcome(api.RunOptionsSetIntraOpNumThreads(options, -1)), ORT_INVALID_ARGUMENT);
    EXPECT_EQ(outcome(api.RunOptionsSetIntraOpNumThreads(nullptr, 1)), ORT_INVALID_ARGUMENT);

    std::vector<float> input(3 * 240 * 320);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 251) / 128.0f - 1.0f;
    const std::vector<float> expected = model.run(input, {1, 3, 240, 320}).second;
    // A failed run returns no scores. If all of them failed, the comparisons below would match
    // empty against empty.
    ASSERT_FALSE(expected.empty());
    // One options object serves all the runs, each setting replacing the last. Going to 0 after 2
    // and then up to 3 also shows that an earlier count does not linger in the results.
    for (int threads : {1, 2, 0, 3}) {
        currentRuntime().check(api.RunOptionsSetIntraOpNumThreads(options, threads));
        EXPECT_EQ(model.run(input, {1, 3, 240, 320}, options).second, expected) << threads;
    }
    api.ReleaseRunOptions(options);
}
