#pragma once
// The shape of a value of a channels-last network the model-set tool builds, and the side a
// window operation gives.
namespace qel::tools::model_set {

struct ValueShape {
    int h, w, c;
};

// SAME padding keeps ceil(in / stride); VALID fits whole windows.
inline int windowOutSide(int in, int kernel, int stride, bool same) {
    return same ? (in + stride - 1) / stride : (in - kernel) / stride + 1;
}

}  // namespace qel::tools::model_set
