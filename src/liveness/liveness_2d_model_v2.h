#pragma once
// The two-network 2D liveness model: squares enlarged about 2.7 and 4.0 times around a face
// square, each resized to 80 x 80 (blue, green, red, values 0..255, interleaved) and run
// through a network of its own; the score is the mean probability of the live class (index 1
// of three logits). The file holds the two networks one after the other, enciphered under the
// key of the model name. Not for concurrent runs: the networks' buffers are reused.
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "cnn/module.h"
#include "cnn/workspace.h"

namespace qel::cnn {
struct RuntimeSettings;
}

namespace qel {

class Liveness2DModelV2 {
public:
    static constexpr int input_size = 80;

    Liveness2DModelV2(const std::string& path, const std::string& model_name, const cnn::RuntimeSettings& settings);

    // The score of an 8-bit gray or blue-green-red image and a square face rectangle inside it.
    float estimate(const cv::Mat& image, const cv::Rect& detection);

    // The squares the two networks see: the detection grown by up to `scale` while it stays
    // strictly inside an image of `image_size`.
    static cv::Rect enlargedSquare(const cv::Rect& detection, float scale, const cv::Size& image_size);
    // An 80 x 80 CV_32FC3 crop of `image` (gray becomes three equal channels).
    static cv::Mat networkCrop(const cv::Mat& image, const cv::Rect& square);

    // The three class probabilities of `network` on one crop.
    std::vector<float> runNetwork(const cnn::Module& network, const cv::Mat& crop);
    static std::vector<float> softmax(const std::vector<float>& logits);

    const cnn::Module& innerNetwork() const { return *_inner_net; }
    const cnn::Module& outerNetwork() const { return *_outer_net; }

private:
    float _inner_scale = 2.7f;
    float _outer_scale = 4.0f;
    cv::Ptr<cnn::Module> _inner_net;
    cv::Ptr<cnn::Module> _outer_net;
    cnn::Workspace _pool;
};

}  // namespace qel
