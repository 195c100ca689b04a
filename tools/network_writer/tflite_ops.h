#pragma once
// The .tflite operators the model set's converted networks are made of, each with the options
// the engine's interpreter reads; tensors are NHWC, filters OHWI, dense weights (outputs, inputs).
#include <string>

#include "network_writer/tflite_model_writer.h"

namespace qel::tflite::writer {

void conv2D(ModelWriter& w, int input, int filter, int bias, int output, bool same, int stride, bool relu);
// `builtin_code` is kMaxPool2D or kAveragePool2D.
void pool2D(ModelWriter& w, int builtin_code, int input, int output, bool same, int stride, int kernel);
// The mean over rows and columns, (1, H, W, C) to (1, C); `name` names its axes constant.
void spatialMean(ModelWriter& w, const std::string& name, int input, int output);
void fullyConnected(ModelWriter& w, int input, int weights, int output);

}  // namespace qel::tflite::writer
