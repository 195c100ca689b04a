/*
 * Offers a model under construction as a list of tensors and a list of operators over them. A
 * caller adds tensors first, passes the returned indexes to the operator calls, and names the
 * graph's inputs and outputs in finish().
 */
#pragma once
// Writes small .tflite models in memory through the generated flatbuffer builders (the model
// set's converted networks, the tests' models). It checks nothing, so tests can also write
// broken models.
#include "model_format_generated.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qel::tflite::writer {

class ModelWriter {
public:
    // For building an options table to pass to op(). It must be this writer's builder, because an
    // offset has meaning only in the buffer it was made in.
    flatbuffers::FlatBufferBuilder& fbb() { return fbb_; }

    int tensor(const std::string& name, format::TensorType type, std::vector<int> shape);
    int floatTensor(const std::string& name, std::vector<int> shape) { return tensor(name, format::TensorType::FLOAT32, std::move(shape)); }
    int constant(const std::string& name, format::TensorType type, std::vector<int> shape, std::vector<std::uint8_t> bytes);
    int floatConstant(const std::string& name, std::vector<int> shape, const std::vector<float>& values);
    int intConstant(const std::string& name, std::vector<int> shape, const std::vector<std::int32_t>& values);
    void quantization(int tensor, float scale, std::int64_t zero_point);

    // `options` has lost its type, so `options_type` must name the table it was made as.
    void op(int builtin_code, std::vector<int> inputs, std::vector<int> outputs,
            format::BuiltinOptions options_type = format::BuiltinOptions::NONE, flatbuffers::Offset<void> options = 0);
    void customOp(const std::string& name, std::vector<int> inputs, std::vector<int> outputs, int version = 1);

    std::vector<char> finish(std::vector<int> inputs, std::vector<int> outputs);

private:
    struct TensorSpec {
        std::string name;
        format::TensorType type;
        std::vector<int> shape;
        std::vector<std::uint8_t> bytes;
        bool quantized = false;
        // Scale and zero point are written only when `quantized` is set.
        float scale = 0;
        std::int64_t zero_point = 0;
    };
    struct OpSpec {
        // Position in codes_, where operators of the same kind share an entry.
        std::uint32_t code_index;
        std::vector<int> inputs, outputs;
        format::BuiltinOptions options_type;
        flatbuffers::Offset<void> options;
    };
    struct CodeSpec {
        int builtin_code;
        std::string custom_name;
        int version;
    };
    std::uint32_t codeIndex(int builtin_code, const std::string& custom_name, int version);

    flatbuffers::FlatBufferBuilder fbb_;
    // Only ever appended to, which keeps the indexes already given out valid.
    std::vector<TensorSpec> tensors_;
    std::vector<OpSpec> ops_;
    std::vector<CodeSpec> codes_;
};

}  // namespace qel::tflite::writer
