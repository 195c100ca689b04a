// The BLF files of the build tree's set: header and anchors as the detector reads them, and a
// network whose output on a prepared photo is the public model's, bit for bit.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <variant>

#include "inference/network/load_network.h"
#include "cnn/tflite/interpreter/test_support.h"
#include "tools/model_set/model_set_test_support.h"

namespace {

using namespace model_set_test;
namespace binaryio = qel::utils::binaryio;

// Each case drives both tests. The first uses every field; the second uses only `tflite` and
// `side`, because its files share one key and their paths are built from `side`.
struct BlfCase {
    const char* file;
    const char* key;
    const char* tflite;
    int side;
    // The type held by an entry decides which reader is called for it, so `1.0f` and `1` are
    // different entries and must match the way the field is stored.
    std::vector<std::variant<std::int32_t, float>> header;  // fields up to the anchor count
};

const BlfCase kBlfCases[] = {
    {"blf_front.bin", "blf-front", "face_detection_front.tflite", 128,
     {std::int32_t(0xe8bc3484), 0.1484375f, 0.75f, 128, 128, 0.5f, 0.5f, 8, 16, 16, 16, 1.0f, 0, 1.0f, 1, 0,
      0x6836c7c4, 896}},
    {"blf_back.bin", "blf-back", "face_detection_back.tflite", 256,
     {std::int32_t(0xe8bc3484), 0.15625f, 0.75f, 256, 256, 0.5f, 0.5f, 16, 32, 32, 32, 1.0f, 0, 1.0f, 1, 0,
      0x6836c7c4, 896}},
};

// Anchor index -> centre: 16 x 16 cells of two anchors, then 8 x 8 cells of six; both files.
const std::pair<int, std::array<float, 4>> kAnchors[] = {
    {0, {0.5f / 16, 0.5f / 16, 1, 1}},     {2, {1.5f / 16, 0.5f / 16, 1, 1}},
    {511, {15.5f / 16, 15.5f / 16, 1, 1}}, {512, {0.5f / 8, 0.5f / 8, 1, 1}},
    {895, {7.5f / 8, 7.5f / 8, 1, 1}},
};

// Everything is read from one stream in file order: header, anchors, marker, network. A step that
// is skipped or moved shifts the ones after it.
TEST(ModelSetBlf, HeaderAnchorsAndNetworkReadBackUnderTheirKeys) {
    for (const BlfCase& c : kBlfCases) {
        SCOPED_TRACE(c.file);
        KeyedFile file(c.file, c.key);
        for (const auto& field : c.header) {
            if (std::holds_alternative<float>(field))
                EXPECT_EQ(binaryio::loadFloatBin(file.stream), std::get<float>(field));
            else
                EXPECT_EQ(binaryio::loadIntBin(file.stream), std::get<std::int32_t>(field));
        }
        // 896 is 16 * 16 * 2 + 8 * 8 * 6. The arrays lie side by side in the vector, so one call
        // can fill all 3584 floats through the first array's pointer.
        std::vector<std::array<float, 4>> anchors(896);
        binaryio::loadFloatArrayBin(anchors[0].data(), 896 * 4, file.stream);
        // The chosen indices sit at the edges of the two grids: 511 is (15 * 16 + 15) * 2 + 1, the
        // last anchor of the fine grid, and 512 is the first of the coarse one. The centres are
        // exact binary fractions, so plain equality holds.
        for (const auto& [index, anchor] : kAnchors) EXPECT_EQ(anchors[std::size_t(index)], anchor) << index;
        EXPECT_EQ(binaryio::loadIntBin(file.stream), std::int32_t(0xa5de8ca0));

        const cv::Ptr<qel::cnn::Module> network = qel::cnn::loadNetwork(file.stream, {});
        EXPECT_EQ(file.stream.remainingBytes(), 0u);
        const qel::cnn::Size input{3, std::uint64_t(c.side), std::uint64_t(c.side)};
        ASSERT_EQ(network->input_size(), input);
        // 15234 is 2 + 896 * 16 + 896: two leading values, then the two output tensors of the
        // .tflite model.
        ASSERT_EQ(network->output_size(), (qel::cnn::Size{15234, 1, 1}));

        // The detector's preparation: area resize, RGB, value / 127.5 - 1.
        cv::Mat image = cv::imread(photoPath("portrait.jpg"));
        // `imread` reports failure by an empty image, which `resize` below would not accept.
        ASSERT_FALSE(image.empty());
        cv::resize(image, image, {c.side, c.side}, 0, 0, cv::INTER_AREA);
        cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
        image.convertTo(image, CV_32FC3, 1 / 127.5, -1);
        const std::vector<float> output = run(*network, tensorOf(image));

        qel::tflite::testing::LoadedModel direct;
        ASSERT_TRUE(direct.load(qel::tflite::testing::readFile(weightsDir() + "/mediapipe/" + c.tflite)));
        direct.setInput(0, std::vector<float>(image.ptr<float>(), image.ptr<float>() + input.total()));
        ASSERT_EQ(direct.interpreter->Invoke(), qel::tflite::kOk);
        // The braces make a vector of two elements, 14336 and 896, not one of 14336 elements. They
        // are the two values the network puts before its tensors, here equal to the tensors'
        // lengths.
        std::vector<float> expected = {896 * 16, 896};
        for (std::size_t o : {0, 1}) {
            const std::vector<float> values = direct.output(o);
            expected.insert(expected.end(), values.begin(), values.end());
        }
        // The sizes must agree before `memcmp`, which reads `output.size()` floats from both
        // buffers.
        ASSERT_EQ(output.size(), expected.size());
        EXPECT_EQ(std::memcmp(output.data(), expected.data(), output.size() * sizeof(float)), 0);
    }
}

}  // namespace

namespace {

// The BLF detection blocks' files: the frame, the network with its first convolution taking
// the channels reversed, and the anchor block (centre x, centre y, y scale, x scale).
TEST(ModelSetBlf, BlockFilesTakeTheChannelsReversed) {
    // In these files the network comes before the anchors, and a size field announces how many
    // bytes it takes.
    for (const BlfCase& c : kBlfCases) {
        SCOPED_TRACE(c.tflite);
        const std::string side = c.side == 128 ? "front" : "back";
        const std::vector<unsigned char> key = keyOf("blf_detection_v1");
        std::istringstream bytes(
            fileText(std::string(VULTEX_BINARY_DIR) + "/share/processing_block/face_detector/blf_" + side + "/1.enc"));
        binaryio::bifstream stream(bytes, key.size(), key.data());
        EXPECT_EQ(binaryio::loadIntBin(stream), std::int32_t(0x8034dbe2));
        const std::int32_t size = binaryio::loadIntBin(stream);
        const std::uint64_t before = stream.remainingBytes().value_or(0);
        const cv::Ptr<qel::cnn::Module> network = qel::cnn::loadNetwork(stream, {});
        // The bytes the loader consumed must equal the announced size, since the anchor count is
        // read right behind the network.
        EXPECT_EQ(before - stream.remainingBytes().value_or(0), std::uint64_t(size));
        ASSERT_EQ(binaryio::loadIntBin(stream), 896);
        std::vector<std::array<float, 4>> anchors(896);
        binaryio::loadFloatArrayBin(anchors[0].data(), 896 * 4, stream);
        for (const auto& [index, anchor] : kAnchors) EXPECT_EQ(anchors[std::size_t(index)], anchor) << index;
        EXPECT_EQ(stream.remainingBytes(), 0u);

        cv::Mat rgb = cv::imread(photoPath("portrait.jpg"));
        ASSERT_FALSE(rgb.empty());
        cv::resize(rgb, rgb, {c.side, c.side}, 0, 0, cv::INTER_AREA);
        cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB);
        rgb.convertTo(rgb, CV_32FC3, 1 / 127.5, -1);
        cv::Mat bgr;
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
        // The network gets BGR and the reference RGB. The reversed first convolution undoes the
        // swap, so the two results should agree.
        const std::vector<float> output = run(*network, tensorOf(bgr));
        const std::vector<float> expected = directRun(c.tflite, rgb);
        ASSERT_EQ(output.size(), expected.size() + 2);
        // The error is absolute near zero and relative for large values: an expected 100 may be
        // off by about 0.01, an expected 0 by 0.0001. The two leading values are left out through
        // the offset of 2.
        double worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, std::abs(double(output[i + 2]) - expected[i]) / (1 + std::abs(expected[i])));
        EXPECT_LT(worst, 1e-4);
    }
}

}  // namespace
