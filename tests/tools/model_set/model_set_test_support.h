#pragma once
// The build tree's model set as the model-set tests read it: its folder, its keys (through
// the engine's lookup, which finds the build tree's table beside the test program), keyed
// readers over its files, photos prepared as network inputs.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cnn/module.h"
#include "cnn/tensor.h"
#include "cnn/tflite/interpreter/test_support.h"
#include "models/model_keys.h"
#include "utils/binaryio/binaryio.h"

namespace model_set_test {

inline std::string modelsDir() { return std::string(VULTEX_BINARY_DIR) + "/share/vultex/models"; }

inline std::string weightsDir() {
    const char* env = std::getenv("VULTEX_SHARED_DIR");
    return std::string(env ? env : VULTEX_SHARED_DIR) + "/models";
}

inline std::string photoPath(const std::string& name) { return weightsDir() + "/../data/photos/" + name; }

inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<unsigned char> keyOf(const std::string& name) {
    const std::optional<std::string> key = qel::models::findModelKey(name);
    EXPECT_TRUE(key.has_value()) << name;
    return key ? std::vector<unsigned char>(key->begin(), key->end()) : std::vector<unsigned char>{};
}

// A keyed reader over a whole file of the set.
struct KeyedFile {
    KeyedFile(const std::string& file, const std::string& key_name)
        : key(keyOf(key_name)), bytes(fileText(modelsDir() + "/" + file)), stream(bytes, key.size(), key.data()) {}
    std::vector<unsigned char> key;
    std::istringstream bytes;
    qel::utils::binaryio::bifstream stream;
};

// A three-channel float image as an interleaved {3, rows, cols} tensor.
inline qel::cnn::Tensor tensorOf(const cv::Mat& rgb_float) {
    qel::cnn::Tensor tensor;
    tensor.resize({3, std::uint64_t(rgb_float.rows), std::uint64_t(rgb_float.cols)});
    const cv::Mat continuous = rgb_float.isContinuous() ? rgb_float : rgb_float.clone();
    std::copy(continuous.ptr<float>(), continuous.ptr<float>() + tensor.size().total(), tensor.data());
    return tensor;
}

inline std::vector<float> run(const qel::cnn::Module& network, const qel::cnn::Tensor& input) {
    qel::cnn::Tensor output;
    network.forward(input, output);
    return {output.data(), output.data() + output.size().total()};
}

// The public model's outputs on `input`, one after the other.
inline std::vector<float> directRun(const std::string& tflite, const cv::Mat& input) {
    qel::tflite::testing::LoadedModel direct;
    EXPECT_TRUE(direct.load(qel::tflite::testing::readFile(weightsDir() + "/mediapipe/" + tflite)));
    direct.setInput(0, std::vector<float>(input.ptr<float>(), input.ptr<float>() + input.total() * 3));
    EXPECT_EQ(direct.interpreter->Invoke(), qel::tflite::kOk);
    std::vector<float> values;
    for (std::size_t o = 0; o < direct.interpreter->outputs().size(); ++o) {
        const std::vector<float> output = direct.output(o);
        values.insert(values.end(), output.begin(), output.end());
    }
    return values;
}

}  // namespace model_set_test
