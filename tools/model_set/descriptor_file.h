#pragma once
// The public 128-value face descriptor (a ResNet of 29 convolutions in residual and
// down-sampling blocks, 150 x 150 RGB in, 128 values out, compared by Euclidean distance)
// made into the eye-aligned recognition part file: (1, 200, 200) gray crops of values g / 255
// in, (128, 1, 1) out. The part is a .tflite record of the engine's operators: a half-pixel
// bilinear resize to 150, the first convolution with its weights summed over R, G, B (gray
// stands for all three) and the channel means folded into its bias (exact: it pads nothing),
// every scale layer folded into its convolution, zero channels appended to the pooled
// shortcut and a zero row and column to a branch one short, the spatial mean, 256 -> 128.
// Also the heads of the zero-padded 1024-value method and an ONNX copy of the network
// without the resize ((1, 1, 150, 150) in), a reference for tests.
#include <map>
#include <string>
#include <vector>

namespace qel::tools::model_set {

struct DescriptorTensor {
    std::vector<int> shape;
    std::vector<float> values;
};
// The tensors by name, uint8 ones dequantised (q * scale + min).
using DescriptorWeights = std::map<std::string, DescriptorTensor>;

// `manifest` is the weights manifest's JSON text, `weights` the bytes of the one file it names.
DescriptorWeights readDescriptorWeights(const std::string& manifest, const std::vector<char>& weights);

// The part file (plain), its .tflite model and the ONNX copy.
std::vector<char> descriptorTflite(const DescriptorWeights& weights);
std::string descriptorPartFileBytes(const std::vector<char>& tflite_model);
std::string descriptorOnnx(const DescriptorWeights& weights);
// The part's front stage alone: (1, 200, 200) -> (1, 150, 150), the resize (for tests).
std::string descriptorFrontPartFileBytes();

// Heads of the 1024 + 32 value method: 128 -> 1024, the identity on the first 128 values and 0
// elsewhere; 128 -> 32, seeded orthonormal rows times 2.
std::string paddingHeadFileBytes();
std::string preselectionHeadFileBytes();

}  // namespace qel::tools::model_set
