#pragma once
// The custom operator "ResizeNearestNeighbor" of the Mask R-CNN models: nearest-neighbour
// resampling of a (1, height, width, channels) float32 or uint8 tensor to the output shape
// the model declares, with input and output corners aligned. Input 1 (the size) is not read.
namespace qel::tflite {
struct Registration;
}

namespace qel::processing {

// The operator's one static registration.
const qel::tflite::Registration* registerResizeNearestNeighbor();

}  // namespace qel::processing
