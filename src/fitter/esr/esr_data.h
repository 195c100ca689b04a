#pragma once
// The ESR database: the cascade of random-fern stages, the mean shape with occlusions, the
// face regions and the 3-D model of the head pose. A file of 4-byte values without labels.
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace qel::fitter {

// A shape-indexed position on the segment from landmark a to landmark b.
struct EsrSamplePosition {
    std::int32_t landmark_a = 0;
    std::int32_t landmark_b = 0;
    float along = 0;
    float across = 0;
};

// Bit i of a fern's bin is set when sample pixel_a - sample pixel_b - threshold > 0.
struct EsrFernTest {
    std::int32_t pixel_a = 0;
    std::int32_t pixel_b = 0;
    std::int32_t threshold = 0;
};

struct EsrFern {
    std::vector<EsrFernTest> tests;
    // 2^depth bins of 3L values (x, y, occlusion per landmark), bin after bin.
    std::vector<float> bins;
};

struct EsrStage {
    std::vector<EsrSamplePosition> positions;
    // Fern g * K + k is fern k of group g.
    std::vector<std::int32_t> fern_regions;
    std::vector<EsrFern> ferns;
};

struct EsrData {
    std::int32_t stages_count = 0;
    std::int32_t groups_count = 0;
    std::int32_t ferns_per_group = 0;
    std::int32_t fern_depth = 0;
    std::int32_t landmarks_count = 0;
    std::int32_t regions_count = 0;
    float face_size = 0;
    // 3L x 1 CV_32F: x, y (relative to the face centre) and occlusion per landmark.
    cv::Mat mean_shape;
    std::vector<std::int32_t> landmark_regions;
    std::vector<float> region_weights;
    std::vector<EsrStage> stages;
    std::vector<std::int32_t> model_landmarks;
    // N x 4 CV_32F: X, Y, Z, 1 per pose model point.
    cv::Mat model_points;
    std::vector<std::int32_t> extra_values;

    // Reads the database; 0 on success. On failure writes "IO Exception: " and the reason to
    // the standard error stream and returns 1, the fields keeping what was read.
    int Load(const std::string& path);
};

}  // namespace qel::fitter
