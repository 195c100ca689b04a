#pragma once
// BLF model files for the tests: the options and anchors given, and a .tflite network on a
// 4 x 4 input whose two outputs are fixed values (regressions [1, n, 16] and scores [1, n, 1],
// in the order `scores_first` says), whatever the image.
#include <array>
#include <string>
#include <vector>

namespace detector_test {

struct BlfFile {
    std::vector<std::array<float, 4>> anchors;  // centre x, centre y, width, height
    std::vector<float> regressions;             // 16 per anchor
    std::vector<float> scores;                  // one logit per anchor
    bool scores_first = false;                  // the options' flag
    bool network_scores_first = false;          // the network's own output order
    std::int32_t anchor_count = -1;             // written count; -1: anchors.size()
};

constexpr int kBlfInputSide = 4;

// A regression row for an anchor: the box (centre, size) and six key points, all normalised.
std::array<float, 16> blfRow(const std::array<float, 4>& anchor, float cx, float cy, float w, float h,
                             const std::array<float, 12>& points);

// The .tflite network alone: input [1, 4, 4, 3], the outputs in the network's own order.
std::vector<char> blfNetwork(const BlfFile& file);

std::string blfFileBytes(const BlfFile& file, const std::string& key_name);

}  // namespace detector_test
