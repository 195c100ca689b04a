/*
 * Scores a face by showing two networks the same face with different amounts of surroundings.
 * estimate() checks the image and the square, grows the square once per scale, turns each result
 * into an 80 x 80 float crop, and averages the two networks' probabilities for class 1. Both runs
 * share _pool, so they go one after the other.
 */
#include "liveness/liveness_2d_model_v2.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "cnn/tensor.h"
#include "liveness/liveness_model_file.h"
#include "utils/rassert/error.h"

namespace qel {

Liveness2DModelV2::Liveness2DModelV2(const std::string& path, const std::string& model_name,
                                     const cnn::RuntimeSettings& settings) {
    auto networks = loadLivenessNetworks(path, model_name, settings, 2, 0xb3a7a853, {3, input_size, input_size}, 3,
                                         0x2c8e41d7);
    // The order in the file decides the roles: the first network gets the 2.7 crop, the second the
    // 4.0 crop. Swapping them would load without complaint, since both have the same shapes.
    _inner_net = networks[0];
    _outer_net = networks[1];
}

// Grows in steps of 0.1 and keeps the last square that fitted. A 100-pixel square at (10,10) in a
// large image becomes 110 at (5,5), then 120 at (0,0); 130 would start at -5, so the 120 square is
// returned. If even the first step does not fit, the detection comes back unchanged.
cv::Rect Liveness2DModelV2::enlargedSquare(const cv::Rect& detection, float scale, const cv::Size& image_size) {
    cv::Rect accepted = detection;
    const int size = detection.width;
    float f = 1.0f;
    while (scale > f) {
        f = static_cast<float>(static_cast<double>(f) + 0.1);
        const int grown = static_cast<int>(static_cast<float>(size) * f);
        const int d = (grown - size) / 2;
        const int x = detection.x - d, y = detection.y - d;
        if (x < 0 || y < 0 || x + grown >= image_size.width || y + grown >= image_size.height) break;
        accepted = {x, y, grown, grown};
    }
    return accepted;
}

cv::Mat Liveness2DModelV2::networkCrop(const cv::Mat& image, const cv::Rect& square) {
    cv::Mat resized, crop;
    // The view image(square) requires a square inside the image. The converted crop is freshly
    // allocated, hence continuous, as runNetwork demands.
    cv::resize(image(square), resized, {input_size, input_size}, 0, 0, cv::INTER_LINEAR);
    if (resized.channels() == 1) cv::cvtColor(resized, resized, cv::COLOR_GRAY2BGR);
    resized.convertTo(crop, CV_32FC3, 1, 0);
    return crop;
}

float Liveness2DModelV2::estimate(const cv::Mat& image, const cv::Rect& detection) {
    QEL_ASSERT(detection.width == detection.height, 0xa202866c);
    QEL_ASSERT(image.type() == CV_8UC1 || image.type() == CV_8UC3, 0x51f0a7c2);
    // enlargedSquare may return the detection itself without testing it, so its position has to be
    // checked here before any cropping.
    QEL_ASSERT(detection.width > 0 && (detection & cv::Rect({0, 0}, image.size())) == detection, 0x7b3d90e4);
    const cv::Mat inner = networkCrop(image, enlargedSquare(detection, _inner_scale, image.size()));
    const cv::Mat outer = networkCrop(image, enlargedSquare(detection, _outer_scale, image.size()));
    const std::vector<float> p_inner = runNetwork(*_inner_net, inner);
    const std::vector<float> p_outer = runNetwork(*_outer_net, outer);
    return (p_inner.at(1) + p_outer.at(1)) * 0.5f;
}

std::vector<float> Liveness2DModelV2::runNetwork(const cnn::Module& network, const cv::Mat& crop) {
    QEL_ASSERT(crop.rows == input_size && crop.cols == input_size, 0x16f71788);
    QEL_ASSERT(crop.type() == CV_32FC3, 0xc6abd319);
    QEL_ASSERT(crop.isContinuous(), 0x7e09bf65);
    cnn::Tensor input, output;
    input.resize(network.input_size(), &_pool);
    std::copy_n(crop.ptr<float>(), network.input_size().total(), input.data());
    network.forward(input, output, &_pool);
    return softmax({output.data(), output.data() + 3});
}

// Subtracting the maximum m keeps every exponent at or below 0, so large logits cannot overflow.
// For {1000, 1000, 1000} the sum is 3, l is 1000 + ln 3, and each probability is 1/3, where a
// direct exp(1000) would be infinite.
std::vector<float> Liveness2DModelV2::softmax(const std::vector<float>& logits) {
    if (logits.empty()) return {};
    const double m = *std::max_element(logits.begin(), logits.end());
    double sum = 0;
    for (const float x : logits) sum += std::exp(x - m);
    const double l = m + std::log(sum);
    std::vector<float> p;
    for (const float x : logits) p.push_back(static_cast<float>(std::exp(x - l)));
    return p;
}

}  // namespace qel
