// The eye network of the build tree's set against OpenCV's dnn running the tool's edited graph
// on the same eye crop: the edited graph must stay readable by other ONNX readers.
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "inference/network/load_network.h"
#include "model_set/attribute_files.h"
#include "support/portrait_eyes.h"
#include "tools/model_set/model_set_test_support.h"

namespace {

using namespace model_set_test;

TEST(ModelSetAttributes, EyeNetworkEqualsDnnOnTheEditedGraph) {
    KeyedFile file("eyes_openness_v2.bin", "eyes_openness_v2");
    const cv::Ptr<qel::cnn::Module> network = qel::cnn::loadNetwork(file.stream, {});
    ASSERT_EQ(network->input_size(), (qel::cnn::Size{1, 64, 64}));

    const std::string public_graph = fileText(weightsDir() + "/openvino/open-closed-eye-0001.onnx");
    const std::string edited = qel::tools::model_set::eyesNetworkModel({public_graph.begin(), public_graph.end()});
    cv::dnn::Net reference = cv::dnn::readNetFromONNX(edited.data(), edited.size());

    // Each eye of the portrait (64 x 64 around the eye), a dark horizontal line as a shut lid
    // looks, and noise; standardised as the eye model standardises its crops.
    const cv::Mat photo = cv::imread(photoPath("portrait.jpg"), cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(photo.empty());
    std::vector<cv::Mat> crops;
    for (const cv::Point2f eye : {cv::Point2f(PORTRAIT_LEFT_EYE_X, PORTRAIT_LEFT_EYE_Y),
                                  cv::Point2f(PORTRAIT_RIGHT_EYE_X, PORTRAIT_RIGHT_EYE_Y)})
        photo(cv::Rect(int(eye.x) - 32, int(eye.y) - 32, 64, 64)).convertTo(crops.emplace_back(), CV_32F);
    crops.emplace_back(64, 64, CV_32F, cv::Scalar(150));
    cv::line(crops.back(), {8, 34}, {56, 34}, cv::Scalar(40), 3);
    crops.emplace_back(64, 64, CV_32F);
    cv::randu(crops.back(), 0, 255);
    for (cv::Mat& crop : crops) {
        cv::Scalar mean, deviation;
        cv::meanStdDev(crop, mean, deviation);
        crop = (crop - mean[0]) / deviation[0];
    }
    float lowest = 1, highest = 0;
    for (std::size_t i = 0; i < crops.size(); ++i) {
        qel::cnn::Tensor input;
        input.resize({1, 64, 64});
        std::copy(crops[i].ptr<float>(), crops[i].ptr<float>() + 64 * 64, input.data());
        const std::vector<float> ours = run(*network, input);
        reference.setInput(cv::dnn::blobFromImage(crops[i]));
        const cv::Mat theirs = reference.forward();
        ASSERT_EQ(ours.size(), 1u);
        ASSERT_EQ(theirs.total(), 1u);
        EXPECT_NEAR(ours[0], theirs.ptr<float>()[0], 1e-5f) << "crop " << i;
        lowest = std::min(lowest, ours[0]);
        highest = std::max(highest, ours[0]);
    }
    EXPECT_GT(highest - lowest, 0.2f) << "the crops hardly differ: a constant network would pass";
}

}  // namespace
