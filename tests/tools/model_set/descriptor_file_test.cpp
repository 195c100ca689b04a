// The recognition part files of the build tree's set: read back with the check values the
// tool wrote, the front stage's framing, the heads of the zero-padded method, the gray first
// layer; the package's weights read with their faults refused.
#include <gtest/gtest.h>

#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "inference/network/load_network.h"
#include "model_set/descriptor_file.h"
#include "model_set_test_support.h"
#include "models/recognizer_hashes.h"
#include "support/fetched_data.h"

namespace {

// These part files are read from a plain stream without a key, unlike the keyed files of the
// neighbouring tests.
cv::Ptr<qel::cnn::Module> readNetwork(const std::string& bytes) {
    std::istringstream in(bytes);
    return qel::cnn::loadNetwork(in, {});
}

// The tensor takes its shape from the network, so the caller passes flat values whose count must
// equal the input size. The result is copied out before the local tensor goes away.
std::vector<float> forward(const qel::cnn::Module& network, const std::vector<float>& input) {
    qel::cnn::Tensor in, out;
    in.resize(network.input_size());
    EXPECT_EQ(in.size().total(), input.size());
    std::copy(input.begin(), input.end(), in.data());
    network.forward(in, out);
    return {out.data(), out.data() + out.size().total()};
}

}  // namespace

TEST(ModelSetDescriptor, PartsReadBackWithTheirCheckValues) {
    VULTEX_FETCHED_DATA(package, "VULTEX_FACE_DESCRIPTOR");
    const std::string dir = model_set_test::modelsDir();
    ASSERT_TRUE(std::filesystem::exists(dir + "/face_descriptor.bin")) << "configure the build tree again";
    const auto hashes = qel::models::readRecognizerHashes(dir + "/recognizer_hashes");
    const auto descriptor = readNetwork(model_set_test::fileText(dir + "/face_descriptor.bin"));
    EXPECT_EQ(descriptor->input_size(), (qel::cnn::Size{1, 200, 200}));
    EXPECT_EQ(descriptor->output_size(), (qel::cnn::Size{128, 1, 1}));
    // Four methods share one descriptor file as their part 0, so the hash table must list the same
    // check value under each of them.
    for (const char* method : {"method6", "method6.2", "method6.4", "method6v5"})
        EXPECT_EQ(hashes.at({method, 0}), descriptor->hash()) << method;

    // 128 -> 1024: the values, then zeros; 128 -> 32: rows of norm 2, orthogonal.
    const auto padding = readNetwork(model_set_test::fileText(dir + "/method6v5_part1.bin"));
    const auto preselection = readNetwork(model_set_test::fileText(dir + "/method6v5_part2.bin"));
    EXPECT_EQ(hashes.at({"method6v5", 1}), padding->hash());
    EXPECT_EQ(hashes.at({"method6v5", 2}), preselection->hash());
    std::vector<float> x(128);
    // A sine gives the entries varied values, so a swapped, shifted or scaled entry would show in
    // the comparison below.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i));
    const std::vector<float> padded = forward(*padding, x);
    ASSERT_EQ(padded.size(), 1024u);
    // Exact equality is meant here: the padding layer must hand the 128 values through unchanged,
    // without rounding.
    EXPECT_EQ(std::vector<float>(padded.begin(), padded.begin() + 128), x);
    EXPECT_EQ(std::vector<float>(padded.begin() + 128, padded.end()), std::vector<float>(896, 0.0f));
    // The 32 x 128 weights, column by column: W W^T = 4 I.
    std::vector<std::vector<float>> columns;
    // Feeding a unit vector into a linear map returns one column of its weights, so 128 runs
    // recover the whole matrix without knowing how the file stores it.
    for (int c = 0; c < 128; ++c) {
        std::vector<float> unit(128, 0.0f);
        unit[static_cast<std::size_t>(c)] = 1;
        columns.push_back(forward(*preselection, unit));
        ASSERT_EQ(columns.back().size(), 32u);
    }
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 32; ++j) {
            double dot = 0;
            // Entry (i, j) of W W^T is the product of rows i and j, summed over the columns. Rows
            // of norm 2 give 4 on the diagonal, and orthogonal rows give 0 elsewhere.
            for (const auto& column : columns) dot += static_cast<double>(column[i]) * column[j];
            EXPECT_NEAR(dot, i == j ? 4.0 : 0.0, 1e-5) << i << " " << j;
        }
}

TEST(ModelSetDescriptor, TheFrontStagePutsTheCanvasEyesAtTheDescriptorsEyes) {
    // Two soft dots at the canonical eyes (65, 65) and (135, 65) of a 200 x 200 canvas, through
    // the part's half-pixel resize to 150: their centres of mass.
    std::vector<float> canvas(200 * 200, 0.0f);
    // Each dot is a Gaussian with a standard deviation of 2 px (2 * 2 * 2 = 8), wide enough for
    // its centre of mass to survive the resize with a small error.
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x)
            for (const float cx : {65.f, 135.f})
                canvas[static_cast<std::size_t>(y * 200 + x)] +=
                    std::exp(-((x - cx) * (x - cx) + (y - 65.f) * (y - 65.f)) / 8.f);
    const auto front = readNetwork(qel::tools::model_set::descriptorFrontPartFileBytes());
    const std::vector<float> small = forward(*front, canvas);
    ASSERT_EQ(small.size(), 150u * 150u);
    // With half-pixel centres a coordinate c maps to (c + 0.5) * 0.75 - 0.5, so 65 becomes 48.625
    // and 135 becomes 101.125.
    for (const double expected_x : {48.625, 101.125}) {
        double mass = 0, sx = 0, sy = 0;
        for (int y = 0; y < 150; ++y)
            for (int x = 0; x < 150; ++x) {
                // The dots are 52.5 px apart after the resize, so a window of 20 px to each side
                // keeps the other dot out of the sums.
                if (std::abs(x - expected_x) > 20) continue;
                const double v = small[static_cast<std::size_t>(y * 150 + x)];
                mass += v, sx += v * x, sy += v * y;
            }
        // Half-pixel centres: 0.003 px off (without them 0.125).
        EXPECT_NEAR(sx / mass, expected_x, 0.02) << expected_x;
        EXPECT_NEAR(sy / mass, 48.625, 0.02) << expected_x;
    }
}

// An intact pair of manifest and bytes is read first. It shows that the refusals below come from
// the damage and not from the way the test builds its input.
TEST(ModelSetDescriptor, DamagedWeightsAreRefusedNamingTheFault) {
    using qel::tools::model_set::readDescriptorWeights;
    const auto manifest = [](const std::string& weights) {
        return R"([{"paths": ["w.bin"], "weights": [)" + weights + "]}]";
    };
    // A quantised value is byte * scale + min, so the bytes 0, 1, 2, 3 become -1, -0.5, 0 and 0.5.
    const std::string quantised = R"({"name": "a", "shape": [2, 2], "dtype": "float32",
                                      "quantization": {"dtype": "uint8", "scale": 0.5, "min": -1}})";
    const std::string plain = R"({"name": "b", "shape": [2], "dtype": "float32"})";
    // Four uint8 values, then two floats.
    std::vector<char> bytes = {0, 1, 2, 3};
    const float floats[2] = {1.5f, -2.0f};
    bytes.resize(4 + sizeof floats);
    std::memcpy(bytes.data() + 4, floats, sizeof floats);

    // Weights are taken from the file in manifest order with nothing between them: "a" uses the
    // first 4 bytes and "b" the remaining 8.
    const auto read = readDescriptorWeights(manifest(quantised + "," + plain), bytes);
    EXPECT_EQ(read.at("a").values, (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f}));
    EXPECT_EQ(read.at("a").shape, (std::vector<int>{2, 2}));
    EXPECT_EQ(read.at("b").values, (std::vector<float>{1.5f, -2.0f}));

    // Apart from the length cases, the byte counts are chosen to fit: 8 bytes are just enough for
    // "a" twice, for two int32 values or for the five-dimensional shape, so length cannot be the
    // reason for refusal. The shape 4096 x 4096 x 4096 has 2^36 elements, which a 32-bit count
    // would wrap to 0, yet it must be reported as short.
    const struct {
        std::string manifest;
        std::vector<char> bytes;
        const char* says;
    } cases[] = {
        {manifest(quantised + "," + plain), std::vector<char>(bytes.begin(), bytes.end() - 1), "short"},
        {manifest(quantised), bytes, "more than the manifest names"},
        {manifest(quantised + "," + quantised), std::vector<char>(8, 0), "named twice"},
        {manifest(R"({"name": "c", "shape": [2], "dtype": "int32"})"), std::vector<char>(8, 0), "not float32"},
        {manifest(R"({"name": "c", "shape": [1, 1, 1, 1, 2], "dtype": "float32"})"), std::vector<char>(8, 0),
         "more than 4 dimensions"},
        {manifest(R"({"name": "c", "shape": [4096, 4096, 4096], "dtype": "float32"})"), std::vector<char>(8, 0),
         "short"},
        {manifest(R"({"name": "c", "shape": [0], "dtype": "float32"})"), {}, "out of range"},
        {R"([{"paths": ["a", "b"], "weights": []}])", {}, "one weight file"},
    };
    for (const auto& c : cases) {
        try {
            readDescriptorWeights(c.manifest, c.bytes);
            ADD_FAILURE() << c.says << " accepted";
        } catch (const std::runtime_error& e) {
            // Matching a part of the message makes sure the input is refused for the intended
            // fault and not for some other one.
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// The first convolution reads gray in place of the package's normalised R, G, B: its output on
// a gray image equals the package's first layer (convolution, bias, scale layer, ReLU) on
// that image as RGB, computed here from the package's weights.
TEST(ModelSetDescriptor, TheGrayFirstLayerIsThePackagesOnGrayRgb) {
    VULTEX_FETCHED_DATA(package, "VULTEX_FACE_DESCRIPTOR");
    const std::string model = std::string(package) + "/model/face_recognition_model";
    const std::string manifest = model_set_test::fileText(model + "-weights_manifest.json");
    const std::string bin = model_set_test::fileText(model + ".bin");
    const auto weights = qel::tools::model_set::readDescriptorWeights(manifest, {bin.begin(), bin.end()});
    const auto& filters = weights.at("conv32_down/conv/filters");  // 7 x 7 x 3 x 32, HWIO
    const auto& bias = weights.at("conv32_down/conv/bias").values;
    const auto& scale = weights.at("conv32_down/scale/weights").values;
    const auto& shift = weights.at("conv32_down/scale/biases").values;
    // The index arithmetic below is written for this shape, so another one must stop the test
    // here.
    ASSERT_EQ(filters.shape, (std::vector<int>{7, 7, 3, 32}));

    cv::Mat gray(150, 150, CV_32F);
    // The pattern is rounded to whole gray levels and then divided by 255, since the network takes
    // gray in 0 to 1. It varies along both axes, so filters applied with x and y exchanged would
    // not match.
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 150; ++x)
            gray.at<float>(y, x) = std::round(127.5f + 120.f * std::sin(0.11f * x + 0.07f * y * y / 10.f)) / 255.f;
    cv::dnn::Net onnx = cv::dnn::readNetFromONNX(model_set_test::modelsDir() + "/face_descriptor_reference.onnx");
    onnx.enableFusion(false);  // keeps the ReLU a layer of its own
    onnx.setInput(cv::dnn::blobFromImage(gray));
    // Asking for a layer by name returns its intermediate output. The side of 72 is (150 - 7) / 2
    // rounded down, plus 1: a 7 x 7 kernel at stride 2 without padding.
    const cv::Mat first = onnx.forward("onnx_node!v2");  // 1 x 32 x 72 x 72
    ASSERT_EQ(first.total(), 32u * 72 * 72);

    const double mean[3] = {122.782, 117.001, 104.298};
    double worst = 0;
    // All 32 channels are checked, but only 11 x 15 positions in each, which keeps the seven
    // nested loops short.
    for (int o = 0; o < 32; ++o)
        for (int y = 0; y < 72; y += 7)
            for (int x = 0; x < 72; x += 5) {
                // The same gray level stands in for R, G and B, and each channel has its own mean
                // taken away. The filter index follows the HWIO order, with the output channel
                // running fastest. The last pixel read is 2 * 70 + 6 = 146, inside the image.
                double sum = 0;
                for (int ky = 0; ky < 7; ++ky)
                    for (int kx = 0; kx < 7; ++kx)
                        for (int c = 0; c < 3; ++c)
                            sum += filters.values[static_cast<std::size_t>(((ky * 7 + kx) * 3 + c) * 32 + o)] *
                                   (gray.at<float>(2 * y + ky, 2 * x + kx) * 255.0 - mean[c]) / 255.0;
                // The order matters: the bias belongs to the convolution and is scaled with it,
                // while the shift is added after the scale and before the ReLU.
                const double expected = std::max(0.0, (sum + bias[o]) * scale[o] + shift[o]);
                const double got = first.ptr<float>()[(o * 72 + y) * 72 + x];
                // The error is relative for values above 1 and absolute below, so outputs that the
                // ReLU sets to zero do not divide by zero.
                worst = std::max(worst, std::abs(got - expected) / std::max(1.0, std::abs(expected)));
            }
    EXPECT_LT(worst, 1e-5);
}

// The template extractor's "1000" heads, made from no face: the features head keeps the
// distance between two backbone outputs' descriptors (its 512 x 128 map has orthonormal
// columns), the small-features head projects onto 64 orthonormal directions, and both take the
// same mean away (a backbone output whose descriptor is the mean gives 0).
TEST(ModelSetDescriptor, TemplateHeadsKeepTheDescriptorsDistances) {
    VULTEX_FETCHED_DATA(package, "VULTEX_FACE_DESCRIPTOR");
    namespace ms = qel::tools::model_set;
    const std::string model = std::string(package) + "/model/face_recognition_model";
    const std::string manifest = model_set_test::fileText(model + "-weights_manifest.json");
    const std::string bin = model_set_test::fileText(model + ".bin");
    const auto weights = ms::readDescriptorWeights(manifest, {bin.begin(), bin.end()});
    // A made-up mean is enough, since the heads take it as a parameter. It is not zero, so a head
    // that left it out would fail the norm check below.
    std::vector<double> mean(128);
    for (std::size_t i = 0; i < mean.size(); ++i) mean[i] = 0.1 * std::cos(0.7 * static_cast<double>(i));
    const auto netOf = [](const std::string& graph) {
        cv::dnn::Net net = cv::dnn::readNetFromONNX(graph.data(), graph.size());
        // Fixing the backend keeps the result from depending on which one OpenCV would choose by
        // default.
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        return net;
    };
    cv::dnn::Net features = netOf(ms::templateFeaturesHeadOnnx(weights, mean));
    cv::dnn::Net small = netOf(ms::templateSmallFeaturesHeadOnnx(weights, mean));
    const auto run = [](cv::dnn::Net& net, const std::vector<float>& backbone) {
        // `cv::Mat` wants a non-const pointer even for reading, hence the cast. The clone gives
        // the net its own copy, so the caller's vector is neither changed nor referred to later.
        net.setInput(cv::Mat(std::vector<int>{1, 256, 1, 1}, CV_32F, const_cast<float*>(backbone.data())).clone());
        const cv::Mat out = net.forward();
        return std::vector<double>(out.ptr<float>(), out.ptr<float>() + out.total());
    };
    // An empty `b` stands for the zero vector, so one function gives both a distance and a length.
    const auto norm = [](const std::vector<double>& a, const std::vector<double>& b) {
        double sum = 0;
        for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - (b.empty() ? 0 : b[i])) * (a[i] - (b.empty() ? 0 : b[i]));
        return std::sqrt(sum);
    };
    std::vector<float> x(256), y(256);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = 0.5f + 0.4f * std::sin(0.31f * static_cast<float>(i));
        y[i] = 0.5f + 0.4f * std::cos(0.17f * static_cast<float>(i));
    }
    // The reference descriptors are computed from the same weights without going through the
    // exported graphs, so the heads are checked against a separate path.
    const std::vector<double> dx = ms::descriptorValues(weights, x), dy = ms::descriptorValues(weights, y);
    const std::vector<double> fx = run(features, x), fy = run(features, y);
    ASSERT_EQ(fx.size(), 512u);
    // Orthonormal columns keep lengths, and the mean cancels in a difference, so this check alone
    // would not notice a wrong mean.
    EXPECT_NEAR(norm(fx, fy), norm(dx, dy), 1e-4 * norm(dx, dy));
    // The length of a single output does depend on the mean: it must equal the descriptor's
    // distance from it.
    EXPECT_NEAR(norm(fx, {}), norm(dx, mean), 1e-4 * norm(dx, mean));
    const std::vector<double> sx = run(small, x), sy = run(small, y);
    ASSERT_EQ(sx.size(), 64u);
    // A projection onto 64 of 128 dimensions cannot lengthen a vector. For random directions about
    // sqrt(64 / 128) = 0.71 of the length is typical, so 0.3 is a loose lower bound that still
    // catches a collapsed output.
    EXPECT_LT(norm(sx, sy), norm(dx, dy));
    EXPECT_GT(norm(sx, sy), 0.3 * norm(dx, dy));
    // The small head's map: 64 seeded orthonormal rows applied to the descriptors' difference.
    const std::vector<std::vector<double>> rows = ms::seededOrthonormalVectors(0x5eed0064u, 64, 128);
    // The rows are generated again from the same seed, count and dimension, so this also fixes the
    // order and sign of each output. Taking the difference of two outputs removes the mean.
    for (std::size_t r = 0; r < rows.size(); ++r) {
        double expected = 0;
        for (std::size_t k = 0; k < 128; ++k) expected += rows[r][k] * (dx[k] - dy[k]);
        EXPECT_NEAR(sx[r] - sy[r], expected, 1e-5) << r;
    }
}
