#pragma once
// Face features from the ORL faces (../shared/data/orl-faces, people s1-s40, ten 92 x 112 images
// each) for template tests before any recognition network exists: gallery images 1-5, probes
// 6-10. Features: pixels minus the gallery mean, times a seeded Gaussian 10,304 x 512 matrix,
// L2-normalised; small features: the gallery's first 32 principal axes, L2-normalised.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "recognizer/buffered_template.h"
#include "recognizer/method_params.h"
#include "recognizer/template_chunk.h"

namespace test_support {

struct OrlFace {
    int person;                 // 0 to 39
    std::vector<float> features;  // 512 values
    std::vector<float> small;     // 32 values
};

struct OrlSet {
    std::vector<OrlFace> gallery;  // images 1-5 of every person
    std::vector<OrlFace> probes;   // images 6-10
};

// A change made to every image before its features are computed (gray, 92 x 112, 8-bit).
using OrlImageChange = std::function<cv::Mat(const cv::Mat&)>;

// Empty when the folder is missing.
OrlSet orlFeatures(const std::string& orl_dir, unsigned seed);

// One set per change (an empty change: the images as they are), each under the mean,
// projection and principal axes of the unchanged gallery; empty when the folder is missing.
std::vector<OrlSet> orlFeatureSets(const std::string& orl_dir, unsigned seed, const std::vector<OrlImageChange>& changes);

// The folder of the ORL faces under the shared data.
std::string orlDirectory();

// Templates of `method` (512 + 32 features) from faces.
std::vector<std::unique_ptr<murn::vultex::BufferedTemplate>> orlTemplates(const murn::vultex::MethodParams& method,
                                                                          murn::vultex::TemplateChunkAllocator& allocator,
                                                                          const std::vector<OrlFace>& faces);

}  // namespace test_support
