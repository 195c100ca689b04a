/*
 * Runs a loaded network on plain float buffers and returns its output values in a newly allocated
 * buffer. makeNetworkSession looks at the root module and chooses the session class and the shapes
 * it reports: a lone TFLite record gets TfliteSession, other roots get NetworkSession.
 * NetworkSession feeds an ONNX root planar values under the adapter's run lock; for other networks
 * it fills an interleaved tensor, runs forward and converts the result back to planes. Calls reuse
 * the session's tensors and workspace and rewrite its output shapes, so calls on one session must
 * not overlap.
 */
#include "inference/server/inference_session.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <opencv2/core.hpp>
#include <opencv2/core/cvstd_wrapper.hpp>

#include "cnn/module.h"
#include "inference/network/containers.h"
#include "inference/onnx_adapter/adapter_onnx.h"
#include "cnn/tflite/adapter_tflite.h"
#include "cnn/tensor.h"
#include "cnn/workspace.h"
#include "utils/rassert/error.h"

namespace qel::inference {
namespace {

// For {4, 1000}, from 0 gives 4000 values and from 1 gives 1000, the values of one batch entry.
// Starting past the end gives 1.
long long product(const std::vector<long long>& shape, std::size_t from) {
    long long count = 1;
    for (std::size_t i = from; i < shape.size(); ++i) count *= shape[i];
    return count;
}

std::vector<long long> batchShape(const cnn::Size& size) {
    return {1, static_cast<long long>(size.channels), static_cast<long long>(size.rows),
            static_cast<long long>(size.cols)};
}

// Planar (channel planes) to the engine's interleaved layout and back.
void planarToInterleaved(const float* planar, const cnn::Size& size, float* interleaved) {
    const std::size_t pixels = size.rows * size.cols;
    // With one channel both layouts are the same, so a plain copy is enough.
    if (size.channels == 1) {
        std::memcpy(interleaved, planar, sizeof(float) * pixels);
        return;
    }
    if (size.channels >= 2 && size.channels <= 4 && pixels <= std::size_t(INT_MAX)) {  // colour crops: OpenCV's vector interleaving
        const int count = static_cast<int>(size.channels), length = static_cast<int>(pixels);
        // These matrices are headers over the planar input and copy nothing. The cast drops const
        // only to satisfy the constructor; merge just reads the planes.
        std::vector<cv::Mat> planes;
        for (int c = 0; c < count; ++c)
            planes.emplace_back(1, length, CV_32F, const_cast<float*>(planar) + std::size_t(c) * pixels);
        // The header already has the size and type that merge needs, so merge keeps this memory
        // and writes straight into the caller's buffer.
        cv::Mat merged(1, length, CV_MAKETYPE(CV_32F, count), interleaved);
        cv::merge(planes, merged);
        return;
    }
    // With 3 channels, channel 1 of pixel 2 moves from planar[pixels + 2] to interleaved[7].
    for (std::size_t c = 0; c < size.channels; ++c)
        for (std::size_t p = 0; p < pixels; ++p) interleaved[p * size.channels + c] = planar[c * pixels + p];
}

void interleavedToPlanar(const float* interleaved, const cnn::Size& size, float* planar) {
    const std::size_t pixels = size.rows * size.cols;
    for (std::size_t c = 0; c < size.channels; ++c)
        for (std::size_t p = 0; p < pixels; ++p) planar[c * pixels + p] = interleaved[p * size.channels + c];
}

// A network whose root is the ONNX record itself, or a Sequential holding only it.
const cnn::AdapterONNX* onnxRoot(const cnn::Module& root) {
    if (const auto* adapter = dynamic_cast<const cnn::AdapterONNX*>(&root)) return adapter;
    return nullptr;
}

// A network whose root is a Sequential of TFLite records only: each record runs one image, so
// the network runs a batch one entry at a time.
bool tfliteChain(const cnn::Module& root) {
    const auto* sequence = dynamic_cast<const cnn::meat_simd128::Sequential*>(&root);
    // An empty Sequential does not count as a chain, since the loop below would accept it without
    // seeing a single record.
    if (!sequence || sequence->modules().empty()) return false;
    for (const auto& module : sequence->modules())
        if (!dynamic_cast<const cnn::AdapterTFLite*>(module.get())) return false;
    return true;
}

class NetworkSession : public InferenceSession {
public:
    // _onnx points into the module tree that _network owns, so it stays valid as long as the
    // session does. It is null for other networks.
    NetworkSession(cv::Ptr<cnn::Module> network, const cnn::AdapterONNX* onnx, Shapes inputs, std::vector<bool> dynamic,
                   Shapes outputs)
        : InferenceSession(std::move(inputs), std::move(dynamic), std::move(outputs)),
          _network(std::move(network)),
          _onnx(onnx) {}

    ByteBuffer infer(const std::vector<void*>& inputs) override {
        QEL_ASSERT_EXPLAINED(inputs.size() == _inputs.size() && inputs[0], 0x5d0e3a71,
                             "the model takes one input buffer", "");
        return run(static_cast<const float*>(inputs[0]), false);
    }

    // The engine's own layout, copied as given (an ONNX record takes planes: laid out first).
    ByteBuffer inferInterleaved(const void* input) override {
        // The base version lays the values out in planes and then calls infer, which comes back to
        // this class.
        if (_onnx) return InferenceSession::inferInterleaved(input);
        // This check also requires a batch of 1, so the loop in run makes a single pass over the
        // input.
        checkInterleavedEntry(input);
        return run(static_cast<const float*>(input), true);
    }
    // The network's input tensor: over the network's own room when it reads its input in place
    // (a .tflite front: its interpreter's input).
    float* interleavedEntry() override {
        if (_onnx) return nullptr;
        const cnn::Size& size = _network->input_size();
        // The caller fills the returned memory and passes the same pointer to inferInterleaved;
        // runEntry recognises it and skips the copy.
        if (float* room = _network->input_room(&_pool)) {
            // The tensor is wrapped again only when the room has moved or the size has changed.
            if (_in.data() != room || _in.size() != size) _in = cnn::Tensor(room, size);
            return room;
        }
        _in.resize(size, &_pool);
        return _in.data();
    }

    // Must be called before the first infer, because run overwrites element 0 of this shape.
    // makeNetworkSession does so right after construction.
    void setEntryOutput(std::vector<long long> shape) { _entry_output = std::move(shape); }

private:
    ByteBuffer run(const float* in, bool interleaved) {
        // More than one output shape is set up only for an ONNX root whose outputs are all fixed,
        // so runAllOutputs can use _onnx without a null check.
        if (_outputs.size() > 1) return runAllOutputs(in);
        const long long batch = _inputs[0][0];
        const std::size_t in_count = static_cast<std::size_t>(product(_inputs[0], 1));
        // For an entry shape {1, 1000} and batch 4, out_shape becomes {4, 1000}, out_count is 1000
        // and the buffer holds 4000 floats, or 16000 bytes.
        std::vector<long long> out_shape = _entry_output;
        out_shape[0] = batch;
        const std::size_t out_count = static_cast<std::size_t>(product(out_shape, 1));
        // Dividing the limit avoids the very overflow being tested for: multiplying first could
        // wrap and allocate too small a buffer.
        QEL_ASSERT_EXPLAINED(static_cast<unsigned long long>(batch) <= (std::size_t(-1) / sizeof(float)) / out_count,
                             0x5d0e3a73, "the batch is too large", "");
        ByteBuffer output = allocateBytes(sizeof(float) * out_count * static_cast<std::size_t>(batch));
        auto* out = reinterpret_cast<float*>(output.get());
        // The network sees one entry per pass; input and output pointers advance by whole entries.
        for (long long entry = 0; entry < batch; ++entry)
            runEntry(in + entry * in_count, out + entry * out_count, out_count, interleaved);
        // The reported output shape follows the batch that was just run.
        _outputs = {out_shape};
        return output;
    }

    // An ONNX model of several outputs (one entry, fixed shapes): every output whole, in order.
    ByteBuffer runAllOutputs(const float* in) {
        std::size_t count = 0;
        for (const auto& shape : _outputs) count += static_cast<std::size_t>(product(shape, 0));
        ByteBuffer output = allocateBytes(sizeof(float) * count);
        // ModelSession has no lock of its own. The adapter's forward takes this same mutex, so
        // runs made either way queue behind each other.
        std::lock_guard<std::mutex> guard(_onnx->run_lock());
        _onnx->session().runAll(in, reinterpret_cast<float*>(output.get()), count);
        return output;
    }

    void runEntry(const float* in, float* out, std::size_t out_count, bool interleaved) {
        if (_onnx) {
            std::lock_guard<std::mutex> guard(_onnx->run_lock());
            // Calling the session directly bypasses the adapter's forward and its reordering to
            // planes, which must not be applied to values that are planar already.
            _onnx->session().run(in, out, out_count);
            return;
        }
        const cnn::Size& in_size = _network->input_size();
        _in.resize(in_size, &_pool);
        if (!interleaved)
            planarToInterleaved(in, in_size, _in.data());
        else if (in != _in.data())  // not written in place (interleavedEntry)
            std::memcpy(_in.data(), in, sizeof(float) * in_size.total());
        _network->forward(_in, _out, &_pool);
        // Checked before the copy below, which writes as many values as the tensor holds and would
        // otherwise overrun this entry's part of the buffer.
        QEL_ASSERT_BARE(_out.size().total() == out_count, 0x5d0e3a72);
        interleavedToPlanar(_out.data(), _out.size(), out);
    }

    cv::Ptr<cnn::Module> _network;
    const cnn::AdapterONNX* _onnx;
    std::vector<long long> _entry_output;
    cnn::Workspace _pool;
    cnn::Tensor _in, _out;
};

// A network that is one TFLite record: the model's own input [1, rows, cols, channels] (its
// values as given, channels of a pixel together) and its own outputs, each whole.
class TfliteSession : public InferenceSession {
public:
    // The base class is initialised first, so network is still set when its size is read and is
    // moved from only afterwards. _adapter refers to the object that _network keeps alive.
    TfliteSession(cv::Ptr<cnn::Module> network, const cnn::AdapterTFLite& adapter, Shapes outputs)
        : InferenceSession({{1, static_cast<long long>(network->input_size().rows),
                             static_cast<long long>(network->input_size().cols),
                             static_cast<long long>(network->input_size().channels)}},
                           {false}, std::move(outputs)),
          _network(std::move(network)),
          _adapter(adapter) {
        // Total over all outputs: shapes {1, 10} and {1, 4} give 14 floats, the capacity that
        // infer allocates and passes on.
        for (const auto& shape : _outputs) _values += static_cast<std::size_t>(product(shape, 0));
    }

    ByteBuffer infer(const std::vector<void*>& inputs) override {
        QEL_ASSERT_EXPLAINED(inputs.size() == 1 && inputs[0], 0x5d0e3a71, "the model takes one input buffer", "");
        ByteBuffer output = allocateBytes(sizeof(float) * _values);
        std::vector<std::vector<int>> shapes;
        _adapter.forwardOutputs(static_cast<const float*>(inputs[0]), reinterpret_cast<float*>(output.get()), _values,
                                shapes, &_pool);
        // The shapes reported by this run replace the earlier ones, and the type list is resized
        // below to keep one entry per output.
        _outputs.assign(shapes.size(), {});
        for (std::size_t i = 0; i < shapes.size(); ++i) _outputs[i].assign(shapes[i].begin(), shapes[i].end());
        _types.assign(_outputs.size(), kFloat32Type);
        return output;
    }
    // The model's own input is interleaved already.
    ByteBuffer inferInterleaved(const void* input) override { return infer({const_cast<void*>(input)}); }

private:
    cv::Ptr<cnn::Module> _network;
    const cnn::AdapterTFLite& _adapter;
    std::size_t _values = 0;
    cnn::Workspace _pool;
};

}  // namespace

ByteBuffer allocateBytes(std::size_t size) {
    // malloc(0) may return null, which would look like a failed allocation, so an empty request
    // asks for one byte.
    void* bytes = std::malloc(size ? size : 1);
    if (!bytes) throw std::bad_alloc();
    // Memory from malloc must go back through free, so the buffer carries its own deleter.
    return ByteBuffer(static_cast<unsigned char*>(bytes), [](unsigned char* p) { std::free(p); });
}

InferenceSession::InferenceSession(Shapes inputs, std::vector<bool> dynamic, Shapes outputs)
    : _inputs(std::move(inputs)),
      _dynamic(std::move(dynamic)),
      _outputs(std::move(outputs)),
      _types(_outputs.size(), kFloat32Type) {}

InferenceSession::~InferenceSession() = default;

void InferenceSession::checkInterleavedEntry(const void* input) const {
    // The shape must be fully known and hold a single entry, because inferInterleaved sizes its
    // planar copy from these three dimensions.
    const bool entry = _inputs.size() == 1 && _inputs[0].size() == 4 && _inputs[0][0] == 1 && _inputs[0][1] > 0 &&
                       _inputs[0][2] > 0 && _inputs[0][3] > 0;
    QEL_ASSERT_EXPLAINED(input && entry, 0x5d0e3a74,
                         "an interleaved input needs a model of one input (1, channels, rows, cols)", "");
}

ByteBuffer InferenceSession::inferInterleaved(const void* input) {
    checkInterleavedEntry(input);
    const cnn::Size size{std::uint64_t(_inputs[0][1]), std::uint64_t(_inputs[0][2]), std::uint64_t(_inputs[0][3])};
    std::vector<float> planar(size.total());
    interleavedToPlanar(static_cast<const float*>(input), size, planar.data());
    // The planar copy lives until infer returns, so an implementation may read it during the call
    // but must not keep the pointer.
    return infer({planar.data()});
}

bool InferenceSession::setBatchSize(std::size_t input, std::int64_t batch) {
    // Refused requests leave the shape unchanged. The index is tested first, as the later
    // conditions use it to read the lists.
    if (input >= _inputs.size() || !_dynamic[input] || batch < 1 || _inputs[input].empty()) return false;
    _inputs[input][0] = batch;
    return true;
}

std::shared_ptr<InferenceSession> makeNetworkSession(const cv::Ptr<cnn::Module>& network) {
    if (const auto* tflite = dynamic_cast<const cnn::AdapterTFLite*>(network.get())) {
        cnn::Workspace pool;
        std::vector<std::vector<int>> dims;
        // Called with the size the network already has, to obtain the output shapes in dims before
        // the first run. The pool is needed only for this call.
        network->resize_input(network->input_size(), dims, &pool);
        Shapes outputs;
        for (const auto& d : dims) outputs.emplace_back(d.begin(), d.end());
        return std::make_shared<TfliteSession>(network, *tflite, std::move(outputs));
    }
    const cnn::AdapterONNX* onnx = onnxRoot(*network);
    Shapes inputs{batchShape(network->input_size())};
    // A chain of TFLite records may be given any batch, as run loops over the entries. Other
    // networks stay at 1 unless the ONNX branch below decides otherwise.
    std::vector<bool> dynamic(1, tfliteChain(*network));
    std::vector<long long> output = batchShape(network->output_size());
    Shapes outputs{output};
    if (onnx) {
        const auto& declared = onnx->session().declaredInputDims();
        inputs = Shapes(onnx->session().inputCount(), std::vector<long long>());
        // Only the first input gets its declared shape; further ones are counted but keep an empty
        // shape.
        inputs[0].assign(declared.begin(), declared.end());
        dynamic.assign(inputs.size(), false);
        dynamic[0] = inputs[0][0] < 0;
        // A varying batch starts at 1 until setBatchSize changes it.
        if (dynamic[0]) inputs[0][0] = 1;
        const auto fixed = [](const std::vector<std::int64_t>& dims) {
            return !dims.empty() && std::all_of(dims.begin(), dims.end(), [](std::int64_t d) { return d >= 0; });
        };
        const auto& all = onnx->session().allOutputDims();
        // A first output declared as {-1, 1000} is reported as {1, 1000}. If another dimension
        // varies, the four-part shape from the network's output size is used instead.
        if (fixed(all.front())) output.assign(all.front().begin(), all.front().end());
        outputs = {output};
        // Several outputs of fixed shapes are all given, one entry at a time.
        if (all.size() > 1 && std::all_of(all.begin(), all.end(), fixed)) {
            outputs.clear();
            for (const auto& dims : all) outputs.emplace_back(dims.begin(), dims.end());
            // runAllOutputs makes one run for one entry, so the batch can no longer be changed.
            dynamic[0] = false;
        }
    }
    auto session = std::make_shared<NetworkSession>(network, onnx, std::move(inputs), std::move(dynamic), std::move(outputs));
    // Passed separately because outputs has been moved into the session, and run needs a one-entry
    // shape to scale by the batch.
    session->setEntryOutput(output);
    return session;
}

}  // namespace qel::inference
