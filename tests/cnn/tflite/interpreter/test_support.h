/*
 * Loads a model file into memory, verifies and builds it, and lets a test feed float inputs and
 * read float outputs back. A test passes the bytes from readFile to LoadedModel::load, and only
 * after that returns true may it use the tensor accessors, which dereference the interpreter.
 * Messages reported while loading collect in the reporter's text.
 */
#pragma once
// Loading and running models in the interpreter tests.
#include "cnn/tflite/interpreter/interpreter_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qel::tflite::testing {

class RecordingReporter : public ErrorReporter {
public:
    using ErrorReporter::Report;
    int Report(const char* format, std::va_list args) override {
        // Text past 1023 characters is cut, while the returned count is that of the whole message.
        char buffer[1024];
        const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
        text += std::string(buffer) + "\n";
        return n;
    }
    std::string text;
};

// A model built from bytes with verification, and its allocated interpreter.
struct LoadedModel {
    RecordingReporter reporter;
    BuiltinOpResolver resolver;
    // Declared before the model and interpreter, so destroyed after them.
    std::vector<char> bytes;
    std::unique_ptr<FlatBufferModel> model;
    std::unique_ptr<Interpreter> interpreter;

    // False (with the reporter's text) when any step fails.
    bool load(std::vector<char> model_bytes) {
        bytes = std::move(model_bytes);
        if (!Verify(bytes.data(), bytes.size(), resolver, &reporter)) return false;
        model = FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size(), &reporter);
        if (!model || InterpreterBuilder(*model, resolver)(&interpreter) != kOk) return false;
        return interpreter->AllocateTensors() == kOk;
    }

    void setInput(std::size_t i, const std::vector<float>& values) {
        Tensor* t = interpreter->tensor(interpreter->inputs().at(i));
        // A failed assertion returns from this method only; the calling test goes on.
        ASSERT_EQ(t->type, TensorType::kFloat32);
        ASSERT_EQ(t->elementCount(), values.size());
        std::copy(values.begin(), values.end(), t->dataAs<float>());
    }

    std::vector<float> output(std::size_t i) const {
        const Tensor* t = interpreter->tensor(interpreter->outputs().at(i));
        return std::vector<float>(t->dataAs<float>(), t->dataAs<float>() + t->elementCount());
    }

    std::vector<int> outputShape(std::size_t i) const { return interpreter->tensor(interpreter->outputs().at(i))->dims; }
};

inline std::string sharedDir() {
    const char* env = std::getenv("VULTEX_SHARED_DIR");
    // The environment variable, even when empty, wins over the compiled-in macro.
    return env ? env : VULTEX_SHARED_DIR;
}

inline std::vector<char> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector.
    return std::vector<char>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance = 1e-5f) {
    ASSERT_EQ(actual.size(), expected.size());
    // Relative above magnitude 1, absolute below: by default 200 allows 0.002, and 0.5 allows
    // 0.00001.
    for (std::size_t i = 0; i < actual.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], tolerance * std::max(1.0f, std::abs(expected[i]))) << "at " << i;
}

}  // namespace qel::tflite::testing
