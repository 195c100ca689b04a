/*
 * Gathers a model as plain records and serialises them in one pass. The tensor and operator calls
 * only append to vectors, and an index handed back is the record's position there, which is also
 * its index in the finished model. Operator options are the exception: the caller has already
 * written them into the shared builder when op() stores their offset. finish() then writes
 * buffers, tensors, operators, the graph and the operator codes. It clears neither the builder nor
 * the records, so it belongs last, once per writer.
 */
#include "network_writer/tflite_model_writer.h"

#include <cstring>

namespace qel::tflite::writer {

int ModelWriter::tensor(const std::string& name, format::TensorType type, std::vector<int> shape) {
    tensors_.push_back({name, type, std::move(shape), {}});
    return static_cast<int>(tensors_.size()) - 1;
}

// The byte count is not compared with the shape. Empty `bytes` makes the tensor the same as one
// from tensor(), without data of its own.
int ModelWriter::constant(const std::string& name, format::TensorType type, std::vector<int> shape, std::vector<std::uint8_t> bytes) {
    tensors_.push_back({name, type, std::move(shape), std::move(bytes)});
    return static_cast<int>(tensors_.size()) - 1;
}

// Copies the values as they lie in memory, four bytes each: 3 values give 12 bytes.
int ModelWriter::floatConstant(const std::string& name, std::vector<int> shape, const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return constant(name, format::TensorType::FLOAT32, std::move(shape), std::move(bytes));
}

int ModelWriter::intConstant(const std::string& name, std::vector<int> shape, const std::vector<std::int32_t>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(std::int32_t));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return constant(name, format::TensorType::INT32, std::move(shape), std::move(bytes));
}

// Marks a tensor already added; a second call replaces the first values. An index outside the
// list, negative ones included, makes at() throw std::out_of_range.
void ModelWriter::quantization(int tensor, float scale, std::int64_t zero_point) {
    TensorSpec& spec = tensors_.at(static_cast<std::size_t>(tensor));
    spec.quantized = true;
    spec.scale = scale;
    spec.zero_point = zero_point;
}

// Finds or adds the entry for a code, name and version, so operators of one kind share it. Two
// convolutions followed by a pooling get 0, 0 and 1.
std::uint32_t ModelWriter::codeIndex(int builtin_code, const std::string& custom_name, int version) {
    for (std::size_t i = 0; i < codes_.size(); ++i)
        if (codes_[i].builtin_code == builtin_code && codes_[i].custom_name == custom_name && codes_[i].version == version)
            return static_cast<std::uint32_t>(i);
    codes_.push_back({builtin_code, custom_name, version});
    return static_cast<std::uint32_t>(codes_.size() - 1);
}

void ModelWriter::op(int builtin_code, std::vector<int> inputs, std::vector<int> outputs, format::BuiltinOptions options_type,
                     flatbuffers::Offset<void> options) {
    ops_.push_back({codeIndex(builtin_code, "", 1), std::move(inputs), std::move(outputs), options_type, options});
}

void ModelWriter::customOp(const std::string& name, std::vector<int> inputs, std::vector<int> outputs, int version) {
    // Custom operators all carry this code, so the name and version alone tell their entries
    // apart.
    constexpr int kCustomCode = 32;
    ops_.push_back({codeIndex(kCustomCode, name, version), std::move(inputs), std::move(outputs), format::BuiltinOptions::NONE, 0});
}

// The builder writes back to front: each part is made in a fixed order (never as two arguments of
// one call, whose order the compiler chooses), so every compiler writes the same bytes.
std::vector<char> ModelWriter::finish(std::vector<int> inputs, std::vector<int> outputs) {
    // Buffer 0 stays empty and stands for "no data"; the first tensor with bytes therefore gets
    // buffer 1.
    std::vector<flatbuffers::Offset<format::Buffer>> buffers{format::CreateBuffer(fbb_)};
    std::vector<flatbuffers::Offset<format::Tensor>> tensors;
    for (const TensorSpec& t : tensors_) {
        std::uint32_t buffer = 0;
        if (!t.bytes.empty()) {
            // Has to come right before the vector is created: it pads the builder so that the data
            // starts on a multiple of 16 bytes.
            fbb_.ForceVectorAlignment(t.bytes.size(), sizeof(std::uint8_t), 16);
            buffers.push_back(format::CreateBuffer(fbb_, fbb_.CreateVector(t.bytes)));
            buffer = static_cast<std::uint32_t>(buffers.size() - 1);
        }
        // A zero offset leaves the field out of the table, so an unquantized tensor carries no
        // parameters.
        flatbuffers::Offset<format::QuantizationParameters> q = 0;
        if (t.quantized) {
            // One scale and one zero point hold for the whole tensor; minimum and maximum are left
            // out.
            const auto zero_point = fbb_.CreateVector(std::vector<std::int64_t>{t.zero_point});
            q = format::CreateQuantizationParameters(fbb_, 0, 0, fbb_.CreateVector(std::vector<float>{t.scale}), zero_point);
        }
        // Strings and vectors must be complete before the table that refers to them is started, as
        // flatbuffers cannot nest their construction.
        const auto name = fbb_.CreateString(t.name);
        tensors.push_back(format::CreateTensor(fbb_, fbb_.CreateVector(t.shape), t.type, buffer, name, q));
    }
    std::vector<flatbuffers::Offset<format::Operator>> ops;
    for (const OpSpec& o : ops_) {
        const auto op_outputs = fbb_.CreateVector(o.outputs);
        ops.push_back(format::CreateOperator(fbb_, o.code_index, fbb_.CreateVector(o.inputs), op_outputs, o.options_type,
                                             o.options));
    }
    const auto graph_ops = fbb_.CreateVector(ops);
    const auto graph_outputs = fbb_.CreateVector(outputs);
    const auto graph_inputs = fbb_.CreateVector(inputs);
    const auto graph = format::CreateSubGraph(fbb_, fbb_.CreateVector(tensors), graph_inputs, graph_outputs, graph_ops);
    std::vector<flatbuffers::Offset<format::OperatorCode>> codes;
    // The first code field is a signed byte, so larger codes are capped there and given in full in
    // the last field: 150 is written as 127 and 150. An empty name is left out.
    for (const CodeSpec& c : codes_)
        codes.push_back(format::CreateOperatorCode(fbb_, static_cast<std::int8_t>(c.builtin_code < 127 ? c.builtin_code : 127),
                                                   c.custom_name.empty() ? 0 : fbb_.CreateString(c.custom_name), c.version,
                                                   c.builtin_code));
    // Tensors and operators refer to buffers and codes by index, not by offset, so these lists can
    // be written after the graph.
    const auto model_buffers = fbb_.CreateVector(buffers);
    const auto subgraphs = fbb_.CreateVector(std::vector{graph});
    const auto model = format::CreateModel(fbb_, 3, fbb_.CreateVector(codes), subgraphs, 0, model_buffers);
    format::FinishModelBuffer(fbb_, model);
    const char* data = reinterpret_cast<const char*>(fbb_.GetBufferPointer());
    // Copies the bytes out, since the pointer belongs to the builder and dies with it.
    return std::vector<char>(data, data + fbb_.GetSize());
}

}  // namespace qel::tflite::writer
