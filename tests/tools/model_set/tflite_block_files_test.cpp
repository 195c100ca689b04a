// The glasses and human pose blocks' files of the build tree's set against the public .tflite
// networks run bare by the engine's interpreter on the same crops: the glasses block's eye band
// (128 + k z, its gray standardised over itself), and the pose crop's ImageNet planes undone and
// padded to the network's square.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <fstream>
#include <memory>

#include "inference/server/processing_server.h"
#include "model_set/tflite_block_files.h"
#include "modules/estimation/estimation_modules.h"
#include "modules/estimation/human_pose_module.h"
#include "support/portrait_eyes.h"
#include "tools/model_set/model_set_test_support.h"

namespace {

using namespace model_set_test;
using qel::data::context::v2::Context;
namespace ms = qel::tools::model_set;

std::string tfliteBlockFile(const std::string& name) { return std::string(VULTEX_BINARY_DIR) + "/share/processing_block/" + name; }

std::unique_ptr<qel::inference::ProcessingServer> tfliteBlockServer(const std::string& file, qel::inference::ModelKeyProvider keys) {
    Context config;
    config["model_path"] = tfliteBlockFile(file);
    config["model_version"] = 1LL;
    return std::make_unique<qel::inference::ProcessingServer>(config, nullptr, std::move(keys), true, nullptr);
}

std::vector<float> tfliteBlockRun(qel::inference::ProcessingServer& s, const std::vector<float>& input, std::size_t count) {
    const qel::inference::ByteBuffer output = s.inferSession()->infer({const_cast<float*>(input.data())});
    std::vector<float> values(count);
    std::memcpy(values.data(), output.get(), count * sizeof(float));
    return values;
}

// The portrait's face, `rows` x `cols` BGR, cut around its eyes.
cv::Mat tfliteBlockCut(int rows, int cols) {
    const cv::Mat photo = cv::imread(photoPath("portrait.jpg"));
    EXPECT_FALSE(photo.empty());
    const float eyes = PORTRAIT_RIGHT_EYE_X - PORTRAIT_LEFT_EYE_X;
    const cv::Rect face(int(PORTRAIT_LEFT_EYE_X - 1.2f * eyes), int(PORTRAIT_LEFT_EYE_Y - 1.2f * eyes), int(3.4f * eyes),
                        int(3.4f * eyes * float(rows) / float(cols)));
    cv::Mat cut;
    cv::resize(photo(face & cv::Rect(0, 0, photo.cols, photo.rows)), cut, cv::Size(cols, rows), 0, 0, cv::INTER_AREA);
    return cut;
}

TEST(ModelSetTfliteBlocksPhotos, GlassesFileEqualsTheBareNetworkOnTheBand) {
    qel::tflite::testing::LoadedModel bare;
    ASSERT_TRUE(bare.load(qel::tflite::testing::readFile(weightsDir() + "/glasses/fp16_model.tflite"))) << bare.reporter.text;
    const auto glasses = tfliteBlockServer("glasses_estimator/anyglasses/1.enc", qel::modules::GlassesEstimationModule::modelKeyProvider());
    EXPECT_EQ(glasses->getInputShapes().at(0), (std::vector<long long>{1, 3, ms::kGlassesRows, ms::kGlassesCols}));
    const qel::modules::GlassesBand band = qel::modules::readGlassesBand(glasses->getExtraData(), glasses->getExtraDataSize());
    EXPECT_EQ(std::vector<float>({band.top, band.left, band.height, band.width, band.level, band.spread}),
              std::vector<float>(std::begin(ms::kGlassesBand), std::end(ms::kGlassesBand)));
    // The block's bands of the portrait's face (a square with the eyes where the band expects
    // them), of its mirror image with a dark bar across the eyes, and of noise past the image's corner.
    cv::Mat photo = cv::imread(photoPath("portrait.jpg")), mirrored, noise(200, 200, CV_8UC3);
    ASSERT_FALSE(photo.empty());
    cv::cvtColor(photo, photo, cv::COLOR_BGR2RGB);
    const float eyes = PORTRAIT_RIGHT_EYE_X - PORTRAIT_LEFT_EYE_X;
    const int side = int(eyes / 0.27f);
    const cv::Rect square(int((PORTRAIT_LEFT_EYE_X + PORTRAIT_RIGHT_EYE_X) / 2) - side / 2, int(PORTRAIT_LEFT_EYE_Y - 0.288f * float(side)),
                          side, side);
    cv::flip(photo, mirrored, 1);
    cv::line(mirrored, {photo.cols - int(PORTRAIT_RIGHT_EYE_X) - 20, int(PORTRAIT_LEFT_EYE_Y)},
             {photo.cols - int(PORTRAIT_LEFT_EYE_X) + 20, int(PORTRAIT_LEFT_EYE_Y)}, cv::Scalar::all(20), 9);
    cv::randu(noise, 0, 256);
    const std::pair<cv::Mat, cv::Rect> crops[] = {{photo, square},
                                                  {mirrored, {photo.cols - square.br().x, square.y, side, side}},
                                                  {noise, {-40, -30, 240, 240}}};
    qel::modules::GlassesBandBuffers buffers;
    float lowest = 1e9f, highest = -1e9f;
    for (const auto& [image, place] : crops) {
        std::vector<float> entry(std::size_t(3 * ms::kGlassesRows * ms::kGlassesCols));
        qel::modules::glassesBandInput(image, place, band, ms::kGlassesRows, ms::kGlassesCols, entry.data(), buffers);
        bare.setInput(0, entry);
        ASSERT_EQ(bare.interpreter->Invoke(), qel::tflite::kOk);
        const float expected = -bare.output(0)[0] + ms::kGlassesOffset;
        const qel::inference::ByteBuffer output = glasses->inferSession()->inferInterleaved(entry.data());
        float value = 0;
        std::memcpy(&value, output.get(), sizeof value);
        EXPECT_NEAR(value, expected, 1e-4f);
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
    }
    EXPECT_GT(highest - lowest, 0.5f) << "the crops hardly differ: a constant network would pass";
}

// Two different crops in one batch of two: each entry's 17 heatmaps over the block's columns
// equal the bare network's chosen heatmaps for that crop.
TEST(ModelSetTfliteBlocksPhotos, PoseFileEqualsTheBareNetworkPerEntry) {
    const std::string file = tfliteBlockFile("human_pose_estimator/heavy/1.enc");
    if (!std::ifstream(file).good()) GTEST_SKIP() << "no pose block file: @mediapipe/pose was not fetched";
    const std::string bare_file = VULTEX_POSE_MODEL;
    qel::tflite::testing::LoadedModel bare;
    ASSERT_TRUE(bare.load(qel::tflite::testing::readFile(bare_file))) << bare_file;
    const auto pose = tfliteBlockServer("human_pose_estimator/heavy/1.enc", qel::modules::HpeResnetV1DModule::modelKeyProvider());
    const int rows = ms::kPoseRows, cols = ms::kPoseCols, pad = (256 - cols) / 2;
    const double mean[3] = {0.485, 0.456, 0.406}, deviation[3] = {0.229, 0.224, 0.225};
    std::vector<cv::Mat> crops(2);
    crops[0] = tfliteBlockCut(rows, cols);
    crops[1].create(rows, cols, CV_8UC3);
    cv::randu(crops[1], 0, 256);
    std::vector<float> batch, expected;
    for (const cv::Mat& bgr : crops) {
        // The block's planes: B, G, R, plane c normalised with the ImageNet values of index c.
        cv::Mat floats;
        bgr.convertTo(floats, CV_32FC3, 1.0 / 255);
        std::vector<cv::Mat> channels;
        cv::split(floats, channels);
        const std::size_t first = batch.size(), plane_size = std::size_t(rows * cols);
        for (int c = 0; c < 3; ++c) {
            const cv::Mat plane = (channels[std::size_t(c)] - mean[c]) / deviation[c];
            batch.insert(batch.end(), plane.ptr<float>(), plane.ptr<float>() + plane.total());
        }
        // The bare network's input: R, G, B in 0..1 (plane 2 - c taken back), the crop centred
        // in zeros.
        std::vector<float> square(256 * 256 * 3, 0.f);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x)
                for (int c = 0; c < 3; ++c) {
                    const float v = batch[first + std::size_t(2 - c) * plane_size + std::size_t(y * cols + x)];
                    square[std::size_t((y * 256 + x + pad) * 3 + c)] = v * float(deviation[2 - c]) + float(mean[2 - c]);
                }
        bare.setInput(0, square);
        ASSERT_EQ(bare.interpreter->Invoke(), qel::tflite::kOk);
        const std::vector<float> heatmaps = bare.output(3);
        ASSERT_EQ(bare.outputShape(3), (std::vector<int>{1, 64, 64, 39}));
        for (int k = 0; k < 17; ++k)
            for (int y = 0; y < 64; ++y)
                for (int x = 0; x < 48; ++x)
                    expected.push_back(heatmaps[std::size_t((y * 64 + x + pad / 4) * 39 + ms::kPoseCocoPoints[std::size_t(k)])]);
    }
    const auto session = pose->inferSession();
    ASSERT_TRUE(session->setBatchSize(0, 2));
    const std::vector<float> values = tfliteBlockRun(*pose, batch, expected.size());
    EXPECT_EQ(session->outputShapes().at(0), (std::vector<long long>{2, 17, 64, 48}));
    float peak = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Relative: the two interpreters may sum in other orders, and the heatmaps reach ~20.
        ASSERT_NEAR(values[i], expected[i], 1e-4f * std::max(1.f, std::abs(expected[i]))) << i;
        peak = std::max(peak, std::abs(values[i]));
    }
    EXPECT_GT(peak, 0.1f) << "no heatmap rises: a zero network would pass";
}

}  // namespace
