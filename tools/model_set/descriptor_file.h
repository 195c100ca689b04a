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
#include <cstdint>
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

// The template extractor's "1000" parts. The backbone takes [1, 3, 150, 150] raw R, G, B values
// of the block's aligned crop (the alignment's five-point layout), resamples them bilinearly to
// the descriptor's training chip (150 px, padding 0.25 around the 68-point mean face: crop
// position = scale x chip position + shift, edges clamped) by two constant matrix products, and
// runs the descriptor, its normalisation folded into the first convolution, up to the spatial
// mean, [1, 256]. The heads take those values, [1, 256, 1, 1], to the descriptor's 128, minus
// `mean` (descriptor_mean.h), and then through a fixed map made from no face, as one Gemm: the
// features head to 512 values by a map
// whose columns are orthonormal (distances between descriptors kept, their values spread over
// 512 elements), the small-features head to 64 values by a map whose rows are orthonormal (a
// projection onto 64 directions). The block normalises both to length 1.
struct ChipMap {
    double scale, shift_x, shift_y;
};
ChipMap descriptorChipMap();
std::string templateBackboneOnnx(const DescriptorWeights& weights);
std::string templateFeaturesHeadOnnx(const DescriptorWeights& weights, const std::vector<double>& mean);
std::string templateSmallFeaturesHeadOnnx(const DescriptorWeights& weights, const std::vector<double>& mean);
// The descriptor's 128 values of a backbone output, in double.
std::vector<double> descriptorValues(const DescriptorWeights& weights, const std::vector<float>& backbone);
// `count` vectors of `length` values (count <= length) from the standard's fixed generator
// seeded with `seed`, uniform in (-1, 1), made orthonormal by Gram-Schmidt in double precision.
std::vector<std::vector<double>> seededOrthonormalVectors(std::uint32_t seed, int count, int length);

// Heads of the 1024 + 32 value method: 128 -> 1024, the identity on the first 128 values and 0
// elsewhere; 128 -> 32, seeded orthonormal rows times 2.
std::string paddingHeadFileBytes();
std::string preselectionHeadFileBytes();

}  // namespace qel::tools::model_set
