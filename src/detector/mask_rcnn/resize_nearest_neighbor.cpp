/*
 * Resamples one picture by copying whole pixels as raw bytes, so float32 and uint8 take the same
 * loop and values pass through unchanged. The registration carries two callbacks: prepare checks
 * shapes and types, and invoke relies on those checks when it indexes dimensions and copies.
 * Nothing is kept between calls.
 */
#include "detector/mask_rcnn/resize_nearest_neighbor.h"

#include "cnn/tflite/interpreter/custom_op.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qel::processing {

namespace {

using namespace qel::tflite;

// The output keeps its declared shape; it is not resized from input 1. Batch 1 and equal channel
// counts and types let invoke treat both tensors as one packed picture with a common pixel size.
Status prepare(Context* context, Node* node) {
    QEL_TFLITE_ENSURE_EQ(context, NumInputs(node), 2);
    const Tensor* input = GetInput(context, node, 0);
    const Tensor* output = GetOutput(context, node, 0);
    if (!input || !output) {
        context->ReportError("ResizeNearestNeighbor needs an input and an output tensor");
        return kError;
    }
    QEL_TFLITE_ENSURE_EQ(context, NumDimensions(input), NumDimensions(output));
    QEL_TFLITE_ENSURE_EQ(context, NumDimensions(input), 4);
    QEL_TFLITE_ENSURE_EQ(context, SizeOfDimension(input, 3), SizeOfDimension(output, 3));
    QEL_TFLITE_ENSURE_EQ(context, SizeOfDimension(input, 0), 1);
    QEL_TFLITE_ENSURE_EQ(context, input->type, output->type);
    return kOk;
}

// Maps the last output index onto the last input index: 4 cells to 7 gives 3 / 6 = 0.5. A single
// output cell has index 0 only and so reads cell 0 whatever the scale.
float axisScale(int in, int out) {
    return out > 1 ? static_cast<float>(in - 1) / static_cast<float>(out - 1)
                   : static_cast<float>(in) / static_cast<float>(out);
}

// Halves round away from zero: with scale 0.5 and 4 input cells, indices 0 to 6 read 0, 1, 1, 2,
// 2, 3, 3. The limit keeps float error from reaching past the last cell.
int source(int out_index, float scale, int in_size) {
    return std::min(in_size - 1, static_cast<int>(std::round(scale * static_cast<float>(out_index))));
}

Status invoke(Context* context, Node* node) {
    const Tensor* input = GetInput(context, node, 0);
    Tensor* output = GetOutput(context, node, 0);
    if (input->type != TensorType::kFloat32 && input->type != TensorType::kUInt8) return kError;
    const int in_h = input->dims[1], in_w = input->dims[2];
    const int out_h = output->dims[1], out_w = output->dims[2], channels = output->dims[3];
    // An empty output has nothing to write; an empty input under a non-empty one has nothing to read.
    if (out_h < 1 || output->elementCount() == 0) return kOk;
    if (in_h < 1 || in_w < 1) return kError;
    const float scale_y = axisScale(in_h, out_h), scale_x = axisScale(in_w, out_w);
    const std::size_t pixel = static_cast<std::size_t>(channels) * elementSize(input->type);
    const char* in = static_cast<const char*>(input->data);
    char* out = static_cast<char*>(output->data);
    for (int y = 0; y < out_h; ++y) {
        const char* row = in + static_cast<std::size_t>(source(y, scale_y, in_h)) * in_w * pixel;
        for (int x = 0; x < out_w; ++x, out += pixel)
            std::memcpy(out, row + static_cast<std::size_t>(source(x, scale_x, in_w)) * pixel, pixel);
    }
    return kOk;
}

Registration makeRegistration() {
    Registration r;
    r.prepare = prepare;
    r.invoke = invoke;
    return r;
}

}  // namespace

const Registration* registerResizeNearestNeighbor() {
    static const Registration registration = makeRegistration();
    return &registration;
}

}  // namespace qel::processing
