/*
 * Prepares a TensorFlow Lite detector for the engine: swaps the colour order its first convolution
 * expects, computes the anchor grid for its input size, and writes model and anchors as an
 * enciphered file in one of two layouts. Both writers derive the anchors from the same options and
 * size the network's output from their count, so options, anchors and model have to belong
 * together. The channel swap is a separate step on the model's bytes, done before they are handed
 * to a writer.
 */
#include "model_set/blf_file.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "cnn/labels.h"
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "cnn/tflite/interpreter/model_checks.h"
#include "model_format_generated.h"
#include "network_writer/network_writer.h"

namespace qel::tools::model_set {

namespace nw = network_writer;

namespace {

// Square input of `side` pixels; the first layer at `stride`, the other three at twice it.
BlfOptions squareOptions(float min_scale, std::int32_t side, std::int32_t stride) {
    BlfOptions options;
    // Both scales go into the file written by blfFileBytes; blfAnchors does not use them and gives
    // each anchor a size of 1.
    options.min_scale = min_scale;
    options.max_scale = 0.75f;
    options.input_height = options.input_width = side;
    options.strides = {stride, 2 * stride, 2 * stride, 2 * stride};
    return options;
}

namespace format = tflite::format;

// The one operator that reads `tensor`; fails when none or several do.
const format::Operator& onlyReader(const format::Model& model, const format::SubGraph& graph, int tensor,
                                   const std::vector<int>& allowed) {
    const format::Operator* reader = nullptr;
    for (const format::Operator* op : *graph.operators())
        for (const int input : *op->inputs())
            if (input == tensor) {
                // An operator that lists the tensor twice is refused here as well.
                if (reader) throw std::runtime_error("the model's input reaches more than one operator");
                reader = op;
            }
    if (!reader) throw std::runtime_error("nothing reads the model's input");
    const int code = tflite::operatorInfo(model, reader->opcode_index()).builtin_code;
    if (std::find(allowed.begin(), allowed.end(), code) == allowed.end())
        throw std::runtime_error("the model's input reaches an operator other than a convolution");
    return *reader;
}

}  // namespace

// Works on its own copy of the model and edits the weights in place, so the buffer's size and
// offsets stay unchanged. A second call would restore the original order.
std::vector<char> reverseFirstConvolutionChannels(std::vector<char> tflite_model) {
    // Everything below follows offsets stored in the buffer, so it has to be verified first.
    flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(tflite_model.data()), tflite_model.size());
    if (!format::VerifyModelBuffer(verifier)) throw std::runtime_error("not a .tflite model");
    const format::Model& model = *format::GetModel(tflite_model.data());
    const format::SubGraph& graph = *model.subgraphs()->Get(0);
    int tensor = graph.inputs()->Get(0);
    const format::Operator* conv = nullptr;
    // Follows the input through any number of Pad operators, which leave the channel order alone,
    // to the first convolution.
    while (!conv) {
        const format::Operator& op = onlyReader(model, graph, tensor, {tflite::kPad, tflite::kConv2D});
        if (tflite::operatorInfo(model, op.opcode_index()).builtin_code == tflite::kConv2D)
            conv = &op;
        else
            tensor = op.outputs()->Get(0);
    }
    int filter = conv->inputs()->Get(1);
    // Half-precision weights can reach the convolution through a Dequantize; the stored constant
    // is then that operator's input.
    for (const format::Operator* op : *graph.operators())
        if (op->outputs()->Get(0) == filter &&
            tflite::operatorInfo(model, op->opcode_index()).builtin_code == tflite::kDequantize)
            filter = op->inputs()->Get(0);
    const format::Tensor& weights = *graph.tensors()->Get(flatbuffers::uoffset_t(filter));
    // Bytes per weight. Other types get 0 and are refused below, quantised ones included.
    const std::size_t element = weights.type() == format::TensorType::FLOAT32   ? 4
                                : weights.type() == format::TensorType::FLOAT16 ? 2
                                                                                : 0;
    const auto* data = tflite::constantData(model, weights);
    if (!element || !data || !weights.shape() || weights.shape()->size() != 4 || weights.shape()->Get(3) != 3)
        throw std::runtime_error("the first convolution's filter is no float constant of three input channels");
    std::size_t values = 1;
    for (const int d : *weights.shape()) values *= std::size_t(d);
    // This equality keeps the swaps below inside the constant.
    if (data->size() != values * element) throw std::runtime_error("the first convolution's filter has other sizes");
    // The constant lies inside tflite_model but is reached through a const view; its offset from
    // the start gives a writable pointer to the same bytes.
    char* bytes = tflite_model.data() + (reinterpret_cast<const char*>(data->data()) - tflite_model.data());
    // Channels are the last axis, so each run of three weights is one kernel position. The first
    // and third are exchanged as raw bytes: with 2-byte weights, bytes 0-1 swap with 4-5 and 2-3
    // stay.
    for (std::size_t pixel = 0; pixel < values / 3; ++pixel)
        std::swap_ranges(bytes + pixel * 3 * element, bytes + (pixel * 3 + 1) * element, bytes + (pixel * 3 + 2) * element);
    return tflite_model;
}

BlfOptions blfFrontOptions() { return squareOptions(0.1484375f, 128, 8); }

BlfOptions blfBackOptions() { return squareOptions(0.15625f, 256, 16); }

// Neighbouring layers of equal stride share one grid, with two anchors per layer in each cell. A
// 128 input with strides 8, 16, 16, 16 gives 16 * 16 * 2 = 512 and 8 * 8 * 6 = 384, together 896;
// the 256 input with doubled strides gives the same count. The order is row, column, then anchor
// within the cell, and it matters because anchors are stored without an index.
std::vector<Anchor> blfAnchors(const BlfOptions& options) {
    std::vector<Anchor> anchors;
    const std::size_t layers = options.strides.size();
    for (std::size_t layer = 0; layer < layers;) {
        std::size_t same_stride = layer;
        while (same_stride < layers && options.strides[same_stride] == options.strides[layer]) ++same_stride;
        const std::size_t per_cell = 2 * (same_stride - layer);
        const int stride = options.strides[layer];
        // Rounds up, so a partly covered last cell counts: 128 at stride 8 gives 16 rows, 130
        // would give 17.
        const int rows = (options.input_height + stride - 1) / stride;
        const int cols = (options.input_width + stride - 1) / stride;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                for (std::size_t k = 0; k < per_cell; ++k)
                    anchors.push_back({(float(x) + options.anchor_offset_x) / float(cols),
                                       (float(y) + options.anchor_offset_y) / float(rows), 1.0f, 1.0f});
        // The inner loop has moved at least one layer on, so the outer one ends.
        layer = same_stride;
    }
    return anchors;
}

// For 896 anchors this is 2 + 17 * 896 = 15234.
std::int32_t blfOutputValues(std::size_t anchors) { return static_cast<std::int32_t>(2 + 17 * anchors); }

// The fields have no names in the file, so the order of these writes is the format: options,
// anchors between their labels, then the network.
std::string blfFileBytes(const std::vector<char>& tflite_model, const BlfOptions& options,
                         const std::vector<unsigned char>& key) {
    if (key.empty()) throw std::invalid_argument("model files are enciphered");
    const std::vector<Anchor> anchors = blfAnchors(options);
    std::ostringstream out;
    nw::RecordWriter writer(out, key);
    writer.int32(kBlfStartLabel);
    writer.float32(options.min_scale);
    writer.float32(options.max_scale);
    writer.int32(options.input_height);
    writer.int32(options.input_width);
    writer.float32(options.anchor_offset_x);
    writer.float32(options.anchor_offset_y);
    // Strides are written without a count, unlike the anchors below.
    for (const std::int32_t stride : options.strides) writer.int32(stride);
    writer.float32(options.interpolated_scale_aspect_ratio);
    writer.int32(options.reduce_boxes_in_lowest_layer);
    writer.float32(options.aspect_ratio);
    writer.int32(options.fixed_anchor_size);
    writer.int32(options.scores_first);
    writer.int32(kBlfAnchorLabel);
    writer.int32(static_cast<std::int32_t>(anchors.size()));
    for (const Anchor& anchor : anchors) writer.floats({anchor.begin(), anchor.end()});
    writer.int32(kBlfEndLabel);

    // Sizes run channels, height, width, not the height, width, channels order usual for
    // TensorFlow Lite images.
    const std::vector<std::int32_t> input = {3, options.input_height, options.input_width};
    const std::vector<std::int32_t> output = {blfOutputValues(anchors.size()), 1, 1};
    nw::ModuleRecord adapter{cnn::labels::adapter_tflite, input, output, {}, {}, {}, tflite_model};
    // The adapter is the single child of a sequential record with the same input and output sizes;
    // the block file below stores the adapter without this wrapper.
    writer.network(nw::ModuleRecord{cnn::labels::sequential, input, output, {}, {}, {adapter}, {}});
    return out.str();
}

std::string blfBlockFileBytes(const std::vector<char>& tflite_model, const BlfOptions& options,
                              const std::vector<unsigned char>& key) {
    if (key.empty()) throw std::invalid_argument("model files are enciphered");
    const std::vector<Anchor> anchors = blfAnchors(options);
    const std::vector<std::int32_t> input = {3, options.input_height, options.input_width};
    const std::vector<std::int32_t> output = {blfOutputValues(anchors.size()), 1, 1};
    // Serialised on its own first, because its byte length has to precede it in the file.
    const std::string network =
        nw::networkBytes(nw::ModuleRecord{cnn::labels::adapter_tflite, input, output, {}, {}, {}, tflite_model});
    std::ostringstream out;
    nw::RecordWriter writer(out, key);
    // The constant is above the largest int32, so the cast keeps its bit pattern as a negative
    // number.
    writer.int32(static_cast<std::int32_t>(0x8034dbe2));
    writer.int32(static_cast<std::int32_t>(network.size()));
    writer.bytes(network.data(), network.size());
    writer.int32(static_cast<std::int32_t>(anchors.size()));
    // The block's anchor record: centre x, centre y, y scale, x scale.
    for (const Anchor& a : anchors) writer.floats({a[0], a[1], a[3], a[2]});
    return out.str();
}

}  // namespace qel::tools::model_set
