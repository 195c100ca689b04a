// The build tree's age and gender files against OpenCV's dnn running the public graph on the
// same crops of the portrait, fed as BGR 0..255 (the age times 100, the softmax applied).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capturer/capturer_factory.h"
#include "inference/network/load_network.h"
#include "config/config_files.h"
#include "estimators/age_model_v2.h"
#include "estimators/face_analyser.h"
#include "face_geometry/aligned_crop.h"
#include "image/image_builders.h"
#include "raw_sample/raw_sample.h"
#include "support/fetched_data.h"
#include "support/portrait_eyes.h"
#include "utils/binaryio/binaryio.h"

namespace {

// Ends in a slash because file names are appended directly; the shared directory below has none,
// so its users begin with one.
const std::string kBuildTreeModels = std::string(VULTEX_BINARY_DIR) + "/share/vultex/models/";
const std::string kShared = VULTEX_SHARED_DIR;

// An analyser file's crop geometry and network.
struct Analyser {
    qel::analysis::AnalyserCrop crop;
    cv::Ptr<qel::cnn::Module> network;
};

// Reads the fields strictly in file order: an integer, for gender a float, the crop, another
// integer, then the network. The stream has no way to resynchronise, so a wrong `gender` flag
// would shift everything after it.
Analyser readAnalyser(const std::string& name, bool gender) {
    std::ifstream file(kBuildTreeModels + name, std::ios::binary);
    Analyser a;
    // The value is not used, but reading it moves the stream on to the next field.
    qel::utils::binaryio::loadIntBin(file);
    if (gender) {
        // An EXPECT, since the ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(qel::utils::binaryio::loadFloatBin(file), 0.5f);
    }
    a.crop.read(file);
    qel::utils::binaryio::loadIntBin(file);
    a.network = qel::cnn::loadNetwork(file, {});
    return a;
}

// Copies the floats in the Mat's memory order without rearranging channels, so it suits the
// single-channel crops passed here. The Mat must be CV_32F and continuous, as convertTo makes it.
std::vector<float> run(const qel::cnn::Module& network, const cv::Mat& input_float) {
    qel::cnn::Tensor input, output;
    input.resize(network.input_size());
    EXPECT_EQ(input.size().total(), input_float.total() * input_float.channels());
    std::copy(input_float.ptr<float>(), input_float.ptr<float>() + input.size().total(), input.data());
    network.forward(input, output);
    return {output.data(), output.data() + output.size().total()};
}

// dnn on the public graph: {age in years, P(female), P(male)}.
std::vector<float> publicGraph(const cv::Mat& bgr62) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(kShared + "/models/openvino/age-gender-recognition-retail-0013.onnx");
    // Scale 1, no resizing and no channel swap: the graph gets the pixels as they are, BGR in
    // 0..255.
    net.setInput(cv::dnn::blobFromImage(bgr62, 1.0, {}, {}, false, false, CV_32F));
    std::vector<cv::Mat> outs;
    // The outputs come back in the order of these names, which the indices below rely on.
    net.forward(outs, std::vector<std::string>{"age_conv3_out", "prob_out"});
    // The graph gives the age in hundreds of years, so 0.35 becomes 35.
    return {outs[0].ptr<float>()[0] * 100, outs[1].ptr<float>()[0], outs[1].ptr<float>()[1]};
}

class ConvertedNetworks : public ::testing::Test {
protected:
    // A skip or a fatal failure in SetUp keeps the test body from running, so the tests may take
    // the photo and the age file as present.
    void SetUp() override {
        if (!std::filesystem::exists(kBuildTreeModels + "age_analyser.bin")) GTEST_SKIP() << "no age analyser in the build tree";
        photo_ = cv::imread(kShared + "/data/photos/portrait.jpg", cv::IMREAD_COLOR);
        ASSERT_FALSE(photo_.empty());
    }
    cv::Mat photo_;
    const cv::Point2f left_{PORTRAIT_LEFT_EYE_X, PORTRAIT_LEFT_EYE_Y}, right_{PORTRAIT_RIGHT_EYE_X, PORTRAIT_RIGHT_EYE_Y};
};

TEST_F(ConvertedNetworks, AgeAndGenderAnalysersEqualThePublicGraph) {
    const Analyser age = readAnalyser("age_analyser.bin", false), gender = readAnalyser("gender_analyser.bin", true);
    const auto image = imaget::fromMat(photo_, false, true);
    // This one crop feeds both networks and the reference, so a difference in the results cannot
    // come from the cropping.
    const cv::Mat crop = age.crop.cut(image, qel::fitter::QelKeyPoints::fromEyes(left_, right_));
    ASSERT_EQ(crop.size(), cv::Size(62, 62));
    cv::Mat scaled, bgr;
    // The two sides take the same gray pixels in different forms: ours one channel in 0..1, the
    // public graph three equal channels in 0..255. A gray value of 255 is 1.0 here and (255, 255,
    // 255) there.
    crop.convertTo(scaled, CV_32F, 1.0f / 255);
    cv::cvtColor(crop, bgr, cv::COLOR_GRAY2BGR);
    const std::vector<float> reference = publicGraph(bgr);
    const std::vector<float> years = run(*age.network, scaled), logits = run(*gender.network, scaled);
    ASSERT_EQ(years.size(), 1u);
    ASSERT_EQ(logits.size(), 2u);
    EXPECT_NEAR(years[0], reference[0], 0.1f);
    // In this order the function gives the probability of the second logit's class, male; with the
    // arguments swapped it gives that of female.
    EXPECT_NEAR(qel::analysis::FaceAnalyser_CNN::genderProbability(logits[0], logits[1]), reference[2], 1e-4f);
    EXPECT_NEAR(qel::analysis::FaceAnalyser_CNN::genderProbability(logits[1], logits[0]), reference[1], 1e-4f);
}

// The model's age changes little with the input's scale, so the photo is also given dimmed and
// with its contrast cut: there a wrong scale of the first convolution moves the age by years.
TEST_F(ConvertedNetworks, SecondAgeModelEqualsThePublicGraph) {
    config_test::TempDir dir;
    // Builds a temporary root for the capturer, with the build tree's models linked under
    // share/vultex and the source tree's configuration copied under conf/vultex.
    std::filesystem::create_directories(dir.path() / "share/vultex");
    std::filesystem::create_directory_symlink(kBuildTreeModels, dir.path() / "share/vultex/models");
    std::ifstream installed(std::string(VULTEX_SOURCE_DIR) + "/conf/capturer_manual_mesh.yml");
    const std::string ini = dir.write("conf/vultex/capturer_manual_mesh.yml",
                                      {std::istreambuf_iterator<char>(installed), std::istreambuf_iterator<char>()});
    const auto capturer = murn::vultex::createCapturer(ini.c_str(), 0, nullptr, nullptr);
    const murn::vultex::RawImageArgs raw{photo_.data, photo_.cols, photo_.rows, 2, false, -1, -1, -1, -1};
    // Captured once, from the unchanged photo. Its key points serve all the looks, so dimming
    // cannot move the crop.
    const std::unique_ptr<murn::vultex::RawSample> sample(
        capturer->manualCapture(raw, left_.x, left_.y, right_.x, right_.y));
    qel::AgeGenderV2 model(kBuildTreeModels + "age_model_second.bin", "age_model_second");
    cv::dnn::Net net = cv::dnn::readNetFromONNX(kShared + "/models/openvino/age-gender-recognition-retail-0013.onnx");
    // Pixel values become alpha * value + beta: the second look squeezes 0..255 into about 0..77,
    // the third into about 120..146.
    const struct {
        double alpha, beta;
    } looks[] = {{1, 0}, {0.3, 0}, {0.1, 120}};
    for (const auto& look : looks) {
        cv::Mat image;
        photo_.convertTo(image, CV_8U, look.alpha, look.beta);
        // The age is kept in the model, so getAge must follow the estimate of the same image.
        model.estimate(image, sample->keypoints());
        const float ours = model.getAge();
        // The reference: the same crop, resized in float, as BGR 0..255.
        cv::Mat transform, unit, small;
        const cv::Mat crop = qel::crop_by_fda::alignedCrop(image, sample->keypoints(), 112,
                                                           qel::crop_by_fda::FACE_CROP_INSIGHTFACE, transform, true,
                                                           false);
        // The crop is resized as floats and scaled back afterwards; resizing 8-bit pixels would
        // round them and add a difference of its own.
        crop.convertTo(unit, CV_32FC3, 0.00392156862745098);
        cv::resize(unit, small, {62, 62}, 0, 0, cv::INTER_LINEAR);
        small.convertTo(small, CV_32FC3, 255);
        net.setInput(cv::dnn::blobFromImage(small, 1.0, {}, {}, false, false, CV_32F));
        const float reference = net.forward("age_conv3_out").ptr<float>()[0] * 100;
        EXPECT_NEAR(ours, reference, 0.1f) << "contrast " << look.alpha;
    }
}

// The emotion analyser's network (.tflite on our runtime) against dnn on the ONNX copy the
// tool writes from the same tfjs weights, on the portrait's crop raw and with its contrast cut.
TEST_F(ConvertedNetworks, EmotionAnalyserEqualsItsOnnxCopy) {
    VULTEX_FETCHED_DATA(graph, "VULTEX_EMOTION_GRAPH");
    ASSERT_TRUE(std::filesystem::exists(kBuildTreeModels + "emotion_analyser.bin"))
        << "the build did not find " << graph << ": configure the build tree again";
    std::ifstream file(kBuildTreeModels + "emotion_analyser.bin", std::ios::binary);
    // The constant does not fit a signed 32-bit integer, so the value read is cast before it is
    // compared.
    ASSERT_EQ(static_cast<std::uint32_t>(qel::utils::binaryio::loadIntBin(file)), 0xac9413a9u);
    qel::analysis::AnalyserCrop crop;
    crop.read(file);
    ASSERT_EQ(crop.input_size, cv::Size(64, 64));
    // Skipped to reach the network, which follows this integer.
    qel::utils::binaryio::loadIntBin(file);
    const auto network = qel::cnn::loadNetwork(file, {});
    cv::dnn::Net reference = cv::dnn::readNetFromONNX(kBuildTreeModels + "emotion_analyser_reference.onnx");
    // The offset grows as the contrast falls: 0.2 comes with 80 and maps 0..255 to 80..131, while
    // 1.0 comes with 0 and leaves the photo as it is.
    for (const double alpha : {1.0, 0.2}) {
        cv::Mat image;
        photo_.convertTo(image, CV_8U, alpha, 100 * (1 - alpha));
        const cv::Mat gray = crop.cut(imaget::fromMat(image, false, true), qel::fitter::QelKeyPoints::fromEyes(left_, right_));
        cv::Mat raw;
        // No division by 255 here, unlike the age and gender networks: both sides take the gray
        // values in 0..255.
        gray.convertTo(raw, CV_32F);
        const std::vector<float> ours = run(*network, raw);
        reference.setInput(cv::dnn::blobFromImage(raw));
        const cv::Mat theirs = reference.forward();
        ASSERT_EQ(ours.size(), 4u);
        ASSERT_EQ(theirs.total(), 4u);
        // The largest distance of an output from output 0, so it stays 0 if all four are equal.
        float spread = 0;
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(ours[i], theirs.ptr<float>()[i], 1e-4f) << "output " << i << ", contrast " << alpha;
            spread = std::max(spread, std::abs(ours[i] - ours[0]));
        }
        EXPECT_GT(spread, 0.1f) << "the four logits hardly differ: a constant network would pass";
    }
}

}  // namespace
