#include "model_set/uld_file.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "cnn/labels.h"
#include "model_set/onnx_edit.h"
#include "network_writer/network_writer.h"

namespace qel::tools::model_set {
namespace {

const char* const kUldInput = "input";
const char* const kInterleavedInput = "input_interleaved";
const char* const kScores = "scores";
const char* const kRows = "prior_rows";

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
    onnx::ModelProto model = parseOnnxModel(bytes, "the detector graph");
    onnx::GraphProto& graph = *model.mutable_graph();
    const std::int64_t classes = scoreClasses(graph);
    if (classes != 2 && classes != 3) throw std::runtime_error("the detector graph's scores have neither 2 nor 3 classes");
    const bool has_input = std::any_of(graph.input().begin(), graph.input().end(),
                                       [](const onnx::ValueInfoProto& input) { return input.name() == kUldInput; });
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
    transpose.add_output(kUldInput);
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

namespace {

// The models as ONNX records on the part's sizes, one after the other, enciphered as one stream.
std::string uldRecords(const std::vector<const std::string*>& models, const UldPart& part,
                       const std::vector<unsigned char>& key) {
    if (key.empty()) throw std::invalid_argument("model files are enciphered");
    std::ostringstream out;
    network_writer::RecordWriter writer(out, key);
    for (const std::string* model : models) {
        network_writer::ModuleRecord adapter{cnn::labels::adapter_onnx, {3, part.height, part.width}, {6, part.priors, 1},
                                             {}, {}, {}, {model->begin(), model->end()}};
        writer.network(adapter);
    }
    return out.str();
}

}  // namespace

std::string uldFileBytes(const std::string& first_model, const std::string& second_model, const UldPart& part,
                         const std::vector<unsigned char>& key) {
    return uldRecords({&first_model, &second_model}, part, key);
}

std::string uldBlockPartBytes(const std::string& model, const UldPart& part, const std::vector<unsigned char>& key) {
    return uldRecords({&model}, part, key);
}

}  // namespace qel::tools::model_set
