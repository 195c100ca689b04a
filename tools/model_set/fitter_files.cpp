/*
 * Builds one sequential network record per fitter around the unchanged TensorFlow Lite bytes and
 * serialises it under a key. The iris network gets a second, hand-made linear layer that
 * rearranges the eye model's output. The record functions give the plain structure, and the file
 * functions pass it through the shared key check.
 */
#include "model_set/fitter_files.h"

#include <cstdint>
#include <stdexcept>

#include "cnn/labels.h"

namespace qel::tools::model_set {
namespace {

namespace nw = network_writer;
namespace labels = cnn::labels;

constexpr std::int32_t kEyeModelValues = 2 + 213 + 15;
// Two fewer than the 213 contour values the eye model gives, so the last two are dropped.
constexpr std::int32_t kContourValues = 211;
constexpr std::int32_t kIrisValues = 15;
constexpr std::int32_t kIrisFitterValues = 2 + kContourValues + kIrisValues;

std::string networkFileBytes(const nw::ModuleRecord& root, const std::vector<unsigned char>& key) {
    if (key.empty()) throw std::invalid_argument("model files are enciphered");
    return nw::networkBytes(root, key);
}

// Output row -> the input it copies (or none: the row is its bias).
nw::ModuleRecord irisSelection() {
    // Row-major, one row per output: 228 rows of 230 weights. Every weight not set below stays 0.
    std::vector<float> weights(static_cast<std::size_t>(kIrisFitterValues * kEyeModelValues), 0.0f);
    std::vector<float> bias(static_cast<std::size_t>(kIrisFitterValues), 0.0f);
    // Rows 0 and 1 have no weight set, so they give their bias, 211 and 15, for any finite input.
    bias[0] = float(kContourValues);
    bias[1] = float(kIrisValues);
    const auto copy = [&](std::int32_t row, std::int32_t input) {
        weights[static_cast<std::size_t>(row * kEyeModelValues + input)] = 1.0f;
    };
    for (std::int32_t i = 0; i < kContourValues; ++i) copy(2 + i, 2 + i);
    // Iris value 0 moves from input 215 to output 213, since rows 0 to 212 hold the header and the
    // contour. Inputs 213 and 214 are read by no row.
    for (std::int32_t i = 0; i < kIrisValues; ++i) copy(2 + kContourValues + i, 2 + 213 + i);
    return {labels::linear,
            {kEyeModelValues, 1, 1},
            {kIrisFitterValues, 1, 1},
            {kEyeModelValues, kIrisFitterValues},
            {{{kIrisFitterValues, kEyeModelValues}, weights}, {{kIrisFitterValues}, bias}},
            {},
            {}};
}

}  // namespace

nw::ModuleRecord meshNetworkRecord(const std::vector<char>& tflite_model) {
    const std::vector<std::int32_t> input = {3, 192, 192}, output = {1405, 1, 1};
    const nw::ModuleRecord adapter{labels::adapter_tflite, input, output, {}, {}, {}, tflite_model};
    return {labels::sequential, input, output, {}, {}, {adapter}, {}};
}

nw::ModuleRecord irisNetworkRecord(const std::vector<char>& tflite_model) {
    const std::vector<std::int32_t> input = {3, 64, 64};
    const nw::ModuleRecord adapter{labels::adapter_tflite, input, {kEyeModelValues, 1, 1}, {}, {}, {}, tflite_model};
    return {labels::sequential, input, {kIrisFitterValues, 1, 1}, {}, {}, {adapter, irisSelection()}, {}};
}

std::string meshFileBytes(const std::vector<char>& tflite_model, const std::vector<unsigned char>& key) {
    return networkFileBytes(meshNetworkRecord(tflite_model), key);
}

std::string irisFileBytes(const std::vector<char>& tflite_model, const std::vector<unsigned char>& key) {
    return networkFileBytes(irisNetworkRecord(tflite_model), key);
}

}  // namespace qel::tools::model_set
