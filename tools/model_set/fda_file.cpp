/*
 * Composes the FDA network from a given face mesh model, once as a module record for the
 * enciphered file and once as an ONNX graph. Data runs through an upscaling front model, the mesh
 * and one linear layer that computes every FDA output from the mesh's 1405 values. Both forms take
 * the front from fdaFrontTflite and the weights from fdaSelection, so a change there reaches both.
 * The direction rows and fdaMeshDifferences share differenceTerms, which keeps the fitted
 * coefficients matched to the differences they multiply.
 */
#include "model_set/fda_file.h"

#include <stdexcept>

#include "cnn/labels.h"
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "model_set/fda_directions.h"
#include "model_set/onnx_edit.h"
#include "model_set/tflite_to_onnx.h"
#include "network_writer/tflite_model_writer.h"

namespace qel::tools::model_set {

// -1: a single index.
const std::array<std::array<int, 2>, 21> kFdaMeshPoints = {{
    {70, -1}, {105, -1}, {107, -1}, {336, -1}, {334, -1}, {300, -1}, {33, -1}, {468, -1}, {133, -1}, {362, -1},
    {469, -1}, {263, -1}, {93, -1}, {218, -1}, {1, -1}, {294, -1}, {361, -1}, {78, -1}, {13, 14}, {308, -1},
    {152, -1},
}};

namespace {

namespace nw = network_writer;
namespace labels = cnn::labels;

constexpr int kFdaSide = 96;
constexpr int kMeshSide = 192;
// 468 points of three values (x, y, depth) fill 0 to 1403, and the mesh score follows at 1404.
constexpr std::int32_t kMeshValues = 1405;
constexpr std::int32_t kMeshScore = 1404;
constexpr std::int32_t kFdaValues = 70;
// The 70 outputs: 21 x, y pairs at 0 to 41, two directions of three values at 42 to 47, 21 point
// visibilities at 48 to 68 and the face visibility at 69.
constexpr std::int32_t kDirections = 42, kPointVisibilities = 48, kFaceVisibility = 69;
constexpr int kLeftEye[] = {160, 158, 144, 153};   // mesh point 468
constexpr int kRightEye[] = {385, 387, 380, 373};  // mesh point 469
constexpr int kForehead = 10, kChin = 152, kRightCheek = 454, kLeftCheek = 234, kNoseTip = 1;
constexpr float kPointVisibilityLogit = 3.f;
constexpr float kScoreFactor = 0.2f, kScoreOffset = 25.f;

// Mesh point index -> (network point, weight) terms of its x, y and depth values.
std::vector<std::pair<int, double>> meshPointTerms(int index) {
    std::vector<std::pair<int, double>> terms;
    if (index == 468 || index == 469) {
        for (const int i : index == 468 ? kLeftEye : kRightEye) terms.emplace_back(i, 0.25);
    } else {
        terms.emplace_back(index, 1.0);
    }
    return terms;
}

// The differences as terms over network points, in FDA axes applied later: difference k =
// sum of weight * P(point).
std::array<std::vector<std::pair<int, double>>, 3> differenceTerms() {
    return {{{{kForehead, 1.0}, {kChin, -1.0}},
             {{kRightCheek, 1.0}, {kLeftCheek, -1.0}},
             {{kNoseTip, 1.0}, {kRightCheek, -0.5}, {kLeftCheek, -0.5}}}};
}

// Fills a 70 x 1405 matrix, one row per output, and a bias per output. Inputs that a row does not
// use keep weight 0.
nw::ModuleRecord fdaSelection() {
    std::vector<float> weights(static_cast<std::size_t>(kFdaValues * kMeshValues), 0.f);
    std::vector<float> bias(static_cast<std::size_t>(kFdaValues), 0.f);
    const auto add = [&](int row, int input, double w) {
        // Adds up instead of assigning, because one mesh value can enter a row more than once: the
        // right cheek is part of both the second and the third difference.
        weights[static_cast<std::size_t>(row * kMeshValues + input)] += static_cast<float>(w);
    };
    for (int p = 0; p < 21; ++p) {
        const auto& [first, second] = kFdaMeshPoints[static_cast<std::size_t>(p)];
        // For the pair 13 and 14 each point gets 0.5 * 0.5 = 0.25; for eye point 468 each of the
        // four points gets 0.5 * 0.25 = 0.125.
        const double share = second < 0 ? 1.0 : 0.5;
        for (const int index : {first, second}) {
            if (index < 0) continue;
            for (const auto& [point, w] : meshPointTerms(index)) {
                add(2 * p, 3 * point, 0.5 * share * w);
                add(2 * p + 1, 3 * point + 1, 0.5 * share * w);
            }
        }
        // With half-pixel centres u + 0.5 = 2 (v + 0.5), so v = 0.5 u - 0.25: mesh position 96
        // becomes 47.75 in the crop.
        bias[static_cast<std::size_t>(2 * p)] = bias[static_cast<std::size_t>(2 * p + 1)] = -0.25f;
    }
    const auto terms = differenceTerms();
    const double* coefficients[] = {kFdaTopCoefficients, kFdaFrontCoefficients};
    // d = 0 fills rows 42 to 44 with the top direction, d = 1 rows 45 to 47 with the front one.
    // Image y grows downwards, hence the minus for up.
    for (int d = 0; d < 2; ++d)
        for (int k = 0; k < 3; ++k)
            for (const auto& [point, w] : terms[static_cast<std::size_t>(k)]) {
                const double c = coefficients[d][k] * w;
                add(kDirections + 3 * d, 3 * point, c);           // x
                add(kDirections + 3 * d + 1, 3 * point + 2, c);   // depth
                add(kDirections + 3 * d + 2, 3 * point + 1, -c);  // up
            }
    // These rows have no weights, so each point's visibility is the constant 3 whatever the image
    // shows.
    for (int p = 0; p < 21; ++p) bias[static_cast<std::size_t>(kPointVisibilities + p)] = kPointVisibilityLogit;
    add(kFaceVisibility, kMeshScore, kScoreFactor);
    // Gives 0.2 * score - 5: a mesh score of 25 comes out as 0, a score of 30 as 1.
    bias[kFaceVisibility] = -kScoreFactor * kScoreOffset;
    return {labels::linear,
            {kMeshValues, 1, 1},
            {kFdaValues, 1, 1},
            {kMeshValues, kFdaValues},
            {{{kFdaValues, kMeshValues}, weights}, {{kFdaValues}, bias}},
            {},
            {}};
}

}  // namespace

std::array<std::array<double, 3>, 3> fdaMeshDifferences(const float* mesh_values) {
    std::array<std::array<double, 3>, 3> result{};
    const auto terms = differenceTerms();
    for (int k = 0; k < 3; ++k)
        for (const auto& [point, w] : terms[static_cast<std::size_t>(k)]) {
            // Swaps y and depth and negates y exactly as the direction rows of fdaSelection do;
            // the two must change together, or the coefficients no longer fit.
            const float* v = mesh_values + 3 * point;
            result[k][0] += w * v[0];
            result[k][1] += w * v[2];
            result[k][2] -= w * v[1];
        }
    return result;
}

std::vector<char> fdaFrontTflite() {
    namespace format = qel::tflite::format;
    qel::tflite::writer::ModelWriter w;
    const int input = w.floatTensor("crop", {1, kFdaSide, kFdaSide, 1});
    const int doubled = w.floatTensor("doubled", {1, kMeshSide, kMeshSide, 1});
    const int output = w.floatTensor("mesh_input", {1, kMeshSide, kMeshSide, 3});
    w.op(qel::tflite::kResizeBilinear, {input, w.intConstant("size", {2}, {kMeshSide, kMeshSide})}, {doubled},
         format::BuiltinOptions::ResizeBilinearOptions,
         format::CreateResizeBilinearOptions(w.fbb(), false, true).Union());
    // A 1 x 1 convolution with one input and three equal outputs, 2v - 1, which takes 0..1 to
    // -1..1.
    w.op(qel::tflite::kConv2D,
         {doubled, w.floatConstant("spread", {3, 1, 1, 1}, {2.f, 2.f, 2.f}), w.floatConstant("offset", {3}, {-1.f, -1.f, -1.f})},
         {output}, format::BuiltinOptions::Conv2DOptions,
         format::CreateConv2DOptions(w.fbb(), format::Padding::VALID, 1, 1, format::ActivationFunctionType::NONE).Union());
    return w.finish({input}, {output});
}

// Sizes are channels first and without a batch, unlike the NHWC tensors inside the front model.
network_writer::ModuleRecord fdaMeshRecord(const std::vector<char>& mesh_tflite) {
    const std::vector<std::int32_t> input = {1, kFdaSide, kFdaSide}, mesh_input = {3, kMeshSide, kMeshSide},
                                    output = {kMeshValues, 1, 1};
    const nw::ModuleRecord front{labels::adapter_tflite, input, mesh_input, {}, {}, {}, fdaFrontTflite()};
    const nw::ModuleRecord mesh{labels::adapter_tflite, mesh_input, output, {}, {}, {}, mesh_tflite};
    return {labels::sequential, input, output, {}, {}, {front, mesh}, {}};
}

nw::ModuleRecord fdaNetworkRecord(const std::vector<char>& mesh_tflite) {
    nw::ModuleRecord root = fdaMeshRecord(mesh_tflite);
    // The record copied from fdaMeshRecord ends at 1405 values, so its declared output must be
    // changed along with the added linear layer.
    root.output_size = {kFdaValues, 1, 1};
    root.children.push_back(fdaSelection());
    return root;
}

std::string fdaFileBytes(const std::vector<char>& mesh_tflite, const std::vector<unsigned char>& key) {
    // Refused before any record is built.
    if (key.empty()) throw std::invalid_argument("model files are enciphered");
    return nw::networkBytes(fdaNetworkRecord(mesh_tflite), key);
}

std::string fdaOnnx(const std::vector<char>& mesh_tflite) {
    onnx::ModelProto model = tfliteOnnxModel("fda");
    onnx::GraphProto& graph = *model.mutable_graph();
    setShape(*graph.add_input(), {1, kFdaSide, kFdaSide, 1});
    graph.mutable_input(0)->set_name("crop");
    appendChannelsFirst(graph, "crop", "crop_channels_first");
    const TfliteValue mesh_input =
        appendTfliteOperators(graph, fdaFrontTflite(), {"crop_channels_first", {1, kFdaSide, kFdaSide, 1}}, "front/")
            .at(0);
    // The joined vector must hold the 1404 point values and then the score, since the columns of
    // fda_weights are numbered that way.
    appendJoinedValues(graph, appendTfliteOperators(graph, mesh_tflite, mesh_input, "mesh/"), "mesh_values");
    const nw::ModuleRecord selection = fdaSelection();
    addFloatInitializer(graph, "fda_weights", {kFdaValues, kMeshValues}, selection.tensors.at(0).data);
    addFloatInitializer(graph, "fda_bias", {kFdaValues}, selection.tensors.at(1).data);
    // The weights are stored as outputs x inputs, so Gemm has to transpose them.
    addAttribute(addNode(graph, "Gemm", {"mesh_values", "fda_weights", "fda_bias"}, "fda_values"), "transB",
                 onnx::AttributeProto::INT)
        ->set_i(1);
    onnx::ValueInfoProto& output = *graph.add_output();
    output.set_name("fda_values");
    setShape(output, {1, kFdaValues});
    return deterministicBytes(model);
}

}  // namespace qel::tools::model_set
