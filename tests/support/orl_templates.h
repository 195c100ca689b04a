#pragma once
// Face features from the ORL faces (../shared/data/orl-faces, people s1-s40, ten 92 x 112 images
// each) for template tests before any recognition network exists: gallery images 1-5, probes
// 6-10. Features: pixels minus the gallery mean, times a seeded Gaussian 10,304 x 512 matrix,
// L2-normalised; small features: the gallery's first 32 principal axes, L2-normalised.
#include <memory>
#include <string>
#include <vector>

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

// Empty when the folder is missing.
OrlSet orlFeatures(const std::string& orl_dir, unsigned seed);

// The folder of the ORL faces under the shared data.
std::string orlDirectory();

// Templates of `method` (512 + 32 features) from faces.
std::vector<std::unique_ptr<murn::vultex::BufferedTemplate>> orlTemplates(const murn::vultex::MethodParams& method,
                                                                          murn::vultex::TemplateChunkAllocator& allocator,
                                                                          const std::vector<OrlFace>& faces);

}  // namespace test_support
