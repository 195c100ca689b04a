#pragma once
// The BLF face detector's model file: a header of anchor options and the anchor table, then
// one network holding the TensorFlow Lite detector; enciphered as one key stream.
//
// Header, in order: start label; min scale, max scale (float); input height, width (int32);
// anchor offsets x, y (float); four layer strides (int32); interpolated-scale aspect ratio
// (float); reduce-lowest-layer flag (int32); aspect ratio (float); fixed-size flag (int32);
// scores-first flag (int32); anchor label; anchor count; the anchors (centre x, centre y,
// width, height); end label.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::tools::model_set {

constexpr std::int32_t kBlfStartLabel = static_cast<std::int32_t>(0xe8bc3484);
constexpr std::int32_t kBlfAnchorLabel = 0x6836c7c4;
constexpr std::int32_t kBlfEndLabel = static_cast<std::int32_t>(0xa5de8ca0);

struct BlfOptions {
    float min_scale = 0;
    float max_scale = 0;
    std::int32_t input_height = 0;
    std::int32_t input_width = 0;
    float anchor_offset_x = 0.5f;
    float anchor_offset_y = 0.5f;
    std::array<std::int32_t, 4> strides{};
    float interpolated_scale_aspect_ratio = 1.0f;
    std::int32_t reduce_boxes_in_lowest_layer = 0;
    float aspect_ratio = 1.0f;
    std::int32_t fixed_anchor_size = 1;
    std::int32_t scores_first = 0;
};

using Anchor = std::array<float, 4>;  // centre x, centre y, width, height

BlfOptions blfFrontOptions();
BlfOptions blfBackOptions();

// SSD anchors of the options (fixed-size anchors, one aspect ratio plus the interpolated
// scale): layers of equal stride form one grid, cells row by row, two anchors per layer.
std::vector<Anchor> blfAnchors(const BlfOptions& options);

// Number of values the detector network writes: the two-output header, 16 regression values
// and one score per anchor.
std::int32_t blfOutputValues(std::size_t anchors);

std::string blfFileBytes(const std::vector<char>& tflite_model, const BlfOptions& options,
                         const std::vector<unsigned char>& key);

// The model with the input channels of the convolution that reads its input (through PADs)
// reversed, its filter a float32 constant or a float16 one behind a DEQUANTIZE: a network of
// RGB input then takes BGR and the other way round. Fails on a model of another start.
std::vector<char> reverseFirstConvolutionChannels(std::vector<char> tflite_model);

// The BLF detection block's file: the frame label 0x8034dbe2, the size of the network (one
// TFLite record), the network, then the anchor block (count; centre x, centre y, y scale,
// x scale per anchor); enciphered as one key stream.
std::string blfBlockFileBytes(const std::vector<char>& tflite_model, const BlfOptions& options,
                              const std::vector<unsigned char>& key);

}  // namespace qel::tools::model_set
