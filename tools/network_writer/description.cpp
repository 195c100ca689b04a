/*
 * Turns a JSON description into the ModuleRecord tree that the network writer serialises.
 * moduleFromDescription calls itself for children and loads tensor data and model bytes from disk
 * on the way, so the finished tree no longer depends on the files. Missing required keys and
 * values of the wrong kind surface as exceptions of the JSON library. Whether a module may hold
 * children or a model is left to the writer.
 */
#include "network_writer/description.h"

#include "cnn/labels.h"

#include <fstream>
#include <map>
#include <stdexcept>

namespace qel::tools::network_writer {

namespace labels = qel::cnn::labels;

// The names are matched exactly, case included. A new module type needs an entry here before
// descriptions can name it; until then its numeric tag works.
std::uint32_t typeTag(const std::string& name) {
    static const std::map<std::string, std::uint32_t> tags = {
        {"Sequential", labels::sequential},
        {"DepthConcat", labels::depth_concat},
        {"DepthSum", labels::depth_sum},
        {"DepthSum2", labels::depth_sum_v2},
        {"Narrow", labels::narrow},
        {"View", labels::view},
        {"Copy", labels::copy},
        {"ReLU", labels::relu},
        {"Sigmoid", labels::sigmoid},
        {"Tanh", labels::tanh},
        {"MulConstant", labels::mul_constant},
        {"PReLU", labels::prelu},
        {"SpatialBatchNormalization", labels::spatial_batch_normalization},
        {"L2Normalize", labels::l2_normalize},
        {"L2NormalizeGroups", labels::l2_normalize_groups},
        {"SpatialMaxPooling", labels::spatial_max_pooling},
        {"SpatialMaxPoolingPadded", labels::spatial_max_pooling_padded},
        {"SpatialAveragePooling", labels::spatial_average_pooling},
        {"SpatialAveragePoolingPadded", labels::spatial_average_pooling_padded},
        {"Linear", labels::linear},
        {"LinearGrouped", labels::linear_grouped},
        {"SpatialConvolution", labels::spatial_convolution},
        {"SpatialConvolutionSquarePad", labels::spatial_convolution_square_pad},
        {"AdapterTFLite", labels::adapter_tflite},
        {"AdapterONNX", labels::adapter_onnx},
    };
    const auto found = tags.find(name);
    if (found == tags.end()) throw std::invalid_argument("unknown module type '" + name + "'");
    return found->second;
}

namespace {

std::vector<char> readFileBytes(const std::string& path) {
    // Binary mode keeps the bytes as they are on platforms whose text mode translates line ends.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open data file '" + path + "'");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<float> readFloatFile(const std::string& path) {
    const std::vector<char> bytes = readFileBytes(path);
    // Only whole floats are accepted: 12 bytes give 3 values, 10 bytes throw, and an empty file
    // gives an empty list.
    if (bytes.size() % sizeof(float) != 0) throw std::runtime_error("data file '" + path + "' is not float32");
    std::vector<float> values(bytes.size() / sizeof(float));
    // Copying into the float vector's own storage keeps alignment right, which reading floats
    // straight out of the byte buffer would not promise. The bytes are taken in the host's order.
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(values.data()));
    return values;
}

TensorRecord tensorFromDescription(const nlohmann::json& description, const std::string& base_dir) {
    TensorRecord record;
    record.sizes = description.at("sizes").get<std::vector<std::int32_t>>();
    // A data file wins when both keys are present. The number of values is not compared with the
    // sizes, so a mismatched tensor can be described on purpose.
    if (description.contains("data_file"))
        record.data = readFloatFile(base_dir + "/" + description.at("data_file").get<std::string>());
    else
        record.data = description.at("data").get<std::vector<float>>();
    return record;
}

}  // namespace

ModuleRecord moduleFromDescription(const nlohmann::json& description, const std::string& base_dir) {
    ModuleRecord record;
    // A numeric tag wins over a type name and is not looked up, which lets a description carry
    // tags that typeTag does not know.
    record.tag = description.contains("tag") ? description.at("tag").get<std::uint32_t>()
                                             : typeTag(description.at("type").get<std::string>());
    record.input_size = description.at("input").get<std::vector<std::int32_t>>();
    record.output_size = description.at("output").get<std::vector<std::int32_t>>();
    // Absent optional keys become empty lists, so a plain layer needs just its type and two sizes.
    record.fields = description.value("fields", std::vector<std::int32_t>{});
    for (const auto& tensor : description.value("tensors", nlohmann::json::array()))
        record.tensors.push_back(tensorFromDescription(tensor, base_dir));
    // Children get the same `base_dir`, so paths at any depth are relative to one folder. Their
    // order in the array is their order in the record.
    for (const auto& child : description.value("children", nlohmann::json::array()))
        record.children.push_back(moduleFromDescription(child, base_dir));
    if (description.contains("model_file"))
        record.model = readFileBytes(base_dir + "/" + description.at("model_file").get<std::string>());
    return record;
}

}  // namespace qel::tools::network_writer
