// Runs the ONNX node test cases of the operators the engine's models use through the runtime
// library: every case must either run and match its expected outputs, or be refused with a
// status at session creation or run; none may run with wrong results. The tally is printed.
#include "onnx_runtime/runtime_library.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

namespace fs = std::filesystem;
using ort_test::currentRuntime;

namespace {

// Matched against the op_type of a case's single node. The final size check expects each name here
// to have at least one case, so adding an operator without one fails the test.
const std::set<std::string> kOperators = {
    "Conv", "Relu", "PRelu", "Clip", "BatchNormalization", "MaxPool", "AveragePool", "GlobalAveragePool",
    "Gemm", "MatMul", "Add", "Mul", "Sub", "Div", "Concat", "Reshape", "Flatten", "Transpose", "Sigmoid",
    "Softmax", "Resize", "Pad", "ReduceMean"};

// Owns a tensor's elements as packed bytes. For inputs, the runtime value is built over this
// buffer, so the tensor has to outlive that value.
struct HostTensor {
    OrtElementType type = ORT_ELEMENT_UNDEFINED;
    std::vector<int64_t> dims;
    std::vector<unsigned char> bytes;
};

// Converts one typed protobuf field to packed bytes of the tensor's element type. The field's own
// type may be wider: a uint8 200 kept in int32_data is appended as the single byte 200.
template <class Field>
void appendValues(std::vector<unsigned char>& bytes, const Field& field, std::size_t element_size,
                  OrtElementType type) {
    for (auto v : field) {
        // Eight bytes hold the widest element handled; only the first element_size of them are
        // appended, so the size passed in must agree with the case chosen below.
        unsigned char element[8];
        switch (type) {
            case ORT_ELEMENT_FLOAT: { float f = static_cast<float>(v); std::memcpy(element, &f, 4); break; }
            case ORT_ELEMENT_DOUBLE: { double d = static_cast<double>(v); std::memcpy(element, &d, 8); break; }
            case ORT_ELEMENT_INT64: { int64_t i = static_cast<int64_t>(v); std::memcpy(element, &i, 8); break; }
            case ORT_ELEMENT_INT32: { int32_t i = static_cast<int32_t>(v); std::memcpy(element, &i, 4); break; }
            default: element[0] = static_cast<unsigned char>(v); break;
        }
        bytes.insert(bytes.end(), element, element + element_size);
    }
}

// Has to stay in step with the switches in appendValues and valueAt. Types not listed count as one
// byte per element, matching their default branches.
std::size_t sizeOf(OrtElementType type) {
    switch (type) {
        case ORT_ELEMENT_FLOAT: case ORT_ELEMENT_INT32: return 4;
        case ORT_ELEMENT_INT64: case ORT_ELEMENT_DOUBLE: return 8;
        default: return 1;
    }
}

HostTensor readTensor(const fs::path& path) {
    const std::vector<char> data = ort_test::readBytes(path.string());
    onnx::TensorProto proto;
    if (!proto.ParseFromArray(data.data(), static_cast<int>(data.size())))
        throw std::runtime_error("bad tensor " + path.string());
    HostTensor tensor;
    // The cast relies on the runtime's element type numbers being the same as those of
    // TensorProto.
    tensor.type = static_cast<OrtElementType>(proto.data_type());
    tensor.dims.assign(proto.dims().begin(), proto.dims().end());
    const std::size_t size = sizeOf(tensor.type);
    // A tensor stores its elements either in raw_data or in one typed field. Appending all four
    // typed fields is therefore enough without choosing by type, since the unused ones are empty.
    // A tensor with zero elements also comes this way and keeps an empty buffer.
    if (!proto.raw_data().empty()) {
        tensor.bytes.assign(proto.raw_data().begin(), proto.raw_data().end());
    } else {
        appendValues(tensor.bytes, proto.float_data(), size, tensor.type);
        appendValues(tensor.bytes, proto.double_data(), size, tensor.type);
        appendValues(tensor.bytes, proto.int64_data(), size, tensor.type);
        appendValues(tensor.bytes, proto.int32_data(), size, tensor.type);
    }
    return tensor;
}

// Widens an element to double so that one comparison serves all types. Signed bytes need their own
// case: the byte 0xFF must read as -1, whereas the default branch gives 255.
double valueAt(const void* data, OrtElementType type, std::size_t i) {
    switch (type) {
        case ORT_ELEMENT_FLOAT: return static_cast<const float*>(data)[i];
        case ORT_ELEMENT_DOUBLE: return static_cast<const double*>(data)[i];
        case ORT_ELEMENT_INT64: return static_cast<double>(static_cast<const int64_t*>(data)[i]);
        case ORT_ELEMENT_INT32: return static_cast<const int32_t*>(data)[i];
        case ORT_ELEMENT_INT8: return static_cast<const int8_t*>(data)[i];
        default: return static_cast<const uint8_t*>(data)[i];
    }
}

enum class Outcome { Passed, Refused, Wrong };
// detail stays empty for a passed case; otherwise it holds the reason printed beside the case
// name.
struct CaseResult {
    Outcome outcome;
    std::string detail;
};

// Compares one runtime output with the expected tensor (relative 1e-3, absolute 1e-4).
std::string mismatch(const OrtApi& api, OrtValue* value, const HostTensor& expected) {
    OrtTensorTypeAndShapeInfo* info = nullptr;
    currentRuntime().check(api.GetTensorTypeAndShape(value, &info));
    OrtElementType type;
    size_t rank = 0;
    currentRuntime().check(api.GetTensorElementType(info, &type));
    currentRuntime().check(api.GetDimensionsCount(info, &rank));
    std::vector<int64_t> dims(rank);
    currentRuntime().check(api.GetDimensions(info, dims.data(), rank));
    api.ReleaseTensorTypeAndShapeInfo(info);
    // Type and shape are settled before any element is read, because the loop below interprets the
    // runtime's buffer with this type and takes its element count from the expected bytes.
    if (type != expected.type) return "element type " + std::to_string(type);
    if (dims != expected.dims) return "shape differs";
    void* data = nullptr;
    currentRuntime().check(api.GetTensorMutableData(value, &data));
    // For example, 24 expected bytes of float give 24 / 4 = 6 elements.
    const std::size_t count = expected.bytes.size() / sizeOf(expected.type);
    for (std::size_t i = 0; i < count; ++i) {
        const double want = valueAt(expected.bytes.data(), expected.type, i);
        const double got = valueAt(data, type, i);
        // The allowed error grows with the expected value: 0.0001 at 0, 0.0021 at 2. Writing the
        // test as a negated <= makes a NaN on either side a mismatch, which a plain > would let
        // through.
        if (!(std::fabs(got - want) <= 1e-4 + 1e-3 * std::fabs(want)))
            return "value " + std::to_string(i) + ": " + std::to_string(got) + " != " + std::to_string(want);
    }
    return "";
}

// Runs one case directory from model to verdict. An error status from session creation, input
// creation or the run becomes Refused; statuses of the other calls go to check instead.
CaseResult runCase(const fs::path& dir) {
    const OrtApi& api = *currentRuntime().api;
    const std::vector<char> model = ort_test::readBytes((dir / "model.onnx").string());
    OrtEnv* env = nullptr;
    OrtSessionOptions* options = nullptr;
    currentRuntime().check(api.CreateEnv(2, "node-tests", &env));
    currentRuntime().check(api.CreateSessionOptions(&options));
    OrtSession* session = nullptr;
    auto [code, message] = currentRuntime().outcome(
        api.CreateSessionFromArray(env, model.data(), model.size(), options, &session));
    // Released before the status is examined, so both the refused and the continuing path are
    // covered.
    api.ReleaseSessionOptions(options);
    if (code != ORT_OK) {
        api.ReleaseEnv(env);
        return {Outcome::Refused, "session: " + message};
    }

    // This is the runtime's shared default allocator, so it is not released with the other objects
    // at the end.
    OrtAllocator* allocator = nullptr;
    OrtMemoryInfo* memory = nullptr;
    currentRuntime().check(api.GetAllocatorWithDefaultOptions(&allocator));
    currentRuntime().check(api.CreateCpuMemoryInfo(ORT_ALLOCATOR_ARENA, ORT_MEMORY_DEFAULT, &memory));
    size_t input_count = 0, output_count = 0;
    currentRuntime().check(api.SessionGetInputCount(session, &input_count));
    currentRuntime().check(api.SessionGetOutputCount(session, &output_count));
    const fs::path set = dir / "test_data_set_0";
    std::vector<HostTensor> inputs, expected;
    std::vector<std::string> input_names, output_names;
    std::vector<OrtValue*> values;
    for (size_t i = 0; i < input_count; ++i) {
        char* name = nullptr;
        currentRuntime().check(api.SessionGetInputName(session, i, allocator, &name));
        // The name is copied before its runtime allocation is handed back on the next line.
        input_names.emplace_back(name);
        currentRuntime().check(api.AllocatorFree(allocator, name));
        // Files pair with the session's inputs by index: input 0 reads input_0.pb.
        inputs.push_back(readTensor(set / ("input_" + std::to_string(i) + ".pb")));
    }
    for (size_t i = 0; i < output_count; ++i) {
        char* name = nullptr;
        currentRuntime().check(api.SessionGetOutputName(session, i, allocator, &name));
        output_names.emplace_back(name);
        currentRuntime().check(api.AllocatorFree(allocator, name));
        expected.push_back(readTensor(set / ("output_" + std::to_string(i) + ".pb")));
    }
    CaseResult result{Outcome::Passed, ""};
    for (auto& input : inputs) {
        OrtValue* value = nullptr;
        // The value borrows input.bytes without copying, so inputs must stay unchanged until the
        // run is over.
        auto created = currentRuntime().outcome(api.CreateTensorWithDataAsOrtValue(
            memory, input.bytes.data(), input.bytes.size(), input.dims.data(), input.dims.size(), input.type, &value));
        if (created.first != ORT_OK) result = {Outcome::Refused, "input: " + created.second};
        values.push_back(value);
    }
    if (result.outcome == Outcome::Passed) {
        // These pointers refer into input_names and output_names, which must not be modified
        // before Run returns.
        std::vector<const char*> in_names, out_names;
        for (auto& n : input_names) in_names.push_back(n.c_str());
        for (auto& n : output_names) out_names.push_back(n.c_str());
        // Null entries ask the runtime to allocate the outputs itself; they are released after the
        // comparison.
        std::vector<OrtValue*> outputs(output_count, nullptr);
        auto ran = currentRuntime().outcome(api.Run(session, nullptr, in_names.data(), values.data(), values.size(),
                                                    out_names.data(), out_names.size(), outputs.data()));
        if (ran.first != ORT_OK) result = {Outcome::Refused, "run: " + ran.second};
        for (size_t i = 0; i < outputs.size() && ran.first == ORT_OK; ++i) {
            const std::string wrong = mismatch(api, outputs[i], expected[i]);
            // Keeps the first mismatch when several outputs differ.
            if (!wrong.empty() && result.outcome == Outcome::Passed) result = {Outcome::Wrong, wrong};
        }
        for (OrtValue* output : outputs) api.ReleaseValue(output);
    }
    for (OrtValue* value : values) api.ReleaseValue(value);
    api.ReleaseMemoryInfo(memory);
    api.ReleaseSession(session);
    api.ReleaseEnv(env);
    return result;
}

// The single node's operator, or "" when the case has several nodes.
std::string operatorOf(const fs::path& dir) {
    const std::vector<char> bytes = ort_test::readBytes((dir / "model.onnx").string());
    onnx::ModelProto model;
    // An unparsable model is treated like one with several nodes, so the test loop skips it.
    if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) || model.graph().node_size() != 1)
        return "";
    return model.graph().node(0).op_type();
}

}  // namespace

TEST(OnnxNodeSuite, CasesOfTheEngineOperatorsMatchOrAreRefused) {
    const fs::path root = VULTEX_ONNX_NODE_TESTS;
    // Stops here if the directory is absent, since iterating over it below would throw.
    ASSERT_TRUE(fs::is_directory(root)) << root;
    std::map<std::string, std::map<Outcome, int>> tally;
    std::vector<std::string> wrong, refused;
    std::vector<fs::path> cases{fs::directory_iterator(root), fs::directory_iterator()};
    // Directory iteration order is unspecified; sorting keeps the printed lists stable between
    // runs.
    std::sort(cases.begin(), cases.end());
    for (const fs::path& dir : cases) {
        const std::string op = operatorOf(dir);
        if (!kOperators.count(op)) continue;
        const CaseResult result = runCase(dir);
        ++tally[op][result.outcome];
        const std::string line = dir.filename().string() + " (" + result.detail + ")";
        if (result.outcome == Outcome::Wrong) wrong.push_back(line);
        if (result.outcome == Outcome::Refused) refused.push_back(line);
    }
    int passed = 0;
    for (const auto& [op, counts] : tally) {
        std::cout << "  " << op << " passed " << (counts.count(Outcome::Passed) ? counts.at(Outcome::Passed) : 0)
                  << ", refused " << (counts.count(Outcome::Refused) ? counts.at(Outcome::Refused) : 0)
                  << ", wrong " << (counts.count(Outcome::Wrong) ? counts.at(Outcome::Wrong) : 0) << "\n";
        if (counts.count(Outcome::Passed)) passed += counts.at(Outcome::Passed);
    }
    for (const auto& line : refused) std::cout << "refused: " << line << "\n";
    for (const auto& line : wrong) std::cout << "WRONG: " << line << "\n";
    // An operator enters the tally only once a case of it has run, so equal sizes mean that none
    // was left out.
    EXPECT_EQ(tally.size(), kOperators.size()) << "an operator has no node case";
    EXPECT_TRUE(wrong.empty()) << "cases that ran with wrong results: " << wrong.size();
    // Refusals alone fail nothing above, so this floor catches cases that slip from passed to
    // refused.
    EXPECT_GE(passed, 88) << "fewer node cases run than before";
}
