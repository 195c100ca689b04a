#pragma once
// The glasses and human pose blocks' model files: the public .tflite networks unedited, each
// between a .tflite front that turns the block's input planes into the network's input and a
// record that turns the network's outputs into the block's.
//
// Glasses (glasses/fp16_model.tflite, [1, 64, 128, 3] -> [1, 1]): the file is framed (label,
// network size, network, eye band record). The block resamples the band of the face square that
// the record names, kGlassesBand (the eyes of the ORL faces lie at 0.28 of the square's height and
// 0.50 of its width, 0.27 of its side apart, and the band is two eye distances wide), straight to
// the network's 64 x 128, gray standardised over the band, and gives each value as 128 + k z,
// three equal channels. The network runs unedited; its output is negative for glasses, and a
// Linear layer gives r = -o + kGlassesOffset, so that o = 0 is rescaled by the block to 0.78 (its
// threshold) and glasses rise above it.
//
// Human pose (@mediapipe/pose's pose_landmark_heavy.tflite, [1, 256, 256, 3] RGB in 0..1 ->
// five outputs, the heatmaps [1, 64, 64, 39]): the block gives [3, 256, 192] planes in B, G, R
// order, each (v - mean) / deviation with the ImageNet values in R, G, B order. The front undoes
// that normalisation into R, G, B in 0..1 and pads 32 zero columns on either side; the network
// runs unedited; a last .tflite record takes the heatmaps of the 17 COCO points (network points
// 0, 2, 5, 7, 8, 11-16, 23-28) over the columns of the block's 192 (8-55). The file takes a
// variable batch, one entry at a time (a chain of .tflite records).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qel::tools::model_set {

constexpr std::int32_t kGlassesRows = 64, kGlassesCols = 128;
constexpr float kGlassesSpread = 140.f;  // k
// The band record: top, left, height, width (fractions of the square), level 128, spread k.
constexpr float kGlassesBand[6] = {18.f / 118, 27.f / 118, 32.f / 118, 64.f / 118, 128.f, kGlassesSpread};
constexpr float kGlassesOffset = -0.938f;  // 0.78 (53.9 - 1) - 42.2: o = 0 lands on 0.78

constexpr std::int32_t kPoseRows = 256, kPoseCols = 192;
// The network's point behind each of the 17 COCO points, in COCO order.
extern const std::array<int, 17> kPoseCocoPoints;
// The label map file of the installed pose block: {"0": "nose", ..., "16": "right_ankle"}.
std::string poseLabelMapJson();

// The pose front alone, [1, 256, 192, 3] -> [1, 256, 256, 3].
std::vector<char> poseFrontTflite();

// Enciphered block files ({3, kGlassesRows, kGlassesCols} -> {1, 1, 1} and {3, 256, 192} ->
// {17, 64, 48}), read back before they are returned.
std::string glassesBlockFileBytes(const std::vector<char>& glasses_tflite, const std::vector<unsigned char>& key);
std::string poseBlockFileBytes(const std::vector<char>& pose_tflite, const std::vector<unsigned char>& key);

}  // namespace qel::tools::model_set
