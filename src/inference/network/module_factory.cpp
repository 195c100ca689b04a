#include "inference/network/module_factory.h"

#include "cnn/convolution/spatial_convolution.h"
#include "cnn/labels.h"
#include "cnn/layers/channel_structure.h"
#include "cnn/layers/elementwise.h"
#include "cnn/layers/linear.h"
#include "cnn/layers/pooling.h"
#include "inference/network/containers.h"
#include "inference/onnx_adapter/adapter_onnx.h"
#include "cnn/tflite/adapter_tflite.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

#include <memory>
#include <string>

namespace qel::cnn {

namespace {

using utils::binaryio::bifstream;
using utils::binaryio::loadIntBin;
namespace layers = meat_simd128;

using Builder = cv::Ptr<Module> (*)(bifstream&, const RuntimeSettings&);

// Builds a class whose constructor takes the stream and the fixed variant arguments.
template <typename T, auto... Variant>
cv::Ptr<Module> build(bifstream& stream, const RuntimeSettings&) {
    return cv::Ptr<Module>(std::make_shared<T>(stream, Variant...));
}

// Builds a class that takes its own copy of the runtime settings.
template <typename T>
cv::Ptr<Module> buildWithSettings(bifstream& stream, const RuntimeSettings& settings) {
    return cv::Ptr<Module>(std::make_shared<T>(stream, settings));
}

// The convolution takes its settings and whether its record carries one padding value.
template <bool OnePadding>
cv::Ptr<Module> buildConvolution(bifstream& stream, const RuntimeSettings& settings) {
    return cv::Ptr<Module>(std::make_shared<layers::SpatialConvolution>(stream, settings, OnePadding));
}

struct ModuleType {
    std::uint32_t tag;
    Builder build;
};

// One row per type tag: the tag and how to build its class from the stream positioned
// after the tag.
const ModuleType kModuleTypes[] = {
    {labels::sequential, buildWithSettings<layers::Sequential>},
    {labels::depth_concat, buildWithSettings<layers::DepthConcat>},
    {labels::depth_sum, build<layers::DepthSum, 1>},
    {labels::depth_sum_v2, build<layers::DepthSum, 2>},
    {labels::narrow, build<layers::Narrow>},
    {labels::view, build<layers::View>},
    {labels::copy, build<layers::Copy>},
    {labels::relu, build<layers::ReLU>},
    {labels::sigmoid, build<layers::Sigmoid>},
    {labels::tanh, build<layers::Tanh>},
    {labels::mul_constant, build<layers::MulConstant>},
    {labels::prelu, build<layers::PReLU>},
    {labels::spatial_batch_normalization, build<layers::SpatialBatchNormalization>},
    {labels::l2_normalize, build<layers::L2Normalize, false>},
    {labels::l2_normalize_groups, build<layers::L2Normalize, true>},
    {labels::spatial_max_pooling, build<layers::SpatialMaxPooling, false>},
    {labels::spatial_max_pooling_padded, build<layers::SpatialMaxPooling, true>},
    {labels::spatial_average_pooling, build<layers::SpatialAveragePooling, false>},
    {labels::spatial_average_pooling_padded, build<layers::SpatialAveragePooling, true>},
    {labels::linear, build<layers::Linear, false>},
    {labels::linear_grouped, build<layers::Linear, true>},
    {labels::spatial_convolution, buildConvolution<false>},
    {labels::spatial_convolution_square_pad, buildConvolution<true>},
    {labels::adapter_tflite, buildWithSettings<AdapterTFLite>},
    {labels::adapter_onnx, buildWithSettings<AdapterONNX>},
};

// Containers read their children through readModule, so nesting is recursion: a file may
// not nest deeper than any real network does.
constexpr int kMaxNesting = 64;
thread_local int nesting = 0;

struct NestingLevel {
    NestingLevel() {
        QEL_ASSERT(nesting < kMaxNesting, 0x2c7e91d5);  // before counting: a refusal leaves no level behind
        ++nesting;
    }
    ~NestingLevel() { --nesting; }
};

}  // namespace

cv::Ptr<Module> readModule(bifstream& stream, RuntimeSettings settings) {
    const NestingLevel level;
    const std::uint32_t tag = std::uint32_t(loadIntBin(stream));
    for (const ModuleType& type : kModuleTypes)
        if (type.tag == tag) return type.build(stream, settings);
    if (tag == labels::gpu_module)
        QEL_ASSERT_EXPLAINED(false, 0x78121b36, "This Orvane build does not support running the model on GPU.",
                             "Disable the `with_cuda` parameter in the configuration file or use the Orvane build "
                             "with GPU support.");
    QEL_ERROR(0xd4b263ee, "wrong cnn module label");
}

// The data read is no network of this engine: a file of another kind, or a model read with
// another model's key.
const char* const kNotANetwork = "the data is no network of this engine: another file, or another model's key";

cv::Ptr<Module> readNetwork(bifstream& stream, RuntimeSettings settings) {
    const std::int32_t start_label = loadIntBin(stream);
    if (start_label == (int32_t) labels::network_start) {
        QEL_ASSERT_EXPLAINED(loadIntBin(stream) == (int32_t) labels::sequential, 0x5e7d0a02, kNotANetwork, "");
        cv::Ptr<Module> network(std::make_shared<meat_simd128::Sequential>(stream, settings));
        QEL_ASSERT_EXPLAINED(loadIntBin(stream) == (int32_t) labels::network_end, 0x5e7d0a03, kNotANetwork, "");
        return network;
    }
    if (start_label == (int32_t) labels::adapter_onnx)
        return cv::Ptr<Module>(std::make_shared<AdapterONNX>(stream, settings));
    if (start_label == (int32_t) labels::adapter_tflite)
        return cv::Ptr<Module>(std::make_shared<AdapterTFLite>(stream, settings));
    QEL_ASSERT_EXPLAINED(start_label == (int32_t) labels::network_start, 0x5e7d0a01, kNotANetwork, "");
    return {};
}

}  // namespace qel::cnn
