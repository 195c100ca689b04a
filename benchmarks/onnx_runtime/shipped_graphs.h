#pragma once
// The ONNX graphs the shipped networks are made from, as the model-set tool makes them: the six
// ULD graphs, the two BLF detectors (the fetched ONNX form of the same networks,
// VULTEX_BLF_FRONT_ONNX / VULTEX_BLF_BACK_ONNX), the age, gender and second-generation age
// graphs, the emotion and face descriptor networks (the ONNX copies the model set writes beside
// their records), the eye and masked-face networks, the two 2D liveness networks, and the mesh,
// iris and FDA fitter networks (which exist only as .tflite models: the ONNX graphs the
// model-set tool writes of their operators and weights, tflite_to_onnx.h). The input and output
// are the graph's first ones; a dimension without a value counts as 1. The fitter rows also hold
// the network of the model-set file, plain, whose .tflite models the engine's interpreter runs.
#include "model_set/analyser_files.h"
#include "model_set/attribute_files.h"
#include "model_set/fda_file.h"
#include "model_set/fitter_files.h"
#include "model_set/liveness_files.h"
#include "model_set/onnx_edit.h"
#include "model_set/tflite_to_onnx.h"
#include "model_set/uld_file.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ort_bench {

struct ShippedGraph {
    std::string name;
    std::string bytes;  // empty when the graph's source is not there (reason in `missing`)
    std::vector<std::int64_t> dims;
    std::string input, output;
    std::string missing;
    std::string network;  // the fitter rows' model-set network, plain; empty for the others
};

inline std::vector<char> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline constexpr int kShippedGraphs = 20;

inline const char* shippedGraphName(int g) {
    static const char* const names[kShippedGraphs] = {
        "ULD 320x240 face", "ULD 320x240 masked", "ULD 640x480 face", "ULD 640x480 masked", "ULD 1280x960 face",
        "ULD 1280x960 masked", "BLF front", "BLF back", "age", "gender", "age (second generation)", "emotion",
        "eyes", "mask", "2D liveness 2.7", "2D liveness 4.0", "face descriptor", "mesh", "iris", "FDA"};
    return names[g];
}

// Graph g of the table above (ULD names come from its part table, whatever the order of sizes).
inline ShippedGraph shippedGraph(int g) {
    namespace model_set = qel::tools::model_set;
    const std::string models = std::string(VULTEX_SHARED_DIR) + "/models/";
    ShippedGraph graph{shippedGraphName(g), {}, {}, {}, {}, {}, {}};
    if (g < 6) {
        const model_set::UldPart& part = model_set::uldParts()[static_cast<std::size_t>(g / 2)];
        graph.bytes = model_set::uldNetworkModel(
            fileBytes(models + "ultraface/" + (g % 2 ? part.second_model : part.first_model)),
            g % 2 ? part.second_regressions : part.first_regressions, part.width, part.height, part.priors);
        graph.name = "ULD " + std::to_string(part.width) + "x" + std::to_string(part.height) + (g % 2 ? " masked" : " face");
    } else if (g < 8) {
        const char* variable = g == 6 ? "VULTEX_BLF_FRONT_ONNX" : "VULTEX_BLF_BACK_ONNX";
        const char* path = std::getenv(variable);
        if (!path || !*path) {
            graph.missing = std::string(variable) + " is not set (scripts/fetch_test_data.sh)";
            return graph;
        }
        const std::vector<char> bytes = fileBytes(path);
        graph.bytes.assign(bytes.begin(), bytes.end());
    } else if (g < 11) {
        const model_set::AgeGenderGraph which[] = {model_set::AgeGenderGraph::kAge, model_set::AgeGenderGraph::kGender,
                                                   model_set::AgeGenderGraph::kAgeSecond};
        graph.bytes = model_set::ageGenderGraph(fileBytes(models + "openvino/age-gender-recognition-retail-0013.onnx"),
                                                which[g - 8]);
    } else if (g == 11 || g == 16) {
        const std::vector<char> bytes = fileBytes(std::string(VULTEX_MODEL_SET_DIR) + "/" +
                                                  (g == 11 ? "emotion_analyser_reference.onnx" : "face_descriptor_reference.onnx"));
        graph.bytes.assign(bytes.begin(), bytes.end());
    } else if (g == 12) {
        graph.bytes = model_set::eyesNetworkModel(fileBytes(models + "openvino/open-closed-eye-0001.onnx"));
    } else if (g == 13) {
        graph.bytes = model_set::maskNetworkModel(fileBytes(models + "ultraface/RFB-640-masked_face-v2.onnx"));
    } else if (g >= 17) {
        const std::vector<char> mesh = fileBytes(models + "mediapipe/face_landmark.tflite");
        const std::vector<char> iris = g == 18 ? fileBytes(models + "mediapipe/iris_landmark.tflite") : std::vector<char>();
        graph.bytes = g == 17 ? model_set::tfliteOnnx(mesh, graph.name)
                      : g == 18 ? model_set::tfliteOnnx(iris, graph.name)
                                : model_set::fdaOnnx(mesh);
        graph.network = qel::tools::network_writer::networkBytes(g == 17   ? model_set::meshNetworkRecord(mesh)
                                                                 : g == 18 ? model_set::irisNetworkRecord(iris)
                                                                           : model_set::fdaNetworkRecord(mesh));
    } else {
        graph.bytes = model_set::liveness2DNetworkModel(
            fileBytes(models + (g == 14 ? "minifasnet/2.7_80x80_MiniFASNetV2.onnx" : "minifasnet/4_0_0_80x80_MiniFASNetV1SE.onnx")));
    }
    const onnx::ModelProto model =
        model_set::parseOnnxModel(std::vector<char>(graph.bytes.begin(), graph.bytes.end()), graph.name.c_str());
    std::set<std::string> initializers;
    for (const auto& tensor : model.graph().initializer()) initializers.insert(tensor.name());
    for (const auto& input : model.graph().input()) {
        if (initializers.count(input.name())) continue;
        graph.input = input.name();
        for (const auto& dim : input.type().tensor_type().shape().dim())
            graph.dims.push_back(dim.has_dim_value() ? dim.dim_value() : 1);
        break;
    }
    graph.output = model.graph().output(0).name();
    return graph;
}

// Values in [0, 1) of the graph's input size.
inline std::vector<float> shippedInput(const ShippedGraph& graph) {
    std::size_t count = 1;
    for (const std::int64_t d : graph.dims) count *= static_cast<std::size_t>(d);
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i % 251) / 251.0f;
    return values;
}

}  // namespace ort_bench
