#pragma once
// The age and gender analysers' model files, made from the public age-and-gender graph
// (62 x 62 BGR 0..255 in; age / 100 and [female, male] probabilities out):
//   - the age and the gender analyser: the gray eye-aligned crop times 1/255 in, the graph's
//     trunk with one branch; the first convolution's weights summed over the colour channels
//     and times 255; the age branch times 100 (years); the gender branch cut before its
//     softmax with its two rows swapped (logit 0 is "male");
//   - the second-generation age model: a 112 x 112 BGR crop in [0, 1] resized to 62 x 62
//     (linear), the 255 folded into the first convolution, the age branch in years;
//   - the age and gender estimation blocks' graphs: a 62 x 62 RGB crop standardised as the
//     blocks do, t = (v / 255 - 0.5) / 0.5, taken back to v by a Mul and an Add in front, the first
//     convolution's colour channels reversed; the age branch in years, or the gender branch's
//     probability of "female" (the sigmoid of the difference of its two logits) as [1, 1, 1, 1].
#include <cstdint>
#include <string>
#include <vector>

namespace qel::tools::model_set {

enum class AgeGenderGraph { kAge, kGender, kAgeSecond, kAgeBlock, kGenderBlock };

// The edited ONNX graph's bytes.
std::string ageGenderGraph(const std::vector<char>& model, AgeGenderGraph which);

// Eye targets of the analysers' 62 x 62 crops.
struct AnalyserGeometry {
    std::int32_t width, height;
    float left_x, left_y, right_x, right_y;
};
const AnalyserGeometry& ageGenderGeometry();
constexpr float kGenderThreshold = 0.5f;

// A face analyser file (plain) holding the edited graph as its network.
std::string ageAnalyserFileBytes(const std::string& graph);
std::string genderAnalyserFileBytes(const std::string& graph);
// An estimation block's file: the graph as one ONNX record of {3, side, side} in and one value
// out, enciphered under `key`.
std::string estimationBlockFileBytes(const std::string& graph, std::int32_t side, const std::vector<unsigned char>& key);
constexpr std::int32_t kAgeGenderSide = 62;
// The second-generation age model file, enciphered under `key`.
std::string ageModelSecondFileBytes(const std::string& graph, const std::vector<unsigned char>& key);

}  // namespace qel::tools::model_set
