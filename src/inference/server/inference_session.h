#pragma once
// A model ready to run on raw input buffers: the shapes of its inputs (batch first), whether
// each input's batch may vary, and after each run the shapes and element types of its outputs.
//
// The network session runs a network of the engine's file format. Its one input is the first
// record's own input, laid out planar (batch, channels, rows, cols); its outputs are those of
// the last record, in the same layout, each 32-bit float (type 1). A network that is one ONNX
// record takes the ONNX model's own input and output dimensions; only such a model may declare
// a variable batch, run one entry at a time; one of several outputs, each of fixed dimensions,
// gives them all and takes one entry. A network that is one TFLite record takes the
// model's own input [1, rows, cols, channels] as given and gives each of the model's outputs
// whole, in the model's output order. A network that is a Sequential of TFLite records only
// takes a variable batch, run one entry at a time. Other networks take one entry.
//
// Not synchronised: one run at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qel::cnn {
class Module;
}

namespace cv {
template <class T>
class Ptr;
}

namespace qel::inference {

using Shapes = std::vector<std::vector<long long>>;
// Bytes released with the C allocator.
using ByteBuffer = std::shared_ptr<unsigned char>;

// `size` bytes from malloc, freed with free; std::bad_alloc when they cannot be had.
ByteBuffer allocateBytes(std::size_t size);

// Element type code of 32-bit floats.
constexpr std::int32_t kFloat32Type = 1;

class InferenceSession {
public:
    virtual ~InferenceSession();

    // Runs the model on one buffer per input, each read as its current shape's values, and
    // returns every output whole, one after another in output order.
    virtual ByteBuffer infer(const std::vector<void*>& inputs) = 0;
    // The same run on one entry of a one-input model given interleaved: the channels of a pixel
    // together (rows, cols, channels) for the input shape (1, channels, rows, cols). A session
    // whose engine takes that layout reads it as given; others lay it out in planes first.
    virtual ByteBuffer inferInterleaved(const void* input);
    // Room of the session's own for that one interleaved entry (channels x rows x cols floats),
    // or null when the session has none: an entry written there and passed to inferInterleaved
    // is read in place, not copied. Valid until the next call of the session.
    virtual float* interleavedEntry() { return nullptr; }

    // Sets the batch of a variable-batch input (batch of at least 1); false, changing nothing,
    // for an input index out of range, a fixed batch or a batch below 1.
    bool setBatchSize(std::size_t input, std::int64_t batch);
    const std::vector<bool>& dynamicBatchFlags() const { return _dynamic; }
    const Shapes& inputShapes() const { return _inputs; }
    // The outputs of the last run (before any run: of a one-entry run).
    const Shapes& outputShapes() const { return _outputs; }
    const std::vector<std::int32_t>& outputTypes() const { return _types; }

protected:
    InferenceSession(Shapes inputs, std::vector<bool> dynamic, Shapes outputs);
    // Refuses a null input and a model other than one input of one entry (1, channels, rows, cols).
    void checkInterleavedEntry(const void* input) const;

    Shapes _inputs;
    std::vector<bool> _dynamic;
    Shapes _outputs;
    std::vector<std::int32_t> _types;
};

std::shared_ptr<InferenceSession> makeNetworkSession(const cv::Ptr<cnn::Module>& network);

}  // namespace qel::inference
