// The mesh and iris files of the build tree's set: their networks give the public models'
// values (the iris one behind its (211, 15) header), and their check values are pinned, so a
// drift of the network reader shows here and in the fitters' expected values.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cnn/network/load_network.h"
#include "models/fitter_hashes.h"
#include "tools/model_set/model_set_test_support.h"

namespace {

using namespace model_set_test;

struct FitterCase {
    const char* file;
    const char* key;
    int fitter_id;
    const char* tflite;
    int side;
    std::size_t values;
    std::int32_t check_value;
};

const FitterCase kFitterCases[] = {
    {"fitter_mesh.bin", "fitter-1", 1, "face_landmark.tflite", 192, 1405, 0x632b7fe8},
    {"fitter_iris.bin", "fitter-2", 2, "iris_landmark.tflite", 64, 228, 0x6b2520b2},
};

TEST(ModelSetFitters, NetworksGiveThePublicModelsValuesAndPinnedCheckValues) {
    const cv::Mat photo = cv::imread(photoPath("portrait.jpg"));
    ASSERT_FALSE(photo.empty());
    for (const FitterCase& c : kFitterCases) {
        SCOPED_TRACE(c.file);
        KeyedFile file(c.file, c.key);
        const cv::Ptr<qel::cnn::Module> network = qel::cnn::loadNetwork(file.stream, {});
        EXPECT_EQ(file.stream.remainingBytes(), 0u);
        EXPECT_EQ(network->hash(), c.check_value);
        EXPECT_EQ(qel::models::findFitterHash(c.fitter_id), c.check_value);
        ASSERT_EQ(network->output_size(), (qel::cnn::Size{c.values, 1, 1}));

        cv::Mat input;
        cv::resize(photo, input, {c.side, c.side}, 0, 0, cv::INTER_AREA);
        cv::cvtColor(input, input, cv::COLOR_BGR2RGB);
        input.convertTo(input, CV_32FC3, 1 / 255.0);
        const std::vector<float> values = run(*network, tensorOf(input));
        std::vector<float> expected = directRun(c.tflite, input);
        if (c.fitter_id == 2) {  // (211, 15), contour values 0 to 210, the iris values
            expected.erase(expected.begin() + 211, expected.begin() + 213);
            expected.insert(expected.begin(), {211, 15});
        }
        EXPECT_EQ(values, expected);
    }
}

}  // namespace
