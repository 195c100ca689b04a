// The public models load, run, and give outputs of the documented shapes.
#include "cnn/tflite/interpreter/test_support.h"

#include <cmath>

using namespace qel::tflite;
using namespace qel::tflite::testing;

namespace {

// What a model must declare: its single input's shape and the shapes of its outputs, in the
// interpreter's output order.
struct RealModel {
    const char* file;
    std::vector<int> input;
    std::vector<std::vector<int>> outputs;
};

TEST(TfliteRealModels, LoadAndRun) {
    const RealModel models[] = {
        {"mediapipe/face_detection_front.tflite", {1, 128, 128, 3}, {{1, 896, 16}, {1, 896, 1}}},
        {"mediapipe/face_detection_back.tflite", {1, 256, 256, 3}, {{1, 896, 16}, {1, 896, 1}}},
        {"mediapipe/face_landmark.tflite", {1, 192, 192, 3}, {{1, 1, 1, 1404}, {1, 1, 1, 1}}},
        {"mediapipe/iris_landmark.tflite", {1, 64, 64, 3}, {{1, 213}, {1, 15}}},
        {"glasses/fp16_model.tflite", {1, 64, 128, 3}, {{1, 1}}},
    };
    for (const RealModel& r : models) {
        SCOPED_TRACE(r.file);
        LoadedModel m;
        ASSERT_TRUE(m.load(readFile(sharedDir() + "/models/" + r.file))) << m.reporter.text;
        // Checked with ASSERT because the next line takes the first input, and an empty list would
        // be read out of bounds.
        ASSERT_EQ(m.interpreter->inputs().size(), 1u);
        const Tensor* in = m.interpreter->tensor(m.interpreter->inputs()[0]);
        EXPECT_EQ(in->dims, r.input);
        std::vector<float> values(in->elementCount());
        // A repeating ramp from 0 to 254/255: element 254 gets the largest value and element 255
        // starts again at 0.
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 255) / 255.0f;
        m.setInput(0, values);
        ASSERT_EQ(m.interpreter->Invoke(), kOk) << m.reporter.text;
        // The counts must agree before the loop uses one index for both lists.
        ASSERT_EQ(m.interpreter->outputs().size(), r.outputs.size());
        for (std::size_t o = 0; o < r.outputs.size(); ++o) {
            EXPECT_EQ(m.outputShape(o), r.outputs[o]);
            // ASSERT ends the test at the first NaN or infinity instead of reporting thousands of
            // values.
            for (float v : m.output(o)) ASSERT_TRUE(std::isfinite(v));
        }
    }
}

}  // namespace
