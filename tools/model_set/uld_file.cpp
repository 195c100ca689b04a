#include "model_set/uld_file.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>

#include "cnn/labels.h"
#include "network_writer/network_writer.h"

namespace qel::tools::model_set {
namespace {

const char* const kInput = "input";
const char* const kInterleavedInput = "input_interleaved";
const char* const kScores = "scores";
const char* const kRows = "prior_rows";

void setShape(onnx::ValueInfoProto& value, const std::vector<std::int64_t>& dims) {
    auto* tensor = value.mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(onnx::TensorProto::FLOAT);
    tensor->clear_shape();
    for (const std::int64_t d : dims) tensor->mutable_shape()->add_dim()->set_dim_value(d);
}

onnx::AttributeProto* addAttribute(onnx::NodeProto& node, const char* name, onnx::AttributeProto::AttributeType type) {
    auto* attribute = node.add_attribute();
    attribute->set_name(name);
    attribute->set_type(type);
    return attribute;
}

onnx::NodeProto& addNode(onnx::GraphProto& graph, const char* op, std::vector<std::string> inputs, const std::string& output) {
    onnx::NodeProto& node = *graph.add_node();
    node.set_op_type(op);
    node.set_name(output);
    for (const std::string& input : inputs) node.add_input(input);
    node.add_output(output);
    return node;
}

std::int64_t scoreClasses(const onnx::GraphProto& graph) {
    for (const auto& output : graph.output()) {
        const auto& dims = output.type().tensor_type().shape().dim();
        if (output.name() == kScores && dims.size() == 3 && dims[2].has_dim_value()) return dims[2].dim_value();
    }
    throw std::runtime_error("the detector graph has no output 'scores' [1, N, classes]");
}

// The rows: (background, face, regressions) from two-class scores; the masked-face graphs'
// three classes give (background, 1 - background, regressions).
void addRows(onnx::GraphProto& graph, std::int64_t classes, const std::string& regressions) {
    std::vector<std::string> parts;
    if (classes == 2) {
        parts = {kScores};
    } else {
        onnx::NodeProto& background = addNode(graph, "Slice", {kScores}, "background");
        addAttribute(background, "starts", onnx::AttributeProto::INTS)->add_ints(0);
        addAttribute(background, "ends", onnx::AttributeProto::INTS)->add_ints(1);
        addAttribute(background, "axes", onnx::AttributeProto::INTS)->add_ints(2);
        onnx::TensorProto& one = *graph.add_initializer();
        one.set_name("one");
        one.set_data_type(onnx::TensorProto::FLOAT);
        one.add_float_data(1.0f);
        addNode(graph, "Sub", {"one", "background"}, "foreground");
        parts = {"background", "foreground"};
    }
    parts.push_back(regressions);
    addAttribute(addNode(graph, "Concat", parts, kRows), "axis", onnx::AttributeProto::INT)->set_i(2);
}

// Keeps the nodes that `output` needs, in their order, and the initializers they read.
void pruneTo(onnx::GraphProto& graph, const std::string& output) {
    std::set<std::string> needed = {output};
    std::vector<bool> keep(static_cast<std::size_t>(graph.node_size()), false);
    for (int n = graph.node_size() - 1; n >= 0; --n) {
        const auto& node = graph.node(n);
        const bool used = std::any_of(node.output().begin(), node.output().end(),
                                      [&](const std::string& name) { return needed.count(name) > 0; });
        if (!used) continue;
        keep[static_cast<std::size_t>(n)] = true;
        needed.insert(node.input().begin(), node.input().end());
    }
    google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
    for (int n = 0; n < graph.node_size(); ++n)
        if (keep[static_cast<std::size_t>(n)]) *nodes.Add() = graph.node(n);
    graph.mutable_node()->Swap(&nodes);

    google::protobuf::RepeatedPtrField<onnx::TensorProto> initializers;
    for (const auto& initializer : graph.initializer())
        if (needed.count(initializer.name())) *initializers.Add() = initializer;
    graph.mutable_initializer()->Swap(&initializers);

    google::protobuf::RepeatedPtrField<onnx::ValueInfoProto> inputs;
    std::set<std::string> initializer_names;
    for (const auto& initializer : graph.initializer()) initializer_names.insert(initializer.name());
    for (const auto& input : graph.input())
        if (initializer_names.count(input.name())) *inputs.Add() = input;
    graph.mutable_input()->Swap(&inputs);
    graph.clear_value_info();
}

std::string deterministicBytes(const onnx::ModelProto& model) {
    std::string bytes;
    {
        google::protobuf::io::StringOutputStream stream(&bytes);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        if (!model.SerializeToCodedStream(&coded)) throw std::runtime_error("cannot serialise the detector graph");
    }
    return bytes;
}

}  // namespace

const std::vector<UldPart>& uldParts() {
    static const std::vector<UldPart> parts = {
        {"uld_part1.bin", "uld-part1", 320, 240, 4420, "version-RFB-320_without_postprocessing.onnx", "boxes",
         "RFB-640-masked_face-v2.onnx", "462"},
        {"uld_part2.bin", "uld-part2", 640, 480, 17640, "version-RFB-640.onnx", "460", "RFB-640-masked_face-v2.onnx",
         "462"},
        {"uld_part3.bin", "uld-part3", 1280, 960, 70500, "version-RFB-640.onnx", "460",
         "RFB-1280-masked_face-v2.onnx", "462"},
    };
    return parts;
}

std::string uldNetworkModel(const std::vector<char>& bytes, const std::string& regressions_output, std::int32_t width,
                            std::int32_t height, std::int32_t priors) {
    onnx::ModelProto model;
    if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        throw std::runtime_error("the detector graph is not an ONNX model");
    onnx::GraphProto& graph = *model.mutable_graph();
    const std::int64_t classes = scoreClasses(graph);
    if (classes != 2 && classes != 3) throw std::runtime_error("the detector graph's scores have neither 2 nor 3 classes");
    const bool has_input = std::any_of(graph.input().begin(), graph.input().end(),
                                       [](const onnx::ValueInfoProto& input) { return input.name() == kInput; });
    if (!has_input) throw std::runtime_error("the detector graph has no input 'input'");
    const bool has_regressions = std::any_of(graph.node().begin(), graph.node().end(), [&](const onnx::NodeProto& node) {
        return std::find(node.output().begin(), node.output().end(), regressions_output) != node.output().end();
    });
    if (!has_regressions) throw std::runtime_error("the detector graph has no node output '" + regressions_output + "'");

    addRows(graph, classes, regressions_output);
    pruneTo(graph, kRows);

    onnx::NodeProto transpose;
    transpose.set_op_type("Transpose");
    transpose.set_name("input_transpose");
    transpose.add_input(kInterleavedInput);
    transpose.add_output(kInput);
    auto* perm = addAttribute(transpose, "perm", onnx::AttributeProto::INTS);
    for (const int axis : {0, 3, 1, 2}) perm->add_ints(axis);
    graph.mutable_node()->Add(std::move(transpose));
    std::rotate(graph.mutable_node()->rbegin(), graph.mutable_node()->rbegin() + 1, graph.mutable_node()->rend());

    onnx::ValueInfoProto input;
    input.set_name(kInterleavedInput);
    setShape(input, {1, height, width, 3});
    graph.mutable_input()->Add(std::move(input));
    std::rotate(graph.mutable_input()->rbegin(), graph.mutable_input()->rbegin() + 1, graph.mutable_input()->rend());

    graph.clear_output();
    onnx::ValueInfoProto& output = *graph.add_output();
    output.set_name(kRows);
    setShape(output, {1, priors, 6});
    return deterministicBytes(model);
}

std::string uldFileBytes(const std::string& first_model, const std::string& second_model, const UldPart& part,
                         const std::vector<unsigned char>& key) {
    if (key.empty()) throw std::invalid_argument("model files are enciphered");
    std::ostringstream out;
    network_writer::RecordWriter writer(out, key);
    for (const std::string* model : {&first_model, &second_model}) {
        network_writer::ModuleRecord adapter{cnn::labels::adapter_onnx, {3, part.height, part.width}, {6, part.priors, 1},
                                             {}, {}, {}, {model->begin(), model->end()}};
        writer.network(adapter);
    }
    return out.str();
}

}  // namespace qel::tools::model_set
