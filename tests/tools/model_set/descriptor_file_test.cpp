// The recognition part files of the build tree's set: read back with the check values the
// tool wrote, the front stage's framing, the heads of the zero-padded method.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "cnn/network/load_network.h"
#include "model_set/descriptor_file.h"
#include "model_set_test_support.h"
#include "models/recognizer_hashes.h"
#include "support/fetched_data.h"

namespace {

cv::Ptr<qel::cnn::Module> readNetwork(const std::string& bytes) {
    std::istringstream in(bytes);
    return qel::cnn::loadNetwork(in, {});
}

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
    for (const char* method : {"method6", "method6.2", "method6.4", "method6v5"})
        EXPECT_EQ(hashes.at({method, 0}), descriptor->hash()) << method;

    // 128 -> 1024: the values, then zeros; 128 -> 32: rows of norm 2, orthogonal.
    const auto padding = readNetwork(model_set_test::fileText(dir + "/method6v5_part1.bin"));
    const auto preselection = readNetwork(model_set_test::fileText(dir + "/method6v5_part2.bin"));
    EXPECT_EQ(hashes.at({"method6v5", 1}), padding->hash());
    EXPECT_EQ(hashes.at({"method6v5", 2}), preselection->hash());
    std::vector<float> x(128);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i));
    const std::vector<float> padded = forward(*padding, x);
    ASSERT_EQ(padded.size(), 1024u);
    EXPECT_EQ(std::vector<float>(padded.begin(), padded.begin() + 128), x);
    EXPECT_EQ(std::vector<float>(padded.begin() + 128, padded.end()), std::vector<float>(896, 0.0f));
    // The 32 x 128 weights, column by column: W W^T = 4 I.
    std::vector<std::vector<float>> columns;
    for (int c = 0; c < 128; ++c) {
        std::vector<float> unit(128, 0.0f);
        unit[static_cast<std::size_t>(c)] = 1;
        columns.push_back(forward(*preselection, unit));
        ASSERT_EQ(columns.back().size(), 32u);
    }
    for (int i = 0; i < 32; ++i)
        for (int j = 0; j < 32; ++j) {
            double dot = 0;
            for (const auto& column : columns) dot += static_cast<double>(column[i]) * column[j];
            EXPECT_NEAR(dot, i == j ? 4.0 : 0.0, 1e-5) << i << " " << j;
        }
}

TEST(ModelSetDescriptor, TheFrontStagePutsTheCanvasEyesAtTheDescriptorsEyes) {
    // Two soft dots at the canonical eyes (65, 65) and (135, 65) of a 200 x 200 canvas, through
    // the part's half-pixel resize to 150: their centres of mass.
    std::vector<float> canvas(200 * 200, 0.0f);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 200; ++x)
            for (const float cx : {65.f, 135.f})
                canvas[static_cast<std::size_t>(y * 200 + x)] +=
                    std::exp(-((x - cx) * (x - cx) + (y - 65.f) * (y - 65.f)) / 8.f);
    const auto front = readNetwork(qel::tools::model_set::descriptorFrontPartFileBytes());
    const std::vector<float> small = forward(*front, canvas);
    ASSERT_EQ(small.size(), 150u * 150u);
    for (const double expected_x : {48.625, 101.125}) {
        double mass = 0, sx = 0, sy = 0;
        for (int y = 0; y < 150; ++y)
            for (int x = 0; x < 150; ++x) {
                if (std::abs(x - expected_x) > 20) continue;
                const double v = small[static_cast<std::size_t>(y * 150 + x)];
                mass += v, sx += v * x, sy += v * y;
            }
        // Half-pixel centres: 0.003 px off (without them 0.125).
        EXPECT_NEAR(sx / mass, expected_x, 0.02) << expected_x;
        EXPECT_NEAR(sy / mass, 48.625, 0.02) << expected_x;
    }
}

TEST(ModelSetDescriptor, DamagedWeightsAreRefusedNamingTheFault) {
    using qel::tools::model_set::readDescriptorWeights;
    const auto manifest = [](const std::string& weights) {
        return R"([{"paths": ["w.bin"], "weights": [)" + weights + "]}]";
    };
    const std::string quantised = R"({"name": "a", "shape": [2, 2], "dtype": "float32",
                                      "quantization": {"dtype": "uint8", "scale": 0.5, "min": -1}})";
    const std::string plain = R"({"name": "b", "shape": [2], "dtype": "float32"})";
    // Four uint8 values, then two floats.
    std::vector<char> bytes = {0, 1, 2, 3};
    const float floats[2] = {1.5f, -2.0f};
    bytes.insert(bytes.end(), reinterpret_cast<const char*>(floats), reinterpret_cast<const char*>(floats) + 8);

    const auto read = readDescriptorWeights(manifest(quantised + "," + plain), bytes);
    EXPECT_EQ(read.at("a").values, (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f}));
    EXPECT_EQ(read.at("a").shape, (std::vector<int>{2, 2}));
    EXPECT_EQ(read.at("b").values, (std::vector<float>{1.5f, -2.0f}));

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
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}
