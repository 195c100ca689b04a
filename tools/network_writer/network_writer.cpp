#include "network_writer/network_writer.h"

#include "cnn/labels.h"
#include "utils/binaryio/rc4.h"

#include <sstream>
#include <stdexcept>
#include <utility>

namespace qel::tools::network_writer {

namespace labels = qel::cnn::labels;

bool isContainer(std::uint32_t tag) { return tag == labels::sequential || tag == labels::depth_concat; }

RecordWriter::RecordWriter(std::ostream& out, const std::vector<unsigned char>& key) : _out(out) {
    if (!key.empty()) _cipher = std::make_unique<qel::utils::binaryio::Rc4Cipher>(key.size(), key.data());
}

RecordWriter::~RecordWriter() = default;

void RecordWriter::bytes(const void* data, std::size_t size) {
    const auto* in = static_cast<const unsigned char*>(data);
    if (_cipher) {
        std::vector<unsigned char> enciphered(size);
        _cipher->apply(in, enciphered.data(), size);
        _out.write(reinterpret_cast<const char*>(enciphered.data()), std::streamsize(size));
    } else {
        _out.write(reinterpret_cast<const char*>(in), std::streamsize(size));
    }
}

void RecordWriter::int32(std::int32_t value) { bytes(&value, sizeof value); }

void RecordWriter::floats(const std::vector<float>& values) { bytes(values.data(), values.size() * sizeof(float)); }

void RecordWriter::longStorage(const std::vector<std::int32_t>& values) {
    int32(std::int32_t(labels::torch_long_storage));
    int32(std::int32_t(values.size()));
    for (const std::int32_t value : values) int32(value);
}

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
    if (!isContainer(record.tag)) {
        if (!record.children.empty()) throw std::invalid_argument("only containers have children");
        return;
    }
    int32(std::int32_t(record.children.size()));
    for (const ModuleRecord& child : record.children) module(child);
}

void RecordWriter::module(const ModuleRecord& record) {
    int32(std::int32_t(record.tag));
    moduleBody(record);
}

void writeNetwork(std::ostream& out, const ModuleRecord& root, const std::vector<unsigned char>& key) {
    if (root.tag != labels::sequential) throw std::invalid_argument("the root of a network is a Sequential");
    RecordWriter writer(out, key);
    writer.int32(std::int32_t(labels::network_start));
    writer.module(root);
    writer.int32(std::int32_t(labels::network_end));
}

std::string networkBytes(const ModuleRecord& root, const std::vector<unsigned char>& key) {
    std::ostringstream out;
    writeNetwork(out, root, key);
    return out.str();
}

}  // namespace qel::tools::network_writer
