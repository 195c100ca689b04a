// The ULD files of the build tree's set: two networks per file, {3, H, W} -> {6, N, 1}, whose
// rows on the letterboxed group photo are those of OpenCV's dnn running the public graphs,
// cut by this test at the scores and the regression heads and set to the part's input size.
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>

#include "inference/network/load_network.h"
#include "support/uld_cut_graph.h"
#include "tools/model_set/model_set_test_support.h"

namespace {

using namespace model_set_test;

struct UldCase {
    const char* file;
    const char* key;
    int width, height, priors;
    std::pair<const char*, const char*> networks[2];  // public graph, regression output
};

const UldCase kUldCases[] = {
    {"uld_part1.bin", "uld-part1", 320, 240, 4420,
     {{"version-RFB-320_without_postprocessing.onnx", "boxes"}, {"RFB-640-masked_face-v2.onnx", "462"}}},
    {"uld_part2.bin", "uld-part2", 640, 480, 17640,
     {{"version-RFB-640.onnx", "460"}, {"RFB-640-masked_face-v2.onnx", "462"}}},
    {"uld_part3.bin", "uld-part3", 1280, 960, 70500,
     {{"version-RFB-640.onnx", "460"}, {"RFB-1280-masked_face-v2.onnx", "462"}}},
};

// The photo scaled into width x height keeping its aspect, padded with 0, as (v - 127) / 128 RGB.
cv::Mat letterboxed(const cv::Mat& image, int width, int height) {
    const float scale = std::min(float(height) / float(image.rows), float(width) / float(image.cols));
    cv::Mat scaled;
    cv::resize(image, scaled, {}, scale, scale, cv::INTER_LINEAR);
    const int top = (height - scaled.rows) / 2, left = (width - scaled.cols) / 2;
    cv::copyMakeBorder(scaled, scaled, top, height - scaled.rows - top, left, width - scaled.cols - left,
                       cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
    cv::cvtColor(scaled, scaled, cv::COLOR_BGR2RGB);
    scaled.convertTo(scaled, CV_32FC3, 1, -127);
    scaled.convertTo(scaled, CV_32FC3, 1.0 / 128, 0);
    return scaled;
}

TEST(ModelSetUld, BothNetworksGiveThePublicGraphsRows) {
    const cv::Mat photo = cv::imread(photoPath("group_photo.jpg"));
    ASSERT_FALSE(photo.empty());
    for (const UldCase& c : kUldCases) {
        SCOPED_TRACE(c.file);
        KeyedFile file(c.file, c.key);
        const cv::Mat input = letterboxed(photo, c.width, c.height);
        for (const auto& [graph_file, regressions] : c.networks) {
            SCOPED_TRACE(graph_file);
            const cv::Ptr<qel::cnn::Module> network = qel::cnn::loadNetwork(file.stream, {});
            ASSERT_EQ(network->input_size(), (qel::cnn::Size{3, std::uint64_t(c.height), std::uint64_t(c.width)}));
            ASSERT_EQ(network->output_size(), (qel::cnn::Size{6, std::uint64_t(c.priors), 1}));
            const std::vector<float> rows = run(*network, tensorOf(input));

            const std::string cut = vultex_test::cutUldGraph(fileText(weightsDir() + "/ultraface/" + graph_file),
                                                             regressions, c.width, c.height);
            cv::dnn::Net reference = cv::dnn::readNetFromONNX(cut.data(), cut.size());
            reference.setInput(cv::dnn::blobFromImage(input));
            std::vector<cv::Mat> outputs;
            reference.forward(outputs, std::vector<std::string>{"scores", regressions});
            ASSERT_EQ(outputs[0].total() % std::size_t(c.priors), 0u);
            ASSERT_EQ(outputs[1].total(), std::size_t(4 * c.priors));
            const std::size_t classes = outputs[0].total() / std::size_t(c.priors);
            const float* scores = outputs[0].ptr<float>();
            const float* boxes = outputs[1].ptr<float>();
            // The engine's runtime takes its sums in another order than OpenCV's dnn: each column
            // agrees within 2e-5 of its largest value.
            float worst[6] = {}, largest[6] = {};
            for (std::size_t p = 0; p < std::size_t(c.priors); ++p) {
                const float expected[6] = {scores[p * classes], 1.0f - scores[p * classes], boxes[4 * p],
                                           boxes[4 * p + 1], boxes[4 * p + 2], boxes[4 * p + 3]};
                for (int k = 0; k < 6; ++k) {
                    worst[k] = std::max(worst[k], std::abs(rows[6 * p + k] - expected[k]));
                    largest[k] = std::max(largest[k], std::abs(expected[k]));
                }
            }
            for (int k = 0; k < 6; ++k) EXPECT_LE(worst[k], 2e-5f * largest[k]) << "column " << k;
        }
        EXPECT_EQ(file.stream.remainingBytes(), 0u);
    }
}

}  // namespace
