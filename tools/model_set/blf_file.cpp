#include "model_set/blf_file.h"

#include <sstream>
#include <stdexcept>

#include "cnn/labels.h"
#include "network_writer/network_writer.h"

namespace qel::tools::model_set {

namespace nw = network_writer;

namespace {

// Square input of `side` pixels; the first layer at `stride`, the other three at twice it.
BlfOptions squareOptions(float min_scale, std::int32_t side, std::int32_t stride) {
    BlfOptions options;
    options.min_scale = min_scale;
    options.max_scale = 0.75f;
    options.input_height = options.input_width = side;
    options.strides = {stride, 2 * stride, 2 * stride, 2 * stride};
    return options;
}

}  // namespace

BlfOptions blfFrontOptions() { return squareOptions(0.1484375f, 128, 8); }

BlfOptions blfBackOptions() { return squareOptions(0.15625f, 256, 16); }

std::vector<Anchor> blfAnchors(const BlfOptions& options) {
    std::vector<Anchor> anchors;
    const std::size_t layers = options.strides.size();
    for (std::size_t layer = 0; layer < layers;) {
        std::size_t same_stride = layer;
        while (same_stride < layers && options.strides[same_stride] == options.strides[layer]) ++same_stride;
        const std::size_t per_cell = 2 * (same_stride - layer);
        const int stride = options.strides[layer];
        const int rows = (options.input_height + stride - 1) / stride;
        const int cols = (options.input_width + stride - 1) / stride;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                for (std::size_t k = 0; k < per_cell; ++k)
                    anchors.push_back({(float(x) + options.anchor_offset_x) / float(cols),
                                       (float(y) + options.anchor_offset_y) / float(rows), 1.0f, 1.0f});
        layer = same_stride;
    }
    return anchors;
}

std::int32_t blfOutputValues(std::size_t anchors) { return static_cast<std::int32_t>(2 + 17 * anchors); }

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

    const std::vector<std::int32_t> input = {3, options.input_height, options.input_width};
    const std::vector<std::int32_t> output = {blfOutputValues(anchors.size()), 1, 1};
    nw::ModuleRecord adapter{cnn::labels::adapter_tflite, input, output, {}, {}, {}, tflite_model};
    writer.network(nw::ModuleRecord{cnn::labels::sequential, input, output, {}, {}, {adapter}, {}});
    return out.str();
}

}  // namespace qel::tools::model_set
