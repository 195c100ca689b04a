#pragma once
// RetinaFace model files for the tests: the parameter block and a small .tflite network whose
// nine outputs follow the input size. At each level (stride s) an s x s convolution of stride
// s gives every cell the mean red value b (0..255) of its block: anchor 0's face logit is
// 0.1 b - 12.75 against a background logit of 0, so a white or red block scores about 1 and a
// black or blue one about 3e-6; anchor 1 never scores. Box offsets are 0 (the anchor's box), point offsets
// fixed (kPointOffsets, in anchor sizes from the anchor's centre).
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace detector_test {

constexpr std::array<float, 10> kPointOffsets = {-0.2f, -0.2f, 0.2f, -0.2f, 0.f, 0.05f, -0.15f, 0.25f, 0.15f, 0.25f};

struct RetinafaceFile {
    std::array<std::int32_t, 3> strides = {8, 16, 32};  // anchor 0 of each level: (0, 0, s - 1, s - 1)
    std::int32_t min_face_size = 24;
    std::int32_t max_face_size = 48;
    std::int32_t start_face_size = 32;
    float scale_step = 2.f;
    // Model output i goes to decoder slot output_order[i]; the model writes its outputs so
    // that this order puts them right.
    std::vector<std::int32_t> output_order = {4, 0, 8, 1, 7, 2, 6, 3, 5};
    std::int32_t anchor_count = 2;
    std::array<float, 10> point_offsets = kPointOffsets;  // eyes, nose, mouth corners
    float height_offset = 0;                             // the box height is exp(offset) anchor heights
};

// The whole file, enciphered with the tests' "refa-a" key (or `key_name`'s).
std::string retinafaceFileBytes(const RetinafaceFile& file, const std::string& key_name = "refa-a");

// A temporary file holding `bytes`, removed with the object.
struct TempFile {
    explicit TempFile(const std::string& bytes, const std::string& tag = "model");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::string path;
};

}  // namespace detector_test
