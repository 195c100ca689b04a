#pragma once
// Small deterministic Mask R-CNN stage models and model files for the tests.
//
// First stage on a size x size picture: C2 = 4 x 4 average pooling, "FPN_P3" = 2 x 2 average
// pooling of C2, "FPN_P2" = C2 + P3 enlarged by "ResizeNearestNeighbor" / 4; per level and
// cell the object logit is rpnWeight * (sum of all channels over the 4 x 4 cells around the
// cell's anchor centre) + rpnBias ("RPNScore" through LOGISTIC, background logit 0) and the
// regression is 0 ("RPNBox").
// Head: the pooled crop's mean channel sum s gives class 1 the probability
// LOGISTIC(headWeight * s + headBias), class 0 its complement, further classes ~0; zero
// regressions ("MaskRCNNBox").
// The fields after the weights write malformed models for the refusal tests.
#include "mrcnn_model_writer/mrcnn_model_writer.h"

#include <opencv2/core/types.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace imaget {
class ImageT;
}

namespace mask_rcnn_test {

struct FirstStageSpec {
    int size = 64;
    float rpnWeight = 0.02f;
    float rpnBias = 0.0f;
    std::string imageName = "Image";
    std::vector<int> imageShape;  // empty: {1, size, size, 3}
    int scoreValues = 2;          // per anchor
    int boxValues = 4;            // per anchor
    bool flatLevel = false;       // "FPN_P3" written 3-D
    std::string levelPrefix = "FPN_";
    // Seeded 3 x 3 convolutions (RELU) on the picture before the pooling, for benchmarks of a
    // real model's cost: 3 to backboneWidth channels, backboneWidth to backboneWidth, the last
    // back to 3.
    int backboneConvolutions = 0;
    int backboneWidth = 16;
};

struct HeadSpec {
    int pool = 7;
    int channels = 3;
    int classes = 2;
    bool fiveDimensions = false;
    float headWeight = 1.0f;
    float headBias = -6.0f;  // a crop of the bright square gives about 7 to 9
    std::string className = "MaskRCNNClass";
    int boxValues = 4;                // per class
    bool emptyClassOutput = false;    // "MaskRCNNClass": a second input of shape (1, 1, 0)
};

std::vector<char> firstStageModel(const FirstStageSpec& spec);
std::vector<char> headModel(const HeadSpec& spec);

// A key table with 128-byte keys for "l-0014", "l-0018" and "share/rfd/m_106.enc" in a
// scratch folder, installed for the process while the object lives.
class TestKeys {
public:
    TestKeys();
    ~TestKeys();
    static std::vector<unsigned char> key(const std::string& name);
    std::string folder() const { return _folder; }

private:
    std::string _folder;
};

void writeFile(const std::string& path, const std::string& bytes);

constexpr const char* kKeyName = "share/rfd/m_106.enc";

// A 64 x 64 detector of bright squares about 16 model pixels wide: anchors 16 and 32, one
// ratio, stride 1, classes background and square.
qel::tools::mrcnn_model_writer::MRCNNModelDescription squareFinderModel();
// Writes the model file under kKeyName's test key; returns its path.
std::string writeModel(const TestKeys& keys, const qel::tools::mrcnn_model_writer::MRCNNModelDescription& model,
                       const std::string& name = "model.enc");
// A dark colour picture with one bright square.
std::shared_ptr<imaget::ImageT> squarePicture(cv::Size size, cv::Rect square);

}  // namespace mask_rcnn_test
