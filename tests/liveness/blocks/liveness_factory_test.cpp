// The liveness PAD pipeline as the block factory makes it from its five part files, and on the
// FDA capturer's faces of the shared liveness photos with the public two-scale networks.
#include <gtest/gtest.h>

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capturer/capturer_tree.h"
#include "data/context/v2/ndarray.h"
#include "liveness/liveness_2d_model_v2.h"
#include "liveness/liveness_2d_v2.h"
#include "model_set/liveness_files.h"
#include "modules/functions/image_functions.h"
#include "liveness/blocks/liveness_pad_pipeline.h"
#include "liveness/blocks/liveness_tree.h"
#include "block_factory/block_factory.h"
#include "raw_sample/raw_sample.h"

namespace {

using qel::data::context::v2::Context;
using liveness_test::Tree;

// Gives one "fda" face by its 21 key points alone, without a box. The points form a grid of seven
// columns and three rows, in fractions of the image.
Context faceContext() {
    Context ctx;
    cv::Mat image(120, 160, CV_8UC3);
    // The fixed seed gives the same noise on every call. The upper bound is exclusive, so 8-bit
    // values run from 0 to 255.
    cv::RNG(5).fill(image, cv::RNG::UNIFORM, 0, 256);
    qel::data::cvMatToBsm(ctx["image"], image, true);
    Context face;
    face["class"] = std::string("face");
    face["keypoints"]["fitter_type"] = std::string("fda");
    for (int i = 0; i < 21; ++i) {
        Context proj;
        // Column i % 7 and row i / 7: point 20 is (0.3 + 0.05 * 6, 0.3 + 0.1 * 2) = (0.6, 0.5).
        proj.push_back(0.3 + 0.05 * (i % 7));
        proj.push_back(0.3 + 0.1 * (i / 7));
        face["keypoints"]["points"].push_back(Context::createObject({{"proj", proj}}));
    }
    ctx["objects"].push_back(face);
    return ctx;
}

TEST(LivenessPipelineBlock, FactoryMadeFromItsParts) {
    // Fusion 1 x (1 - g) with g = 0: the fused confidence is exactly 1.
    const Tree tree(liveness_test::constantScalePart(1.f), liveness_test::constantScalePart(2.f), {0.f, {1.f, 0.f}});
    // Threshold 1 equals the confidence and still gives "REAL", so this pipeline's comparison
    // includes equality. Threshold 2 is above what a probability can reach and gives "FAKE".
    for (const auto& [threshold, value] : std::vector<std::pair<long long, std::string>>{{1, "REAL"}, {2, "FAKE"}}) {
        Context config = tree.config();
        config["confidence_threshold"] = threshold;  // an integer is taken as a number
        murn::vultex::zqu::ProcessingBlock block(config, tree.root);
        Context ctx = faceContext();
        block.process(ctx);
        const Context& liveness = ctx.at("objects").at(0).at("liveness");
        // Exact equality holds because the weights (1, 0) drop the two-scale mean and 1 - 0 has no
        // rounding.
        EXPECT_EQ(liveness.at("confidence").get<double>(), 1.0);
        EXPECT_EQ(liveness.at("value").get<std::string>(), value) << threshold;
    }
    // The default threshold 0.8 and the fusion that passes the two-scale mean on.
    const Tree passing(liveness_test::constantScalePart(1.f), liveness_test::constantScalePart(2.f));
    // config() sets no "confidence_threshold", so this block runs on the default.
    murn::vultex::zqu::ProcessingBlock block(passing.config(), passing.root);
    Context ctx = faceContext();
    block.process(ctx);
    // softmax(0, 1, 0)[1] is about 0.576 and softmax(0, 2, 0)[1] about 0.787. Their mean, about
    // 0.682, lies below 0.8, so "FAKE" is expected.
    const double mean =
        static_cast<double>(qel::Liveness2DModelV2::softmax({0.f, 1.f, 0.f})[1] + qel::Liveness2DModelV2::softmax({0.f, 2.f, 0.f})[1]) / 2;
    // The mean passes through the fusion network as a float, hence a tolerance instead of
    // equality.
    EXPECT_NEAR(ctx.at("objects").at(0).at("liveness").at("confidence").get<double>(), mean, 1e-6);
    EXPECT_EQ(ctx.at("objects").at(0).at("liveness").at("value").get<std::string>(), mean < 0.8 ? "FAKE" : "REAL");
    // A folder without the parts is refused at creation.
    std::filesystem::remove(passing.folder + "part4.enc");
    EXPECT_ANY_THROW(murn::vultex::zqu::ProcessingBlock(passing.config(), passing.root));
}

class LivenessPipelinePhotos : public testing::Test {
protected:
    // imread gives an empty matrix when the file can't be read, so the caller has to check the
    // result. The channels come in blue, green, red order.
    static cv::Mat photo(const char* name) {
        return cv::imread(std::string(VULTEX_SHARED_DIR) + "/data/photos/" + name, cv::IMREAD_COLOR);
    }
};

// Parts 1 and 2 are the public 80 x 80 networks, parts 3 to 5 pass the two-scale mean on: T1 is
// live, F1 and F2 are not, and each stage's live probability is dnn's on the same crop.
TEST_F(LivenessPipelinePhotos, PublicTwoScaleNetworksOnThePhotos) {
    const std::string models = std::string(VULTEX_SHARED_DIR) + "/models/minifasnet/";
    const std::vector<char> inner = liveness_test::fileBytes(models + "2.7_80x80_MiniFASNetV2.onnx");
    const std::vector<char> outer = liveness_test::fileBytes(models + "4_0_0_80x80_MiniFASNetV1SE.onnx");
    // fileBytes gives an empty vector for a file it can't open. Stopping here keeps empty parts
    // from being written into the tree.
    ASSERT_FALSE(inner.empty());
    ASSERT_FALSE(outer.empty());
    // The default PadParts weights (0, 1) make the fusion 0 * (1 - g) + 1 * c = c, so the
    // confidence can be compared with the mean of the two stages.
    const Tree tree(qel::tools::model_set::liveness2DBlockPart(inner), qel::tools::model_set::liveness2DBlockPart(outer));
    // The reference networks are read from the plain model files, not from the enciphered parts,
    // so deciphering and loading are checked as well.
    cv::dnn::Net dnn_inner = cv::dnn::readNetFromONNX(models + "2.7_80x80_MiniFASNetV2.onnx");
    cv::dnn::Net dnn_outer = cv::dnn::readNetFromONNX(models + "4_0_0_80x80_MiniFASNetV1SE.onnx");
    murn::vultex::zqu::ProcessingBlock block(tree.config(), tree.root);
    // The copy carries the key of the parts. Each stage is constructed before "model_path" moves
    // on to the next part.
    Context stage_config = tree.config();
    stage_config["model_path"] = tree.folder + "part1.enc";
    qel::modules::LivenessBaseModule stage27(stage_config);
    stage_config["model_path"] = tree.folder + "part2.enc";
    qel::modules::LivenessBaseModule stage40(stage_config);

    capturer_test::CapturerTree installed;
    installed.copyInstalledConf();
    const auto capturer = installed.open("common_capturer_uld_fda.xml");
    for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
             {"liveness_image_T1.jpg", "REAL"}, {"liveness_image_F1.jpg", "FAKE"}, {"liveness_image_F2.jpg", "FAKE"}}) {
        const cv::Mat bgr = photo(name);
        ASSERT_FALSE(bgr.empty()) << name;
        // The capturer is given the encoded file, while the block is given the decoded pixels of
        // the same photo.
        const std::vector<char> file = liveness_test::fileBytes(std::string(VULTEX_SHARED_DIR) + "/data/photos/" + name);
        capturer_test::Samples samples =
            capturer_test::captureEncoded(*capturer, std::vector<std::uint8_t>(file.begin(), file.end()));
        // The code below reads samples[0] as the one face of the photo.
        ASSERT_EQ(samples.size(), 1u) << name;
        Context ctx;
        cv::Mat rgb;
        // The block is given red, green, blue order. The blue, green, red original is kept for the
        // reference crops below.
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        qel::data::cvMatToBsm(ctx["image"], rgb, true);
        samples[0]->toContext(ctx["objects"][0]);
        ctx["objects"][0]["class"] = std::string("face");
        block.process(ctx);
        const Context& liveness = ctx.at("objects").at(0).at("liveness");
        const double confidence = liveness.at("confidence").get<double>();
        std::printf("%s: %s %.6f\n", name, liveness.at("value").get<std::string>().c_str(), confidence);
        EXPECT_EQ(liveness.at("value").get<std::string>(), value) << name;

        // Each stage against dnn on the crops of the same square.
        std::vector<cv::Point2f> landmarks;
        // The key points are fractions, and the image size turns them into pixels. Both color
        // orders of the photo have the same size, so bgr serves here.
        qel::modules::extract21Landmarks(ctx.at("objects").at(0).at("keypoints"), landmarks, bgr.cols, bgr.rows);
        const cv::Rect square = murn::vultex::Liveness2DEstimatorV2::faceSquare(
            std::vector<cv::Point2d>(landmarks.begin(), landmarks.end()), bgr.size());
        double stage_sum = 0;
        // Each stage must stay paired with its own network and crop scale, since a swapped pair
        // would compare different models or crops.
        for (auto& [stage, net, scale] : {std::tuple{&stage27, &dnn_inner, 2.7f}, std::tuple{&stage40, &dnn_outer, 4.0f}}) {
            const cv::Mat crop = qel::Liveness2DModelV2::networkCrop(
                bgr, qel::Liveness2DModelV2::enlargedSquare(square, scale, bgr.size()));
            // With its default arguments blobFromImage neither scales, shifts nor swaps channels,
            // so dnn sees the crop's values as they are.
            net->setInput(cv::dnn::blobFromImage(crop));
            const cv::Mat logits = net->forward();
            // The three logits become probabilities, and index 1 is the live one.
            const float expected = qel::Liveness2DModelV2::softmax({logits.ptr<float>(), logits.ptr<float>() + 3})[1];
            Context run;
            // The crop goes in as the whole image, without objects. The stage makes objects[0]
            // itself and leaves "liveness" there as a bare number, not as the pipeline's record.
            qel::data::cvMatToBsm(run["image"], crop, true);
            stage->process(run);
            const double got = run.at("objects").at(0).at("liveness").get<double>();
            // Two different inference engines run the same network, so this tolerance is wider
            // than the one on the mean below.
            EXPECT_NEAR(got, expected, 1e-4) << name << " scale " << scale;
            stage_sum += got;
        }
        // Ties the pipeline to its stages: running them one by one on the crops must give the same
        // mean as the block did.
        EXPECT_NEAR(confidence, stage_sum / 2, 1e-6) << name;
    }
}

}  // namespace
