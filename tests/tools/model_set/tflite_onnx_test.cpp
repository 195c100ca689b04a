// The ONNX graphs written from the .tflite networks: on the portrait, the engine's ONNX runtime
// runs each on its kernels and gives the values of the .tflite network through the engine's
// interpreter; a model with an operator, an activation or an input the writer has no form for,
// or one that lacks an operator's input, is refused with what it is.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>

#include "cnn/labels.h"
#include "inference/network/load_network.h"
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "model_set/fda_file.h"
#include "model_set/tflite_to_onnx.h"
#include "network_writer/tflite_model_writer.h"
#include "onnx_runtime/runtime_library.h"
#include "tools/model_set/model_set_test_support.h"

namespace tflite_onnx_test {

using namespace model_set_test;
namespace model_set = qel::tools::model_set;

// The portrait resized to side x side, values v / 255: RGB, or gray for one channel.
cv::Mat portraitInput(int channels, int side) {
    const cv::Mat photo = cv::imread(photoPath("portrait.jpg"));
    cv::Mat input;
    cv::resize(photo, input, {side, side}, 0, 0, cv::INTER_AREA);
    cv::cvtColor(input, input, channels == 1 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGR2RGB);
    input.convertTo(input, CV_32F, 1 / 255.0);
    return input;
}

std::vector<float> valuesOf(const cv::Mat& input) {
    return {input.ptr<float>(), input.ptr<float>() + input.total() * std::size_t(input.channels())};
}

// The FDA file of the build tree's set (front, mesh network and Linear layer) on a gray crop.
std::vector<float> fdaFileValues(const cv::Mat& crop) {
    KeyedFile file("fitter_fda.bin", "fitter-0");
    const cv::Ptr<qel::cnn::Module> network = qel::cnn::loadNetwork(file.stream, {});
    qel::cnn::Tensor tensor;
    tensor.resize({1, std::uint64_t(crop.rows), std::uint64_t(crop.cols)});
    const std::vector<float> values = valuesOf(crop);
    std::copy(values.begin(), values.end(), tensor.data());
    return run(*network, tensor);
}

std::vector<char> mediapipeModel(const char* name) {
    return qel::tflite::testing::readFile(weightsDir() + "/mediapipe/" + name);
}

struct NetworkCase {
    const char* name;
    int channels, side;
    std::function<std::string()> graph;
    const char *input, *output;
    std::function<std::vector<float>(const cv::Mat&)> reference;
};

TEST(TfliteOnnx, GraphsGiveTheNetworksValuesOnTheRuntimesKernels) {
    const NetworkCase cases[] = {
        {"mesh", 3, 192, [] { return model_set::tfliteOnnx(mediapipeModel("face_landmark.tflite"), "mesh"); }, "input",
         "values", [](const cv::Mat& input) { return directRun("face_landmark.tflite", input); }},
        {"iris", 3, 64, [] { return model_set::tfliteOnnx(mediapipeModel("iris_landmark.tflite"), "iris"); }, "input",
         "values", [](const cv::Mat& input) { return directRun("iris_landmark.tflite", input); }},
        {"FDA", 1, 96, [] { return model_set::fdaOnnx(mediapipeModel("face_landmark.tflite")); }, "crop", "fda_values",
         fdaFileValues},
    };
    for (const NetworkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat input = portraitInput(c.channels, c.side);
        const std::vector<float> expected = c.reference(input);
        const ort_test::GraphSession session(c.graph());
        EXPECT_TRUE(session.onKernels()) << session.log;
        const std::vector<float> values = session.run(valuesOf(input), {1, c.side, c.side, c.channels}, c.input, c.output);
        ASSERT_EQ(values.size(), expected.size());
        // Relative to the largest value: sums taken in another order differ in the last
        // places of their largest terms.
        float largest = 0;
        for (const float v : expected) largest = std::max(largest, std::fabs(v));
        double worst = 0;
        for (std::size_t i = 0; i < values.size(); ++i) worst = std::max(worst, double(std::fabs(values[i] - expected[i])));
        EXPECT_LE(worst / largest, 1e-5);
    }
}

TEST(TfliteOnnx, ModelsWithoutAnOnnxFormAreRefusedWithWhatItIs) {
    namespace format = qel::tflite::format;
    using qel::tflite::writer::ModelWriter;
    // Each writes the model's operator into `w` and gives the model's inputs.
    struct Refusal {
        const char* what;
        std::function<std::vector<int>(ModelWriter& w, int in, int out)> build;
        const char* message;
    };
    const Refusal refusals[] = {
        {"an operator",
         [](ModelWriter& w, int in, int out) {
             w.op(qel::tflite::kLogistic, {in}, {out});
             return std::vector<int>{in};
         },
         "operator LOGISTIC"},
        {"a fused activation",
         [](ModelWriter& w, int in, int out) {
             w.op(qel::tflite::kAdd, {in, in}, {out}, format::BuiltinOptions::AddOptions,
                  format::CreateAddOptions(w.fbb(), format::ActivationFunctionType::TANH).Union());
             return std::vector<int>{in};
         },
         "fused activation"},
        {"a second input",
         [](ModelWriter& w, int in, int out) {
             const int second = w.floatTensor("second", {1, 2, 2, 1});
             w.op(qel::tflite::kAdd, {in, second}, {out});
             return std::vector<int>{in, second};
         },
         "other than one input"},
        {"a missing filter",
         [](ModelWriter& w, int in, int out) {
             w.op(qel::tflite::kConv2D, {in}, {out});
             return std::vector<int>{in};
         },
         "CONV_2D of the .tflite model lacks an input"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        ModelWriter w;
        const int in = w.floatTensor("in", {1, 2, 2, 1}), out = w.floatTensor("out", {1, 2, 2, 1});
        const std::vector<int> inputs = r.build(w, in, out);
        const std::vector<char> model = w.finish(inputs, {out});
        try {
            model_set::tfliteOnnx(model, "refused");
            ADD_FAILURE() << "written";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace tflite_onnx_test
