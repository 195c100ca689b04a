// The age and gender blocks' files of the build tree's set against OpenCV's dnn running the
// public age-gender graph on the same crops: the block's standardised RGB planes in, years and
// the probability of "female" out.
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <fstream>
#include <memory>

#include "cnn/module.h"
#include "inference/server/processing_server.h"
#include "model_set/attribute_files.h"
#include "modules/estimation/estimation_modules.h"
#include "modules/estimation/eye_openness_module.h"
#include "support/portrait_eyes.h"
#include "tools/model_set/model_set_test_support.h"

namespace {

using namespace model_set_test;
using qel::data::context::v2::Context;

// Names are given relative to the block directory, subfolder included, for example
// "age_estimator/light/1.enc".
std::string blockFile(const std::string& name) { return std::string(VULTEX_BINARY_DIR) + "/share/processing_block/" + name; }

// The block file's `count` values for `input`.
std::vector<float> blockValues(qel::inference::ProcessingServer& server, const std::vector<float>& input, long long count) {
    const auto session = server.inferSession();
    // The session gets a bare pointer and no length, so the caller must fill the network's whole
    // input: 3 x 62 x 62 = 11532 floats for an age or gender block. The cast is needed because the
    // call takes mutable pointers.
    const qel::inference::ByteBuffer output = session->infer({const_cast<float*>(input.data())});
    EXPECT_EQ(session->outputShapes().at(0).at(0), 1);
    // The copy below takes its size from count and not from the buffer, so the output has to be
    // exactly 1 x count.
    EXPECT_EQ(session->outputShapes().at(0).at(1), count);
    std::vector<float> values(static_cast<std::size_t>(count));
    std::memcpy(values.data(), output.get(), values.size() * sizeof(float));
    return values;
}

float blockValue(qel::inference::ProcessingServer& server, const std::vector<float>& input) {
    return blockValues(server, input, 1)[0];
}

// A BGR crop as the colour blocks feed it: RGB planes of (v / 255 - 0.5) / 0.5.
std::vector<float> standardisedPlanes(const cv::Mat& bgr) {
    cv::Mat rgb;
    // The channels are swapped before the split so that plane 0 is red; splitting the BGR image
    // directly would feed blue first.
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    std::vector<cv::Mat> planes;
    cv::split(rgb, planes);
    std::vector<float> input;
    for (const cv::Mat& plane : planes) {
        cv::Mat t;
        plane.convertTo(t, CV_32F, 1.0 / 255);
        // Together with the scaling above this maps 0 to -1 and 255 to 1; a pixel of 51 becomes
        // 0.2 and then -0.6.
        t = (t - 0.5) / 0.5;
        // The plane is a freshly allocated matrix without row gaps, so one pointer range covers it
        // all. Appending plane after plane gives the planar order: all of R, then G, then B.
        input.insert(input.end(), t.ptr<float>(), t.ptr<float>() + t.total());
    }
    return input;
}

// The portrait's face cut square around its eyes, `side` x `side`.
cv::Mat portraitFace(int side) {
    const cv::Mat photo = cv::imread(photoPath("portrait.jpg"));
    EXPECT_FALSE(photo.empty());
    const float eyes = PORTRAIT_RIGHT_EYE_X - PORTRAIT_LEFT_EYE_X;
    // The square has a side of two eye distances and starts 0.5 of a distance left of the left eye
    // and 0.6 above it. With eyes 100 pixels apart the crop is 200 wide, the left eye lies at 50,
    // and at the same height the right one at 150, both 60 below the top edge.
    const cv::Rect face(int(PORTRAIT_LEFT_EYE_X - 0.5f * eyes), int(PORTRAIT_LEFT_EYE_Y - 0.6f * eyes), int(2 * eyes),
                        int(2 * eyes));
    cv::Mat crop;
    cv::resize(photo(face), crop, cv::Size(side, side), 0, 0, cv::INTER_AREA);
    return crop;
}

// The version is passed apart from the file name, and the callers use the same number in both. The
// key provider is the one of the module that owns the block, so each kind of file is opened with
// its own module's keys.
std::unique_ptr<qel::inference::ProcessingServer> server(const std::string& file, long long version, qel::inference::ModelKeyProvider keys) {
    Context config;
    config["model_path"] = blockFile(file);
    config["model_version"] = version;
    config["ONNXRuntime"]["library_path"] = std::string(VULTEX_BINARY_DIR);
    return std::make_unique<qel::inference::ProcessingServer>(config, nullptr, std::move(keys), true, nullptr);
}

TEST(ModelSetEstimationPhotos, AgeAndGenderFilesEqualDnnOnThePublicGraph) {
    const std::string public_graph = fileText(weightsDir() + "/openvino/age-gender-recognition-retail-0013.onnx");
    cv::dnn::Net reference = cv::dnn::readNetFromONNX(public_graph.data(), public_graph.size());

    // The portrait's face, the same mirrored and darker, and noise.
    std::vector<cv::Mat> crops(3);
    crops[0] = portraitFace(62);
    cv::flip(crops[0], crops[1], 1);
    // The flip wrote into a buffer of its own, so darkening this crop leaves the first one as it
    // was. A pixel of 200 becomes 120.
    crops[1] *= 0.6;
    crops[2].create(62, 62, CV_8UC3);
    // The upper bound is exclusive, so the noise covers 0 to 255.
    cv::randu(crops[2], 0, 256);

    // These are plain pointers for grouping; the servers belong to the vector below. They stay
    // valid while that vector grows, because moving a unique_ptr does not move the object it
    // points to.
    std::vector<qel::inference::ProcessingServer*> ages, genders;
    std::vector<std::unique_ptr<qel::inference::ProcessingServer>> held;
    for (long long v : {1, 2}) {
        held.push_back(server("age_estimator/light/" + std::to_string(v) + ".enc", v,
                              qel::modules::AgeEstimationModule::modelKeyProvider()));
        ages.push_back(held.back().get());
    }
    for (long long v : {1, 2, 3}) {
        held.push_back(server("gender_estimator/light/" + std::to_string(v) + ".enc", v,
                              qel::modules::GenderEstimationModule::modelKeyProvider()));
        genders.push_back(held.back().get());
    }
    // A probability lies between 0 and 1, so starting at the opposite ends lets the first crop set
    // both bounds.
    float lowest = 1, highest = 0;
    for (std::size_t i = 0; i < crops.size(); ++i) {
        SCOPED_TRACE(i);
        cv::Mat bgr;
        crops[i].convertTo(bgr, CV_32F);
        // The reference gets raw BGR values from 0 to 255, since blobFromImage by default neither
        // scales nor swaps channels. The block gets standardised RGB of the same pixels, so the
        // results agree only if the block's file accounts for both differences.
        reference.setInput(cv::dnn::blobFromImage(bgr));
        std::vector<cv::Mat> outs;
        reference.forward(outs, std::vector<cv::String>{"age_conv3_out", "prob_out"});
        // The outputs come in the order of the names requested. The age output is in hundredths of
        // years, so 0.35 means 35; the first value of the second output is the probability of
        // female.
        const float age = outs[0].ptr<float>()[0] * 100, female = outs[1].ptr<float>()[0];
        const std::vector<float> input = standardisedPlanes(crops[i]);
        // The tolerance is a tenth of a year, which is 0.001 on the graph's own scale.
        for (auto* s : ages) EXPECT_NEAR(blockValue(*s, input), age, 0.1f);
        for (auto* s : genders) EXPECT_NEAR(blockValue(*s, input), female, 1e-4f);
        lowest = std::min(lowest, female);
        highest = std::max(highest, female);
    }
    EXPECT_GT(highest - lowest, 0.05f) << "the crops hardly differ: a constant network would pass";
}

// The mask and eye blocks' files against dnn on the object interface's edited graphs, which
// take the same crops as BGR pixels and as the standardised planar eye crop.
TEST(ModelSetEstimationPhotos, MaskAndEyeFilesEqualDnnOnTheAttributeGraphs) {
    const std::string masked = fileText(weightsDir() + "/ultraface/RFB-640-masked_face-v2.onnx");
    const std::string mask_graph = qel::tools::model_set::maskNetworkModel({masked.begin(), masked.end()});
    cv::dnn::Net mask_reference = cv::dnn::readNetFromONNX(mask_graph.data(), mask_graph.size());
    std::vector<std::unique_ptr<qel::inference::ProcessingServer>> masks;
    // Both versions are held to the same reference value, so they may differ from each other by no
    // more than 2e-4.
    for (long long v : {1, 2})
        masks.push_back(server("mask_estimator/light/" + std::to_string(v) + ".enc", v,
                               qel::modules::MaskEstimationModule::modelKeyProvider()));
    cv::Mat noise(112, 112, CV_8UC3);
    cv::randu(noise, 0, 256);
    for (const cv::Mat& crop : {portraitFace(112), noise}) {
        cv::Mat bgr;
        crop.convertTo(bgr, CV_32F);
        // As with age and gender, the reference sees unscaled BGR while the block is fed the
        // standardised RGB planes of the same crop.
        mask_reference.setInput(cv::dnn::blobFromImage(bgr));
        const float expected = mask_reference.forward().ptr<float>()[0];
        for (const auto& s : masks) EXPECT_NEAR(blockValue(*s, standardisedPlanes(crop)), expected, 1e-4f);
    }

    const std::string eye = fileText(weightsDir() + "/openvino/open-closed-eye-0001.onnx");
    const std::string eye_graph = qel::tools::model_set::eyesNetworkModel({eye.begin(), eye.end()});
    cv::dnn::Net eye_reference = cv::dnn::readNetFromONNX(eye_graph.data(), eye_graph.size());
    const auto eyes = server("eye_openness_estimator/light/1.enc", 1, qel::modules::EyeOpenessEstimationModule::modelKeyProvider());
    const cv::Mat photo = cv::imread(photoPath("portrait.jpg"), cv::IMREAD_GRAYSCALE);
    std::vector<cv::Mat> patches;
    // The patch is centred on the eye: an eye at column 200 gives columns 168 to 231. The
    // conversion writes into a new matrix in the list, so later changes to the patch do not touch
    // the photo.
    photo(cv::Rect(int(PORTRAIT_LEFT_EYE_X) - 32, int(PORTRAIT_LEFT_EYE_Y) - 32, 64, 64)).convertTo(patches.emplace_back(), CV_32F);
    photo(cv::Rect(int(PORTRAIT_RIGHT_EYE_X) - 32, int(PORTRAIT_RIGHT_EYE_Y) - 32, 64, 64)).convertTo(patches.emplace_back(), CV_32F);
    patches.emplace_back(64, 64, CV_32F, cv::Scalar(150));
    // The dark stroke also gives the flat patch a spread of values; without it the deviation would
    // be 0 and the standardisation below would divide by zero.
    cv::line(patches.back(), {8, 34}, {56, 34}, cv::Scalar(40), 3);
    patches.emplace_back(64, 64, CV_32F);
    cv::randu(patches.back(), 0, 255);
    float lowest = 1, highest = 0;
    for (cv::Mat& patch : patches) {
        cv::Scalar mean, deviation;
        cv::meanStdDev(patch, mean, deviation);
        // Each patch is standardised by its own mean and deviation: with mean 100 and deviation
        // 50, a pixel of 150 becomes 1. Reference and block then receive the same numbers, so no
        // channel or scale difference is left between them.
        patch = (patch - mean[0]) / deviation[0];
        eye_reference.setInput(cv::dnn::blobFromImage(patch));
        const float expected = eye_reference.forward().ptr<float>()[0];
        const float value = blockValue(*eyes, std::vector<float>(patch.ptr<float>(), patch.ptr<float>() + 64 * 64));
        EXPECT_NEAR(value, expected, 1e-5f);
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
    }
    EXPECT_GT(highest - lowest, 0.2f) << "the patches hardly differ: a constant network would pass";
}

// The emotion block's file (made when the tfjs emotion graph was fetched) against dnn on the
// emotion analyser's ONNX copy of the same network: the analyser's four logits (happy, neutral,
// angry, surprise) are the block's logits 3, 4, 0 and 6 for the gray of the same crop.
TEST(ModelSetEstimationPhotos, EmotionFileEqualsDnnOnTheAnalysersCopy) {
    const std::string file = blockFile("emotion_estimator/light/1.enc");
    // This file is optional in the build tree, so its absence skips the test and does not fail it.
    if (!std::ifstream(file).good()) GTEST_SKIP() << "no emotion block file: the tfjs emotion graph was not fetched";
    const std::string copy = fileText(modelsDir() + "/emotion_analyser_reference.onnx");
    cv::dnn::Net reference = cv::dnn::readNetFromONNX(copy.data(), copy.size());
    const auto emotions = server("emotion_estimator/light/1.enc", 1, qel::modules::EmotionsEstimationModule::modelKeyProvider());
    cv::Mat noise(64, 64, CV_8UC3);
    cv::randu(noise, 0, 256);
    // Logits have no fixed range, unlike the probabilities in the tests above, so the bounds start
    // far outside any expected value.
    float lowest = 1e9f, highest = -1e9f;
    for (const cv::Mat& crop : {portraitFace(64), noise}) {
        cv::Mat floats, gray(64, 64, CV_32F);
        crop.convertTo(floats, CV_32F);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) {
                const cv::Vec3f bgr = floats.at<cv::Vec3f>(y, x);
                // Index 2 is red because the pixels are BGR. The gray stays in float: rounding it
                // to whole levels would shift the reference's input and could exceed the 1e-4
                // tolerance.
                gray.at<float>(y, x) = 0.2989f * bgr[2] + 0.587f * bgr[1] + 0.114f * bgr[0];
            }
        reference.setInput(cv::dnn::blobFromImage(gray));
        const cv::Mat expected = reference.forward();
        const std::vector<float> logits = blockValues(*emotions, standardisedPlanes(crop), 7);
        // Entry k is the place among the block's seven logits of the reference's output k. Logits
        // 1, 2 and 5 have no counterpart in the reference and are not compared.
        const int block_index[4] = {3, 4, 0, 6};
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(logits[std::size_t(block_index[k])], expected.ptr<float>()[k], 1e-4f) << k;
        // The spread is followed on a single logit, number 3, so that it measures the change
        // between crops and not the distance between classes.
        lowest = std::min(lowest, logits[3]);
        highest = std::max(highest, logits[3]);
    }
    EXPECT_GT(highest - lowest, 0.1f) << "the crops hardly differ: a constant network would pass";
}

}  // namespace
