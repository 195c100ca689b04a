// Whole networks of convolutions and activations, written by the network writer, against the
// same networks run by OpenCV's dnn module.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "cnn/convolution/conv_test_support.h"
#include "cnn/labels.h"
#include "inference/network/load_network.h"
#include "network_writer/network_writer.h"

namespace labels = qel::cnn::labels;
namespace nw = qel::tools::network_writer;
using qel::cnn::RuntimeSettings;
using qel::cnn::Tensor;

namespace {

// One layer of a test network. `{true}` is enough for an activation, as the other members default
// to 0; a convolution lists output channels, kernel side, padding and stride.
struct Step {
    bool relu;
    int co = 0, k = 0, pad = 0, stride = 0;  // convolution parameters (unused for an activation)
};

// Planes are square, `side` by `side`, and layers run in the order of `steps`.
struct Network {
    int channels, side;
    std::vector<Step> steps;
};

// Both descriptions of one network with seeded weights.
struct Built {
    nw::ModuleRecord root;
    cv::dnn::Net net;
    int out_channels = 0, out_side = 0;
};

// Walks the steps once and adds each layer to both descriptions, carrying the current channel
// count and side along. Sharing the random weights between the two is what makes their outputs
// comparable.
Built build(const Network& n, unsigned seed) {
    Built b;
    b.root.tag = labels::sequential;
    int c = n.channels, side = n.side;
    for (std::size_t i = 0; i < n.steps.size(); ++i) {
        const Step& s = n.steps[i];
        nw::ModuleRecord m;
        cv::dnn::LayerParams lp;
        lp.name = "layer" + std::to_string(i);
        m.input_size = {c, side, side};
        if (s.relu) {
            m.tag = labels::relu;
            lp.type = "ReLU";
        } else {
            // Side 18 with kernel 3, padding 1 and stride 2 gives 17 / 2 + 1 = 9, the remainder
            // being dropped.
            const int out = (side + 2 * s.pad - s.k) / s.stride + 1;
            m.tag = labels::spatial_convolution_square_pad;
            // The square-padding form holds one padding, then the row and the column stride.
            m.fields = {s.pad, s.stride, s.stride};
            // Output, input, row, column is the weight order of the file and of OpenCV's
            // convolution blobs alike, so the same values serve both without reordering.
            nw::TensorRecord kernels{{s.co, c, s.k, s.k},
                                     conv_test::randomFloats(std::size_t(s.co) * c * s.k * s.k, seed++, 0.5f)};
            nw::TensorRecord bias{{s.co}, conv_test::randomFloats(std::size_t(s.co), seed++, 0.5f)};
            lp.type = "Convolution";
            lp.set("kernel_size", s.k);
            lp.set("stride", s.stride);
            lp.set("pad", s.pad);
            lp.set("num_output", s.co);
            lp.set("bias_term", true);
            const int shape[] = {s.co, c, s.k, s.k};
            // This cv::Mat constructor only wraps the vector's memory, and `kernels` ends with
            // this block. Without the clone the blob would point at freed memory.
            lp.blobs.push_back(cv::Mat(4, shape, CV_32F, kernels.data.data()).clone());
            lp.blobs.push_back(cv::Mat(1, s.co, CV_32F, bias.data.data()).clone());
            m.tensors = {kernels, bias};
            c = s.co;
            side = out;
        }
        // Must come after the branch above, which has moved `c` and `side` on to this layer's
        // output; an activation leaves them as they were.
        m.output_size = {c, side, side};
        b.root.children.push_back(m);
        b.net.addLayerToPrev(lp.name, lp.type, lp);
    }
    b.root.input_size = {n.channels, n.side, n.side};
    b.root.output_size = {c, side, side};
    b.out_channels = c;
    b.out_side = side;
    return b;
}

}  // namespace

TEST(ConvolutionNetworks, AgreeWithOpenCvDnn) {
    // The first network goes through sides 18, 18, 18, 9 and 7 and ends in 8 channels; the second
    // through 20, 20, 6 and 6, also ending in 8.
    const Network networks[] = {
        // Tile 6 and the 5 x 5 engine, 1 x 1, a stride-2 layer and an unpadded tile-4 layer.
        {8, 18, {{false, 16, 3, 1, 1}, {true}, {false, 16, 5, 2, 1}, {true}, {false, 8, 1, 0, 1},
                 {false, 16, 3, 1, 2}, {true}, {false, 8, 3, 0, 1}}},
        // One input channel, then tile 4 on 20 x 20 and a 5 x 5 layer too small for the engine.
        {1, 20, {{false, 8, 3, 1, 1}, {true}, {false, 16, 3, 1, 1}, {false, 8, 5, 0, 3}, {true}, {false, 8, 5, 2, 1}}},
    };
    unsigned seed = 300;
    for (const Network& n : networks) {
        Built b = build(n, seed += 50);
        const auto values = conv_test::randomFloats(std::size_t(n.channels) * n.side * n.side, seed + 1);
        Tensor input;
        input.resize({std::uint64_t(n.channels), std::uint64_t(n.side), std::uint64_t(n.side)});
        std::copy(values.begin(), values.end(), input.data());

        // OpenCV takes planes: channel, row, column.
        const int shape[] = {1, n.channels, n.side, n.side};
        cv::Mat blob(4, shape, CV_32F);
        // The engine keeps the channels of a pixel together, while OpenCV stores whole planes.
        // With 8 channels and side 18, channel 2 of pixel 5 is value 5 * 8 + 2 = 42 here and 2 *
        // 324 + 5 = 653 in the blob.
        for (int ch = 0; ch < n.channels; ++ch)
            for (int p = 0; p < n.side * n.side; ++p)
                blob.ptr<float>()[ch * n.side * n.side + p] = values[std::size_t(p) * n.channels + ch];
        b.net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        b.net.setInput(blob);
        const cv::Mat expected = b.net.forward().clone();
        // Guards the raw pointer reads below, which take their range from the sizes that build()
        // computed.
        ASSERT_EQ(expected.total(), std::size_t(b.out_channels) * b.out_side * b.out_side);
        float largest = 0;
        for (std::size_t i = 0; i < expected.total(); ++i) largest = std::max(largest, std::fabs(expected.ptr<float>()[i]));

        // The tiled engine (tile 6 and 5 x 5 kernels) rounds more than the direct sums.
        for (bool full_memory : {true, false}) {
            // Relative to the largest expected value: if that is 50, the engine may differ by 0.05
            // and the direct routine by 0.0005.
            const float tolerance = (full_memory ? 1e-3f : 1e-5f) * largest;
            RuntimeSettings settings;
            settings.full_memory = full_memory;
            // Loading consumes the stream, so each setting gets a new one over the same bytes.
            std::istringstream file(nw::networkBytes(b.root));
            const auto network = qel::cnn::loadNetwork(file, settings);
            Tensor output;
            network->forward(input, output);
            const int planes = b.out_side * b.out_side;
            for (int ch = 0; ch < b.out_channels; ++ch)
                for (int p = 0; p < planes; ++p)
                    ASSERT_NEAR(output.data()[std::size_t(p) * b.out_channels + ch],
                                expected.ptr<float>()[ch * planes + p], tolerance)
                        << "network of " << n.channels << " channels, full memory " << full_memory << ", channel "
                        << ch << " pixel " << p;
        }
    }
}
