#pragma once
// Darknet networks (a .cfg text and its .weights) of the layers Yolo-Fastest uses, made into one
// ONNX graph with the yolo heads decoded in the graph: depthwise and plain convolutions with
// batch normalisation (folded into the convolution) and leaky (0.1) or linear activation,
// stride-1 max pooling with "same" padding, route, shortcut, upsample, dropout as identity and
// yolo heads. Anything else in the text is refused naming the section.
#include <string>
#include <utility>
#include <vector>

namespace qel::tools::model_set {

struct DarknetSection {
    std::string type;  // "net", "convolutional", ...
    std::vector<std::pair<std::string, std::string>> values;
};

// The sections of a .cfg text, in order (comments and blank lines skipped).
std::vector<DarknetSection> readDarknetCfg(const std::string& text);

// What the graph's rows hold: one row a cell and anchor of every yolo head, in input pixels.
enum class YoloRows {
    // Input [1, 3, H, W] in [0, 1]; rows centre x, centre y, width, height, objectness times the
    // first class's probability, objectness.
    kBody,
    // Input [1, 3, H, W] of 0 to 255 (a Mul by 1/255 in front); rows x1, y1, x2, y2, objectness
    // times the best class probability, the best class's index (the first of equal ones).
    kObjects,
};

// The ONNX model bytes of the network; the output "rows" is [1, N, 6], the heads in the
// text's order, each anchor-major over the cells in row order.
std::string darknetOnnxModel(const std::string& cfg_text, const std::vector<char>& weights, YoloRows rows);

// The row count of the network's yolo heads and its input side (width, height).
struct DarknetShape {
    int width = 0, height = 0, rows = 0;
};
DarknetShape darknetShape(const std::string& cfg_text);

}  // namespace qel::tools::model_set
