#pragma once
// The sentence that model loaders add to a model file that cannot be opened.
namespace qel::models {

inline constexpr const char* kModelFileHint =
    "Model loading error. If you are using a CUDA/AVX2: make sure the `Zelvano` component was selected when "
    "installing the distribution. Alternatively, you can re-download or reinstall Orvane.";

}  // namespace qel::models
