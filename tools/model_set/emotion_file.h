#pragma once
// The emotion analyser's model file, made from the public tfjs emotion graph (64 x 64 gray,
// (g / 255 - 0.5) * 2 in; seven logits angry, disgust, fear, happy, sad, surprise, neutral,
// then a softmax): a .tflite model whose input takes the raw 0..255 crop (MUL and ADD ahead
// of the first convolution), without the softmax, ending in a 0/1 selection 7 -> 4 that keeps
// happy, neutral, angry and surprise in the analyser's output order. The same network is
// also written as an ONNX graph, a reference for tests that run it through another runtime.
#include <string>
#include <vector>

#include "model_set/tfjs_graph.h"

namespace qel::tools::model_set {

std::vector<char> emotionTflite(const TfjsGraph& graph);
std::string emotionOnnx(const TfjsGraph& graph);

struct EmotionGeometry {
    int side;
    float left_x, right_x, eye_y;
};
const EmotionGeometry& emotionGeometry();

// The analyser file (plain) around the .tflite model.
std::string emotionAnalyserFileBytes(const std::vector<char>& tflite_model);

}  // namespace qel::tools::model_set
