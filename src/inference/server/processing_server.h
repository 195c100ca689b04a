#pragma once
// The inference server: the model of a block's configuration, loaded once, and the requests of
// the block's items, each run on the calling thread before submit returns (single-thread mode,
// the only one built: a task executor is refused).
//
// Configuration: "model_path" (an enciphered network file, optionally framed as the label
// 0x8034dbe2, the model's size and then the model followed by extra data); the key from
// "key_len" and "key_data" (1 to 256 bytes) or else from the block's key provider for
// "model_version" (1 when absent); "use_cuda" (refused: no CUDA in this build), "use_legacy",
// "ONNXRuntime"."library_path" (the folder holding the ONNX runtime). Keys are never logged.
//
// Not synchronised: one request at a time; the session is the server's own.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "data/context/v2/context.h"
#include "inference/server/inference_session.h"

namespace qel::inference {

class StatisticsCollector;
class TaskExecutor;

// Gives the key of a model version: its length and the address of its bytes, which stay valid
// for the life of the process.
using ModelKeyProvider = std::function<void(std::uint64_t& length, unsigned char*& key, int version)>;

// The provider whose keys are those of the model-key table under "<name>_v<version>".
ModelKeyProvider tableKeyProvider(const std::string& name);

// What the server calls back for one request.
class Client {
public:
    virtual ~Client();
    virtual void preprocessSingle(data::context::v2::Context& item, data::context::v2::Context& request) = 0;
    // The first byte of the request's model input.
    virtual void* getInputData(data::context::v2::Context& request) = 0;
    // True when that input is one entry interleaved (rows, cols, channels) rather than in planes.
    virtual bool interleavedInput() const { return false; }
    virtual void postprocessSingle(ByteBuffer output, data::context::v2::Context& item,
                                   data::context::v2::Context& request, std::int64_t batch_index) = 0;
};

class ProcessingServer {
public:
    using Context = data::context::v2::Context;

    ProcessingServer(const Context& config, std::shared_ptr<TaskExecutor> executor, ModelKeyProvider keys, bool legacy,
                     std::shared_ptr<StatisticsCollector> statistics);
    // Internal (tests): a server over a session made elsewhere, with its extra data.
    explicit ProcessingServer(std::shared_ptr<InferenceSession> session, std::vector<unsigned char> extra = {});
    ~ProcessingServer();
    ProcessingServer(const ProcessingServer&) = delete;
    ProcessingServer& operator=(const ProcessingServer&) = delete;

    // Runs the request of one item and gives the finished item through the future.
    std::shared_ptr<std::future<Context>> submit(Client& client, Context item);
    // The same chain on an item left in place: after a failure the item holds what the hooks
    // left in it.
    void process(Client& client, Context& item);

    const Shapes& getInputShapes() const { return _input_shapes; }
    // The bytes after the model in the file (null when there are none) and their count.
    const unsigned char* getExtraData() const { return _extra.empty() ? nullptr : _extra.data(); }
    std::size_t getExtraDataSize() const { return _extra.size(); }
    std::shared_ptr<InferenceSession> inferSession() const { return _session; }

private:
    void checkModel();

    std::shared_ptr<InferenceSession> _session;
    std::shared_ptr<StatisticsCollector> _statistics;
    Shapes _input_shapes;
    std::vector<unsigned char> _extra;
};

}  // namespace qel::inference
