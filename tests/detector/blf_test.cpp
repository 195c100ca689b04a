#include "detector/blf/blf_adapter.h"

#include <gtest/gtest.h>

#include <iostream>

#include "detector/photo_faces.h"
#include "detector/real_models.h"

namespace qel {
namespace {

using namespace detector_test;

class BlfTest : public testing::Test {
protected:
    void SetUp() override { useInstalledKeyTable(); }
    cnn::RuntimeSettings settings;
};

std::vector<cv::Rect> rects(BlfAdapter& adapter, const cv::Mat& image) {
    std::vector<cv::Rect> out;
    adapter.detect(imageOf(image), out, false);
    return out;
}

TEST_F(BlfTest, Explore) {
    for (const char* side : {"front", "back"}) {
        BlfAdapter adapter(modelPath(std::string("blf_") + side + ".bin"), std::string("blf-") + side, settings, 0.5f, 0.3f, 0.5f);
        for (const PhotoFaces& p : photoFaces()) {
            std::vector<DetectedRect> records;
            adapter.detect(imageOf(photo(p.name)), records, false);
            std::cout << side << " " << p.name << ":";
            for (auto& r : records) std::cout << " " << r.rect << "@" << r.score;
            std::cout << "\n";
        }
    }
}

}  // namespace
}  // namespace qel
