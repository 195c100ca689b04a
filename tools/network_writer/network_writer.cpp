/*
 * Writes module records depth first to a stream, with each value passing through
 * RecordWriter::bytes, the one place where enciphering happens. network() decides on the frame,
 * module() adds the type tag, and moduleBody() writes the rest and calls module() again for
 * children. The cipher's state lives in the writer, so the order of calls fixes both the layout
 * and the key stream.
 */
#include "network_writer/network_writer.h"

#include "cnn/labels.h"
#include "cnn/tflite/model_check_values.h"
#include "utils/binaryio/rc4.h"

#include <sstream>
#include <stdexcept>
#include <utility>

namespace qel::tools::network_writer {

namespace labels = qel::cnn::labels;

bool isContainer(std::uint32_t tag) { return tag == labels::sequential || tag == labels::depth_concat; }

bool isModelAdapter(std::uint32_t tag) { return tag == labels::adapter_tflite || tag == labels::adapter_onnx; }

// An empty key leaves the cipher null, and bytes() takes that as the sign to write plain.
RecordWriter::RecordWriter(std::ostream& out, const std::vector<unsigned char>& key) : _out(out) {
    if (!key.empty()) _cipher = std::make_unique<qel::utils::binaryio::Rc4Cipher>(key.size(), key.data());
}

// Defined here because the header only declares Rc4Cipher, and unique_ptr needs the complete type
// to delete it.
RecordWriter::~RecordWriter() = default;

void RecordWriter::bytes(const void* data, std::size_t size) {
    const auto* in = static_cast<const unsigned char*>(data);
    if (_cipher) {
        // Enciphers into a copy, since the caller's data is const.
        std::vector<unsigned char> enciphered(size);
        _cipher->apply(in, enciphered.data(), size);
        _out.write(reinterpret_cast<const char*>(enciphered.data()), std::streamsize(size));
    } else {
        _out.write(reinterpret_cast<const char*>(in), std::streamsize(size));
    }
}

// Numbers go out in the host's byte order.
void RecordWriter::int32(std::int32_t value) { bytes(&value, sizeof value); }

void RecordWriter::float32(float value) { bytes(&value, sizeof value); }

void RecordWriter::floats(const std::vector<float>& values) { bytes(values.data(), values.size() * sizeof(float)); }

void RecordWriter::longStorage(const std::vector<std::int32_t>& values) {
    int32(std::int32_t(labels::torch_long_storage));
    int32(std::int32_t(values.size()));
    for (const std::int32_t value : values) int32(value);
}

// The data has no count of its own: sizes {2, 3} tell a reader to expect 6 floats. The writer does
// not compare the two.
void RecordWriter::tensor(const TensorRecord& record) {
    int32(std::int32_t(labels::torch_tensor));
    int32(std::int32_t(record.sizes.size()));
    for (const std::int32_t size : record.sizes) int32(size);
    floats(record.data);
}

void RecordWriter::moduleBody(const ModuleRecord& record) {
    longStorage(record.input_size);
    longStorage(record.output_size);
    for (const std::int32_t field : record.fields) int32(field);
    for (const TensorRecord& tensor_record : record.tensors) tensor(tensor_record);
    if (isModelAdapter(record.tag)) {
        // The size precedes the bytes so that a reader knows where the model ends; the TensorFlow
        // Lite check values follow it.
        int32(std::int32_t(record.model.size()));
        bytes(record.model.data(), record.model.size());
        if (record.tag == labels::adapter_tflite) {
            for (const std::int32_t check : qel::cnn::tflite_common_details::modelCheckValues(record.model.data(),
                                                                                             record.model.size()))
                int32(check);
        }
    } else if (!record.model.empty()) {
        throw std::invalid_argument("only model adapters hold a model");
    }
    if (!isContainer(record.tag)) {
        if (!record.children.empty()) throw std::invalid_argument("only containers have children");
        return;
    }
    // The count is written even when it is 0, so an empty container still ends with one int32.
    int32(std::int32_t(record.children.size()));
    for (const ModuleRecord& child : record.children) module(child);
}

void RecordWriter::module(const ModuleRecord& record) {
    int32(std::int32_t(record.tag));
    moduleBody(record);
}

void RecordWriter::network(const ModuleRecord& root) {
    // A root adapter goes out without start and end labels, so its type tag is the first value in
    // the output.
    if (isModelAdapter(root.tag)) {
        module(root);
        return;
    }
    if (root.tag != labels::sequential)
        throw std::invalid_argument("the root of a network is a Sequential or a model adapter");
    int32(std::int32_t(labels::network_start));
    module(root);
    int32(std::int32_t(labels::network_end));
}

// Each call makes a new writer and so starts the key stream afresh. Several networks under one
// stream need a shared RecordWriter instead.
void writeNetwork(std::ostream& out, const ModuleRecord& root, const std::vector<unsigned char>& key) {
    RecordWriter writer(out, key);
    writer.network(root);
}

std::string networkBytes(const ModuleRecord& root, const std::vector<unsigned char>& key) {
    std::ostringstream out;
    writeNetwork(out, root, key);
    return out.str();
}

}  // namespace qel::tools::network_writer
