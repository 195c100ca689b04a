/*
 * Rebuilds public face detector graphs in two ONNX forms and packs finished models into enciphered
 * files. Both builders parse the bytes, check the names they rely on, append nodes that gather the
 * results into the value 'prior_rows', prune the graph to it, and put input conversion nodes in
 * front that produce the graph's own input name. They return serialised models; the file functions
 * at the end take such strings and write them as adapter records. The part table ties each file's
 * input size and prior count to the graphs it is made from.
 */
#include "model_set/uld_file.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <stdexcept>

#include "cnn/labels.h"
#include "model_set/onnx_edit.h"
#include "modules/detection/uld_detection_module.h"
#include "network_writer/network_writer.h"

namespace qel::tools::model_set {
namespace {

// The new input names must differ from 'input': a conversion node reads the new name and gives its
// result the old one, so the graph's own nodes go on reading 'input' unchanged.
const char* const kUldInput = "input";
const char* const kInterleavedInput = "input_interleaved";
const char* const kBlobInput = "input_blob";
const char* const kScores = "scores";
const char* const kRows = "prior_rows";

// Reads the class count from the declared shape without running the graph: [1, 4420, 2] gives 2. A
// symbolic last dimension counts as not found and throws.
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
    // Both branches leave two score columns, so with the four regressions a row is 6 wide, as the
    // output shape declared later says.
    std::vector<std::string> parts;
    if (classes == 2) {
        parts = {kScores};
    } else {
        // Slice takes its bounds as attributes only up to ONNX operator set 9; a graph of a later
        // set would need them as inputs.
        onnx::NodeProto& background = addNode(graph, "Slice", {kScores}, "background");
        addAttribute(background, "starts", onnx::AttributeProto::INTS)->add_ints(0);
        addAttribute(background, "ends", onnx::AttributeProto::INTS)->add_ints(1);
        addAttribute(background, "axes", onnx::AttributeProto::INTS)->add_ints(2);
        // No dims are set, which makes this a scalar that broadcasts over all priors.
        onnx::TensorProto& one = *graph.add_initializer();
        one.set_name("one");
        one.set_data_type(onnx::TensorProto::FLOAT);
        one.add_float_data(1.0f);
        // Merges the other two classes into one score: (0.2, 0.5, 0.3) gives background 0.2 and
        // foreground 0.8.
        addNode(graph, "Sub", {"one", "background"}, "foreground");
        parts = {"background", "foreground"};
    }
    parts.push_back(regressions);
    addAttribute(addNode(graph, "Concat", parts, kRows), "axis", onnx::AttributeProto::INT)->set_i(2);
}

}  // namespace

const std::vector<UldPart>& uldParts() {
    // Built once and kept until the program ends, so references to the table stay valid. The prior
    // count is stated, not computed from width and height, so a changed size needs its count
    // changed too. The second and third parts name the same first graph and differ in the input
    // size it is given.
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
    // Searched among node outputs, since the regressions need not be an output the graph declares.
    const bool has_regressions = std::any_of(graph.node().begin(), graph.node().end(), [&](const onnx::NodeProto& node) {
        return std::find(node.output().begin(), node.output().end(), regressions_output) != node.output().end();
    });
    if (!has_regressions) throw std::runtime_error("the detector graph has no node output '" + regressions_output + "'");

    addRows(graph, classes, regressions_output);
    // Must follow addRows, which creates the value that the pruning starts from.
    pruneTo(graph, kRows);

    onnx::NodeProto transpose;
    transpose.set_op_type("Transpose");
    transpose.set_name("input_transpose");
    transpose.add_input(kInterleavedInput);
    transpose.add_output(kUldInput);
    auto* perm = addAttribute(transpose, "perm", onnx::AttributeProto::INTS);
    // Output axis i is input axis perm[i]: [1, 240, 320, 3] becomes [1, 3, 240, 320].
    for (const int axis : {0, 3, 1, 2}) perm->add_ints(axis);
    graph.mutable_node()->Add(std::move(transpose));
    // ONNX wants nodes in topological order, so the transpose must stand before the nodes that
    // read 'input'. Rotating the reversed range by one brings the last node to the front and keeps
    // the order of the rest: A B T becomes T A B.
    std::rotate(graph.mutable_node()->rbegin(), graph.mutable_node()->rbegin() + 1, graph.mutable_node()->rend());

    onnx::ValueInfoProto input;
    input.set_name(kInterleavedInput);
    setShape(input, {1, height, width, 3});
    graph.mutable_input()->Add(std::move(input));
    // The same rotation makes the interleaved value the first input, for callers that go by
    // position.
    std::rotate(graph.mutable_input()->rbegin(), graph.mutable_input()->rbegin() + 1, graph.mutable_input()->rend());

    graph.clear_output();
    onnx::ValueInfoProto& output = *graph.add_output();
    output.set_name(kRows);
    setShape(output, {1, priors, 6});
    return deterministicBytes(model);
}

namespace {

// Takes columns `start` to `end` - 1 of a [1, N, columns] value.
onnx::NodeProto& addSlice(onnx::GraphProto& graph, const std::string& input, std::int64_t start, std::int64_t end,
                          const std::string& output) {
    onnx::NodeProto& slice = addNode(graph, "Slice", {input}, output);
    setInts(slice, "starts", {start});
    setInts(slice, "ends", {end});
    setInts(slice, "axes", {2});
    return slice;
}

}  // namespace

std::string ssyvNetworkModel(const std::vector<char>& bytes, const std::string& regressions_output, std::int32_t width,
                             std::int32_t height) {
    onnx::ModelProto model = parseOnnxModel(bytes, "the detector graph");
    onnx::GraphProto& graph = *model.mutable_graph();
    if (scoreClasses(graph) != 2) throw std::runtime_error("the face detector graph's scores must have 2 classes");
    if (!producerOf(graph, regressions_output))
        throw std::runtime_error("the detector graph has no node output '" + regressions_output + "'");
    const auto found = std::find_if(graph.input().begin(), graph.input().end(),
                                    [](const onnx::ValueInfoProto& input) { return input.name() == kUldInput; });
    if (found == graph.input().end()) throw std::runtime_error("the detector graph has no input 'input'");
    // A value may be defined only once in an ONNX graph, and a node appended below produces
    // 'input', so it cannot stay a graph input as well.
    graph.mutable_input()->erase(found);

    // Rows of centre, size (input pixels), face score, background score.
    const std::vector<std::array<float, 4>> priors = modules::uldPriors(width, height);
    // The priors must match the graph's rows in number and order, since the constants are combined
    // with the regressions row by row.
    const auto count = static_cast<std::int64_t>(priors.size());
    std::vector<float> centre_scale, centres, sizes;
    for (const auto& [cx, cy, w, h] : priors) {
        // Priors are fractions of the input and become pixels here. The variance 0.1 and the
        // prior's size are folded into one factor: w = 0.1 at width 320 gives 0.1 * 0.1 * 320 =
        // 3.2 pixels per unit of offset.
        centre_scale.insert(centre_scale.end(), {0.1f * w * float(width), 0.1f * h * float(height)});
        centres.insert(centres.end(), {cx * float(width), cy * float(height)});
        sizes.insert(sizes.end(), {w * float(width), h * float(height)});
    }
    addFloatInitializer(graph, "ssyv_centre_scale", {1, count, 2}, centre_scale);
    addFloatInitializer(graph, "ssyv_prior_centres", {1, count, 2}, centres);
    addFloatInitializer(graph, "ssyv_prior_sizes", {1, count, 2}, sizes);
    addFloatInitializer(graph, "ssyv_size_variance", {1}, {0.2f});
    addSlice(graph, regressions_output, 0, 2, "ssyv_loc_centre");
    addSlice(graph, regressions_output, 2, 4, "ssyv_loc_size");
    // For that prior centred at cx = 0.5, an offset of 1 gives 1 * 3.2 + 160 = 163.2.
    addNode(graph, "Mul", {"ssyv_loc_centre", "ssyv_centre_scale"}, "ssyv_centre_offsets");
    addNode(graph, "Add", {"ssyv_centre_offsets", "ssyv_prior_centres"}, "ssyv_centres");
    // Sizes are coded as logarithms: a regression of 0 gives exp(0) = 1 and keeps the prior's 32
    // pixels.
    addNode(graph, "Mul", {"ssyv_loc_size", "ssyv_size_variance"}, "ssyv_log_sizes");
    addNode(graph, "Exp", {"ssyv_log_sizes"}, "ssyv_size_factors");
    addNode(graph, "Mul", {"ssyv_size_factors", "ssyv_prior_sizes"}, "ssyv_sizes");
    // The face score, class 1, goes before the background here, the reverse of the order in
    // uldNetworkModel.
    addSlice(graph, kScores, 1, 2, "ssyv_face");
    addSlice(graph, kScores, 0, 1, "ssyv_background");
    addAttribute(addNode(graph, "Concat", {"ssyv_centres", "ssyv_sizes", "ssyv_face", "ssyv_background"}, kRows),
                 "axis", onnx::AttributeProto::INT)
        ->set_i(2);

    // The input is v / 255; the graph was trained on (v - 127) / 128.
    addFloatInitializer(graph, "ssyv_pixel_scale", {1}, {255.0f / 128.0f});
    // v / 255 * 255 / 128 - 127 / 128 equals (v - 127) / 128: v = 255 comes in as 1 and gives
    // 1.9921875 - 0.9921875 = 1.
    addFloatInitializer(graph, "ssyv_pixel_offset", {1}, {-127.0f / 128.0f});
    addNode(graph, "Mul", {kBlobInput, "ssyv_pixel_scale"}, "ssyv_input_scaled");
    addNode(graph, "Add", {"ssyv_input_scaled", "ssyv_pixel_offset"}, kUldInput);
    // The 2 counts the Mul and Add just appended, which must run before the nodes that read
    // 'input'. Another node appended after them would make the count wrong.
    moveToFront(graph, 2);
    pruneTo(graph, kRows);
    setInputAndOutput(graph, kBlobInput, {1, 3, height, width}, kRows, {1, count, 6});
    return deterministicBytes(model);
}

namespace {

// The models as ONNX records on the part's sizes, one after the other, enciphered as one stream.
std::string uldRecords(const std::vector<const std::string*>& models, const UldPart& part,
                       const std::vector<unsigned char>& key) {
    // RecordWriter takes an empty key to mean plain output, so it is refused before anything is
    // written.
    if (key.empty()) throw std::invalid_argument("model files are enciphered");
    std::ostringstream out;
    // One writer serves all the models, so the key stream runs on from one record into the next.
    network_writer::RecordWriter writer(out, key);
    for (const std::string* model : models) {
        // Members are set by position: the three empty braces are the int32 fields, tensors and
        // children. A change of member order in ModuleRecord must be followed here.
        network_writer::ModuleRecord adapter{cnn::labels::adapter_onnx, {3, part.height, part.width}, {6, part.priors, 1},
                                             {}, {}, {}, {model->begin(), model->end()}};
        writer.network(adapter);
    }
    return out.str();
}

}  // namespace

// Argument order is file order, and both records carry the same tag and sizes, so a reader can
// tell the detectors apart only by position.
std::string uldFileBytes(const std::string& first_model, const std::string& second_model, const UldPart& part,
                         const std::vector<unsigned char>& key) {
    return uldRecords({&first_model, &second_model}, part, key);
}

std::string uldBlockPartBytes(const std::string& model, const UldPart& part, const std::vector<unsigned char>& key) {
    return uldRecords({&model}, part, key);
}

}  // namespace qel::tools::model_set
