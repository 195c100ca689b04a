#pragma once
// Writes networks in the engine's layer format: a start label, the root Sequential's
// record, an end label; or, for a root ONNX adapter, that adapter's record alone. Module records are described as plain data (type tag, sizes, int32
// fields, tensor records, children) so that any tag, valid or not, can be written; tests use
// it to build networks and broken files, the command-line front to carry trained weights.
// Enciphered files are RC4 streams under a key the caller passes (never built in).
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace qel::utils::binaryio {
class Rc4Cipher;
}

namespace qel::tools::network_writer {

struct TensorRecord {
    std::vector<std::int32_t> sizes;
    std::vector<float> data;
};

struct ModuleRecord {
    std::uint32_t tag = 0;
    std::vector<std::int32_t> input_size;   // {channels, rows, cols}
    std::vector<std::int32_t> output_size;  // {channels, rows, cols}
    std::vector<std::int32_t> fields;       // int32 fields after the sizes
    std::vector<TensorRecord> tensors;      // tensor records after the fields
    std::vector<ModuleRecord> children;     // containers: count and child records last
    std::vector<char> model;                // model adapters: size and bytes after the sizes
};

// Whether `tag` is a container whose record ends with a child count and the children.
bool isContainer(std::uint32_t tag);
// Whether `tag` is a model adapter whose record holds model bytes (the TensorFlow Lite one
// followed by their check values).
bool isModelAdapter(std::uint32_t tag);

// Serialises records to a stream, enciphering every byte when a key is given. One key stream
// runs through everything written, so files that hold more than a network (a header, several
// networks) write all of it through one writer.
class RecordWriter {
public:
    explicit RecordWriter(std::ostream& out, const std::vector<unsigned char>& key = {});
    ~RecordWriter();

    void int32(std::int32_t value);
    void float32(float value);
    void floats(const std::vector<float>& values);
    void longStorage(const std::vector<std::int32_t>& values);
    void tensor(const TensorRecord& record);
    // The body of a module record (no type tag).
    void moduleBody(const ModuleRecord& record);
    // Type tag and body.
    void module(const ModuleRecord& record);
    // A whole network: the frame around a root Sequential, or a root model adapter alone.
    void network(const ModuleRecord& root);
    void bytes(const void* data, std::size_t size);

private:
    std::ostream& _out;
    std::unique_ptr<qel::utils::binaryio::Rc4Cipher> _cipher;
};

// The whole network file with `root` (a Sequential) as its root record.
void writeNetwork(std::ostream& out, const ModuleRecord& root, const std::vector<unsigned char>& key = {});
std::string networkBytes(const ModuleRecord& root, const std::vector<unsigned char>& key = {});

}  // namespace qel::tools::network_writer
