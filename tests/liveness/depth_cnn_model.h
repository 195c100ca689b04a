#pragma once
// Depth CNN model files for tests: the crop geometry and constants with a network of the
// writer, whose live logit is k x (mean depth of a rim ring minus mean depth of the centre
// disc) - b and whose fake logit is 0 (or, for constant networks, the given outputs).
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "cnn/labels.h"
#include "network_writer/network_writer.h"

namespace liveness_test {

namespace nw = qel::tools::network_writer;

struct DepthCnnModel {
    std::int32_t start = 0x520a6ac4, network_label = 0x3093d33f, end = 0x9582d4b2;
    std::int32_t width = 64, height = 64;
    float left_x = 20, left_y = 24, right_x = 44, right_y = 24;
    float target_median = 500, depth_range = 200;
    std::int32_t input_channels = 1;
    std::int32_t outputs = 6;
    std::vector<float> weights;  // outputs x (channels x height x width)
    std::vector<float> bias = std::vector<float>(6, 0.0f);

    // Live logit k x (rim - centre) - b: centre a disc of radius 6 around the nose's place,
    // rim the ring from 15 to 19 pixels around it.
    static DepthCnnModel rimMinusCentre(float k, float b) {
        DepthCnnModel m;
        const int n = m.width * m.height;
        m.weights.assign(static_cast<std::size_t>(n) * 6, 0.0f);
        std::vector<int> centre, rim;
        for (int i = 0; i < m.height; ++i)
            for (int j = 0; j < m.width; ++j) {
                const double r = std::hypot(j - 32.0, i - 36.0);
                if (r <= 6) centre.push_back(i * m.width + j);
                else if (r >= 15 && r <= 19) rim.push_back(i * m.width + j);
            }
        for (const int p : centre) m.weights[static_cast<std::size_t>(p)] = -k / static_cast<float>(centre.size());
        for (const int p : rim) m.weights[static_cast<std::size_t>(p)] = k / static_cast<float>(rim.size());
        m.bias[0] = -b;
        return m;
    }

    // Constant outputs (live, fake, 0, 0, 0, 0).
    static DepthCnnModel constant(float live, float fake) {
        DepthCnnModel m;
        m.weights.assign(static_cast<std::size_t>(m.width * m.height) * 6, 0.0f);
        m.bias[0] = live;
        m.bias[1] = fake;
        return m;
    }

    std::string bytes() const {
        const int n = input_channels * width * height;
        std::vector<float> w = weights;
        w.resize(static_cast<std::size_t>(n) * outputs, 0.0f);
        std::vector<float> b = bias;
        b.resize(static_cast<std::size_t>(outputs), 0.0f);
        namespace labels = qel::cnn::labels;
        nw::ModuleRecord view{labels::view, {input_channels, height, width}, {n, 1, 1}, {}, {}, {}, {}};
        nw::ModuleRecord linear{labels::linear, {n, 1, 1}, {outputs, 1, 1}, {n, outputs}, {{{outputs, n}, w}, {{outputs}, b}},
                                {}, {}};
        nw::ModuleRecord root{labels::sequential, {input_channels, height, width}, {outputs, 1, 1}, {}, {}, {view, linear},
                              {}};
        std::ostringstream out;
        nw::RecordWriter writer(out);
        writer.int32(start);
        writer.int32(width);
        writer.int32(height);
        writer.floats({left_x, left_y, right_x, right_y, target_median, depth_range});
        writer.int32(network_label);
        writer.network(root);
        writer.int32(end);
        return out.str();
    }
};

}  // namespace liveness_test
