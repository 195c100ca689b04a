#pragma once
// Support of the face-attributes tests: enciphered constant networks under the model names'
// keys of the build tree's table, synthetic samples, and configuration files.
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "cnn/labels.h"
#include "config/config_files.h"
#include "image/image_builders.h"
#include "models/model_keys.h"
#include "network_writer/network_writer.h"
#include "raw_sample/raw_sample.h"
#include "support/temp_path.h"

namespace attributes_test {

// A network of channels x size x size whose output is `value` plus `weight` times the input's mean,
// enciphered under the key of `model_name` (empty: a name with no key).
// The network file of `root` enciphered under the key of `model_name`.
inline std::string networkFile(const std::string& model_name, const qel::tools::network_writer::ModuleRecord& root) {
    const auto key = qel::models::findModelKey(model_name);
    const std::vector<unsigned char> bytes(key->begin(), key->end());
    const std::string path = test_support::uniqueTempPath(model_name + ".bin");
    std::ofstream out(path, std::ios::binary);
    qel::tools::network_writer::writeNetwork(out, root, bytes);
    return path;
}

inline std::string constantNetwork(const std::string& model_name, int channels, int size, float value,
                                   float weight = 0) {
    using qel::tools::network_writer::ModuleRecord;
    namespace labels = qel::cnn::labels;
    const std::vector<float> weights(static_cast<std::size_t>(channels), weight / static_cast<float>(channels));
    ModuleRecord pool{labels::spatial_average_pooling, {channels, size, size}, {channels, 1, 1}, {size, size, size, size}, {}, {}, {}};
    ModuleRecord linear{labels::linear, {channels, 1, 1}, {1, 1, 1}, {channels, 1}, {{{1, channels}, weights}, {{1}, {value}}}, {}, {}};
    return networkFile(model_name, {labels::sequential, {channels, size, size}, {1, 1, 1}, {}, {}, {pool, linear}, {}});
}

// A network of one size x size channel whose first output is the mean of its input's 3 x 3
// pixels around (`x`, `y`) (seven more outputs, zero: the layer makes outputs in eights),
// enciphered under the key of `model_name`.
inline std::string pixelNetwork(const std::string& model_name, int size, int x, int y) {
    namespace labels = qel::cnn::labels;
    std::vector<float> weights(static_cast<std::size_t>(8 * size * size), 0.0f);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) weights[static_cast<std::size_t>((y + dy) * size + x + dx)] = 1.0f / 9;
    qel::tools::network_writer::ModuleRecord convolution{labels::spatial_convolution, {1, size, size}, {8, 1, 1},
                                                         {0, 0, 1, 1}, {{{8, 1, size, size}, weights}, {{8}, std::vector<float>(8, 0.0f)}},
                                                         {}, {}};
    return networkFile(model_name, {labels::sequential, {1, size, size}, {8, 1, 1}, {}, {}, {convolution}, {}});
}

// A face of random texture with 21 landmarks on a grid (the aligned crop needs more than the eyes).
inline murn::vultex::RawSample syntheticSample(bool gray = false, int seed = 1) {
    cv::Mat image(240, 200, gray ? CV_8UC1 : CV_8UC3);
    cv::theRNG().state = static_cast<std::uint64_t>(seed);
    cv::randu(image, 0, 255);
    std::vector<cv::Point2f> points;
    for (int i = 0; i < 21; ++i) points.emplace_back(70.0f + 10 * (i % 7), 90.0f + 20 * (i / 7));
    const auto set = qel::fitter::QelKeyPoints::fromFdaPoints(points, std::vector<float>(21, 1.0f));
    bool low = false;
    return murn::vultex::RawSample::create(imaget::fromMat(image, false, true), set,
                                           cv::RotatedRect({100, 110}, {120, 120}, 0), -1, 0, low, {}, 0, 0, 0, 1, 0);
}

}  // namespace attributes_test
