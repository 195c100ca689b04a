#pragma once
// The emotion analyser's model file, made from the public tfjs emotion graph (64 x 64 gray,
// (g / 255 - 0.5) * 2 in; seven logits angry, disgust, fear, happy, sad, surprise, neutral,
// then a softmax): an ONNX graph whose input takes the raw 0..255 crop (Mul and Add ahead of
// the first convolution), without the softmax, ending in a 0/1 selection 7 -> 4 that keeps
// happy, neutral, angry and surprise in the analyser's output order. The graph is also
// written alone, a reference for tests that run it through another runtime.
#include <string>
#include <vector>

#include "model_set/tfjs_graph.h"

namespace qel::tools::model_set {

std::string emotionOnnx(const TfjsGraph& graph);
// The emotion block's graph: its standardised RGB planes t [1, 3, 64, 64] in, made the gray
// 0..255 crop by one 1 x 1 convolution (127.5 (t + 1) weighted 0.2989, 0.587, 0.114), the seven
// logits out in the block's label order (angry, disgust, fear, happy, neutral, sad, surprise),
// no softmax.
std::string emotionBlockOnnx(const TfjsGraph& graph);

struct EmotionGeometry {
    int side;
    float left_x, right_x, eye_y;
};
const EmotionGeometry& emotionGeometry();

// The analyser file (plain) around the ONNX graph as one record.
std::string emotionAnalyserFileBytes(const std::string& onnx_graph);

}  // namespace qel::tools::model_set
