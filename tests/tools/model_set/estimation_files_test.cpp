// The age and gender blocks' files of the build tree's set against OpenCV's dnn running the
// public age-gender graph on the same crops: the block's standardised RGB planes in, years and
// the probability of "female" out.
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <memory>

#include "cnn/module.h"
#include "inference/server/processing_server.h"
#include "modules/estimation/estimation_modules.h"
#include "support/portrait_eyes.h"
#include "tools/model_set/model_set_test_support.h"

namespace {

using namespace model_set_test;
using qel::data::context::v2::Context;

std::string blockFile(const std::string& name) { return std::string(VULTEX_BINARY_DIR) + "/share/processing_block/" + name; }

// The block file's one value for a 62 x 62 BGR crop, fed as the block feeds it.
float blockValue(qel::inference::ProcessingServer& server, const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    std::vector<cv::Mat> planes;
    cv::split(rgb, planes);
    std::vector<float> input;
    for (const cv::Mat& plane : planes) {
        cv::Mat t;
        plane.convertTo(t, CV_32F, 1.0 / 255);
        t = (t - 0.5) / 0.5;
        input.insert(input.end(), t.ptr<float>(), t.ptr<float>() + t.total());
    }
    const auto session = server.inferSession();
    const qel::inference::ByteBuffer output = session->infer({input.data()});
    EXPECT_EQ(session->outputShapes().at(0).at(0), 1);
    EXPECT_EQ(session->outputShapes().at(0).at(1), 1);
    float value;
    std::memcpy(&value, output.get(), sizeof value);
    return value;
}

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
    const cv::Mat photo = cv::imread(photoPath("portrait.jpg"));
    ASSERT_FALSE(photo.empty());
    const float eyes = PORTRAIT_RIGHT_EYE_X - PORTRAIT_LEFT_EYE_X;
    const cv::Rect face(int(PORTRAIT_LEFT_EYE_X - 0.5f * eyes), int(PORTRAIT_LEFT_EYE_Y - 0.6f * eyes), int(2 * eyes),
                        int(2 * eyes));
    std::vector<cv::Mat> crops(3);
    cv::resize(photo(face), crops[0], cv::Size(62, 62), 0, 0, cv::INTER_AREA);
    cv::flip(crops[0], crops[1], 1);
    crops[1] *= 0.6;
    crops[2].create(62, 62, CV_8UC3);
    cv::randu(crops[2], 0, 256);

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
    float lowest = 1, highest = 0;
    for (std::size_t i = 0; i < crops.size(); ++i) {
        SCOPED_TRACE(i);
        cv::Mat bgr;
        crops[i].convertTo(bgr, CV_32F);
        reference.setInput(cv::dnn::blobFromImage(bgr));
        std::vector<cv::Mat> outs;
        reference.forward(outs, std::vector<cv::String>{"age_conv3_out", "prob_out"});
        const float age = outs[0].ptr<float>()[0] * 100, female = outs[1].ptr<float>()[0];
        for (auto* s : ages) EXPECT_NEAR(blockValue(*s, crops[i]), age, 0.1f);
        for (auto* s : genders) EXPECT_NEAR(blockValue(*s, crops[i]), female, 1e-4f);
        lowest = std::min(lowest, female);
        highest = std::max(highest, female);
    }
    EXPECT_GT(highest - lowest, 0.05f) << "the crops hardly differ: a constant network would pass";
}

}  // namespace
