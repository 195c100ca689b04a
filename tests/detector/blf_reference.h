#pragma once
// The BLF network of a model file beside the same network in OpenCV's dnn (the ONNX copies of
// the public models): the file's header and network read back, the engine's preparation of an
// image, and a plain decode of the two output blocks (box from the key points, no
// suppression). Shared by the tests and the benchmarks.
#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "cnn/module.h"
#include "inference/network/load_network.h"
#include "models/model_keys.h"
#include "utils/binaryio/binaryio.h"

namespace detector_test {

struct BlfModel {
    int width = 0, height = 0;
    bool scores_first = false;
    std::vector<std::array<float, 4>> anchors;
    cv::Ptr<qel::cnn::Module> network;
};

// Reads a BLF file under the installed key `key_name`.
inline BlfModel readBlfModel(const std::string& path, const std::string& key_name) {
    using namespace qel::utils::binaryio;
    const std::string key = qel::models::findModelKey(key_name).value();
    std::ifstream file(path, std::ios::binary);
    bifstream in(file, key.size(), reinterpret_cast<const unsigned char*>(key.data()));
    BlfModel model;
    for (int field = 1; field <= 16; ++field) {
        const std::int32_t value = loadIntBin(in);
        if (field == 4) model.height = value;
        if (field == 5) model.width = value;
        if (field == 16) model.scores_first = value != 0;
    }
    loadIntBin(in);  // anchor label
    model.anchors.resize(std::size_t(loadIntBin(in)));
    for (auto& a : model.anchors)
        for (float& v : a) v = loadFloatBin(in);
    loadIntBin(in);  // end label
    model.network = qel::cnn::loadNetwork(in, {});
    return model;
}

// The engine's preparation: resized to the input by area, RGB, (v / 127.5) - 1.
inline cv::Mat prepareBlfInput(const cv::Mat& bgr, int width, int height, float& fx, float& fy) {
    fx = static_cast<float>(width * (1.0 / bgr.cols));
    fy = static_cast<float>(height * (1.0 / bgr.rows));
    cv::Mat input;
    cv::resize(bgr, input, cv::Size(), fx, fy, cv::INTER_AREA);
    cv::cvtColor(input, input, cv::COLOR_BGR2RGB);
    input.convertTo(input, CV_32FC3, 1 / 127.5, -1);
    return input;
}

// The dnn copy's outputs gathered per anchor: regressions (16 each) and score logits; the copy
// splits each output in two (the fine grid first), told apart by their sizes.
inline void runDnnCopy(cv::dnn::Net& net, const cv::Mat& input, std::size_t anchors, std::vector<float>& regressions,
                       std::vector<float>& scores) {
    const int shape[] = {1, input.rows, input.cols, 3};
    net.setInput(cv::Mat(4, shape, CV_32F, const_cast<float*>(input.ptr<float>())));
    std::vector<cv::Mat> outs;
    net.forward(outs, net.getUnconnectedOutLayersNames());
    std::vector<cv::Mat> score_parts, box_parts;
    for (const cv::Mat& out : outs) (out.total() <= anchors ? score_parts : box_parts).push_back(out);
    const auto larger_first = [](const cv::Mat& a, const cv::Mat& b) { return a.total() > b.total(); };
    std::sort(score_parts.begin(), score_parts.end(), larger_first);
    std::sort(box_parts.begin(), box_parts.end(), larger_first);
    regressions.clear();
    scores.clear();
    for (const cv::Mat& m : box_parts) regressions.insert(regressions.end(), m.ptr<float>(), m.ptr<float>() + m.total());
    for (const cv::Mat& m : score_parts) scores.insert(scores.end(), m.ptr<float>(), m.ptr<float>() + m.total());
}

struct PlainDetection {
    cv::Rect rect;
    float score;
};

// Every anchor above `threshold` with its face box from the key points, in image pixels.
inline std::vector<PlainDetection> plainBlfDecode(const BlfModel& model, const std::vector<float>& regressions,
                                                  const std::vector<float>& scores, float fx, float fy, float threshold) {
    std::vector<PlainDetection> out;
    const float W = float(model.width), H = float(model.height), sx = W / fx, sy = H / fy;
    for (std::size_t i = 0; i < model.anchors.size(); ++i) {
        const float score = 1.f / (1.f + std::exp(-std::clamp(scores[i], -100.f, 100.f)));
        if (!(score > threshold)) continue;
        const auto& a = model.anchors[i];
        const float* r = &regressions[16 * i];
        cv::Point2f k[6];
        for (int j = 0; j < 6; ++j)
            k[j] = {(a[0] + r[4 + 2 * j] / W * a[2]) * sx, (a[1] + r[5 + 2 * j] / H * a[3]) * sy};
        const float d45 = float(cv::norm(k[5] - k[4])), d25 = float(cv::norm(k[5] - k[2]));
        const float dm = float(cv::norm((k[0] + k[1]) / 2 - k[3]));
        out.push_back({cv::Rect(int(std::min(k[5].x, k[0].x - 0.25f * d45)), int(k[0].y - 0.75f * dm), int(std::max(d45, d25)),
                                int(2.15f * dm)),
                       score});
    }
    return out;
}

}  // namespace detector_test
