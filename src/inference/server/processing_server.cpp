/*
 * Loads one model from an enciphered file and runs requests on it in the calling thread.
 * Construction settles the key, deciphers the file, splits off any extra data, builds the session
 * and has checkModel confirm a single input of one entry. For a request, process lets the client
 * fill a Context from the item, gives the input buffer found through it to the session, and hands
 * the output back to the client with the same Context. Successive requests share the session and
 * its output shapes, so they must not overlap.
 */
#include "inference/server/processing_server.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <opencv2/core/cvstd_wrapper.hpp>

#include "inference/network/load_network.h"
#include "config/runtime_settings.h"
#include "inference/server/statistics.h"
#include "models/model_keys.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"
#include "utils/rassert/reading_error.h"

namespace qel::inference {
namespace {

using data::context::v2::Context;

constexpr std::uint32_t kModelLabel = 0x8034dbe2;
constexpr std::uint64_t kMaxKeyBytes = 256;

// Copies the four bytes in host byte order, which works at an unaligned address too. The offset is
// not checked here: the caller makes sure that at + 4 stays within the bytes.
std::uint32_t readWord(const std::vector<unsigned char>& bytes, std::size_t at) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    return word;
}

// The whole file, deciphered.
std::vector<unsigned char> readModelFile(const std::string& path, const unsigned char* key, std::uint64_t key_length) {
    // Opening at the end makes tellg give the file's size, so the position must go back to 0
    // before the deciphering reader starts.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    QEL_ASSERT_EXPLAINED(file.is_open(), 0x6b1d0a02, "the model file cannot be opened: " + path, "");
    const std::streamoff size = file.tellg();
    QEL_ASSERT_EXPLAINED(size >= 0, 0x6b1d0a03, "the model file cannot be read: " + path, "");
    file.seekg(0);
    utils::binaryio::bifstream reader(file, static_cast<std::size_t>(key_length), key);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    reader.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    // An empty file passes and gives an empty vector; otherwise the stream must still be good
    // after the read.
    QEL_ASSERT_EXPLAINED(bytes.empty() || reader.good(), 0x6b1d0a03, "the model file cannot be read: " + path, "");
    return bytes;
}

}  // namespace

ModelKeyProvider tableKeyProvider(const std::string& name) {
    return [name](std::uint64_t& length, unsigned char*& key, int version) {
        // Keys stay for the life of the process, so the addresses handed out stay valid; each is
        // looked up in the table in use now (a test or tool may switch tables).
        static std::mutex lock;
        // Allocated once and not deleted, so the addresses outlive even the destruction of static
        // objects at exit.
        static auto* const keys = new std::set<std::string>();
        const std::string entry = name + "_v" + std::to_string(version);
        const std::optional<std::string> stored = models::findModelKey(entry);
        QEL_ASSERT_EXPLAINED(stored.has_value(), 0x6b1d0a01,
                             "no model key for version " + std::to_string(version) + " of " + name, "");
        std::lock_guard<std::mutex> guard(lock);
        // A std::set does not move its elements when others are inserted, so earlier addresses
        // hold. An equal key finds the element already there, and repeated requests do not grow
        // the set.
        const std::string& kept = *keys->insert(*stored).first;
        length = kept.size();
        key = reinterpret_cast<unsigned char*>(const_cast<char*>(kept.data()));
    };
}

Client::~Client() = default;

// The unnamed flag has no effect here. The steps depend on their order: the key is needed to
// decipher the file, and the extra data is copied out before the buffer is cleared.
ProcessingServer::ProcessingServer(const Context& config, std::shared_ptr<TaskExecutor> executor, ModelKeyProvider keys,
                                   bool, std::shared_ptr<StatisticsCollector> statistics)
    : _statistics(std::move(statistics)) {
    QEL_ASSERT_EXPLAINED(!executor, 0x6b1d0a04, "the inference server runs on the calling thread only", "");
    const std::string path = config.get<std::string>("model_path", std::string());
    std::error_code error;
    if (path.empty()) throw std::runtime_error("model file not found: the configuration names none (\"model_path\")");
    // The overload with an error code returns false when the path cannot be examined, so that case
    // ends in the same message as a missing file.
    if (!std::filesystem::is_regular_file(path, error)) throw std::runtime_error("model file not found: " + path);

    // Declared outside the branch because key may point into this string until readModelFile has
    // finished.
    std::string given_key;
    const unsigned char* key = nullptr;
    std::uint64_t key_length = 0;
    if (config.contains("key_len")) {
        const double length = config.getRetypedOrDefault<double>("key_len", 0);
        given_key = config.contains("key_data") ? config.at("key_data").get<std::string>() : std::string();
        // Comparing as doubles also refuses fractions: 16 needs exactly 16 bytes of "key_data",
        // while 16.5 matches no size. An absent "key_data" counts as 0 bytes and is refused.
        QEL_ASSERT_EXPLAINED(length >= 1 && length <= double(kMaxKeyBytes) && double(given_key.size()) == length,
                             0x6b1d0a05, "\"key_len\" must give the length of \"key_data\", 1 to 256 bytes", "");
        key = reinterpret_cast<const unsigned char*>(given_key.data());
        key_length = given_key.size();
    } else {
        QEL_ASSERT_EXPLAINED(static_cast<bool>(keys), 0x6b1d0a06, "the block has no model key provider", "");
        unsigned char* provided = nullptr;
        keys(key_length, provided, config.getRetypedOrDefault<int>("model_version", 1));
        QEL_ASSERT_EXPLAINED(provided && key_length >= 1 && key_length <= kMaxKeyBytes, 0x6b1d0a05,
                             "the model key must be 1 to 256 bytes", "");
        key = provided;
    }

    QEL_ASSERT_EXPLAINED(!config.get<bool>("use_cuda", false), 0x6b1d0a07, "CUDA is not available in this build", "");
    cnn::RuntimeSettings settings;
    settings.use_legacy = config.get<bool>("use_legacy", false);
    if (config.contains("ONNXRuntime"))
        settings.path_to_lib_dir = config.at("ONNXRuntime").get<std::string>("library_path", std::string());

    std::vector<unsigned char> bytes = readModelFile(path, key, key_length);
    std::size_t model_start = 0, model_size = bytes.size();
    // Eight bytes are needed for the label and the size, and the same test keeps bytes.size() - 8
    // below from wrapping. In a framed file of 100 bytes with size 60, the model is bytes 8 to 67
    // and the extra data the last 32. Without the label the whole file is the model and _extra
    // stays empty.
    if (bytes.size() >= 8 && readWord(bytes, 0) == kModelLabel) {
        model_start = 8;
        model_size = readWord(bytes, 4);
        QEL_ASSERT_EXPLAINED(model_size <= bytes.size() - 8, 0x6b1d0a08,
                             "the model's size reaches past the end of the model file", "");
        _extra.assign(bytes.begin() + static_cast<std::ptrdiff_t>(8 + model_size), bytes.end());
    }
    std::istringstream model(std::string(reinterpret_cast<const char*>(bytes.data()) + model_start, model_size));
    // The stream and _extra hold copies of their own, so clearing the buffer takes nothing from
    // them.
    std::fill(bytes.begin(), bytes.end(), 0);
    _session = makeNetworkSession(
        utils::rassert::reading(path, 0x6b1d0a0b, [&] { return cnn::loadNetwork(model, settings); }));
    checkModel();
}

// The session must not be null, since checkModel reads it at once. No collector is set, so the
// timers in process record nothing.
ProcessingServer::ProcessingServer(std::shared_ptr<InferenceSession> session, std::vector<unsigned char> extra)
    : _session(std::move(session)), _extra(std::move(extra)) {
    checkModel();
}

ProcessingServer::~ProcessingServer() = default;

void ProcessingServer::checkModel() {
    _input_shapes = _session->inputShapes();
    if (_input_shapes.size() != 1) throw std::runtime_error("Only single input models are supported!");
    // One entry a request: a fixed batch must be 1.
    if (!_session->dynamicBatchFlags()[0] && (_input_shapes[0].empty() || _input_shapes[0][0] != 1))
        throw std::runtime_error("invalid batch size!");
    // The shapes are read again after the batch is set, so getInputShapes gives the shape that
    // requests run with.
    if (_session->dynamicBatchFlags()[0]) _session->setBatchSize(0, 1);
    _input_shapes = _session->inputShapes();
    long long count = 1;
    // Starts after the batch: (1, 3, 224, 224) gives 150528 values. A zero dimension makes the
    // product 0 and is refused.
    for (std::size_t i = 1; i < _input_shapes[0].size(); ++i) count *= _input_shapes[0][i];
    QEL_ASSERT_EXPLAINED(count > 0, 0x6b1d0a09, "the model input has no values", "");
}

void ProcessingServer::process(Client& client, Context& item) {
    Context request;
    void* input = nullptr;
    {
        // Each timer lives in its own block, so the stages are measured apart, and a stage that
        // throws is still recorded.
        ScopedTimer timer(_statistics, "preprocess");
        client.preprocessSingle(item, request);
        input = client.getInputData(request);
        QEL_ASSERT_EXPLAINED(input != nullptr, 0x6b1d0a0a, "the block gave no model input", "");
    }
    // The request holds the input while the session reads it, with no copy of its own.
    ByteBuffer output;
    {
        ScopedTimer timer(_statistics, "inference");
        output = client.interleavedInput() ? _session->inferInterleaved(input) : _session->infer({input});
    }
    // Read after the run, because the session's output shapes describe its last run.
    request["output_shapes"] = _session->outputShapes();
    request["output_types"] = _session->outputTypes();
    ScopedTimer timer(_statistics, "postprocess");
    // The index is 0 because a request holds one entry. The request stays alive until this call
    // returns.
    client.postprocessSingle(std::move(output), item, request, 0);
}

// The future is ready on return. An exception from process leaves submit directly, before a future
// exists.
std::shared_ptr<std::future<Context>> ProcessingServer::submit(Client& client, Context item) {
    process(client, item);
    std::promise<Context> result;
    result.set_value(std::move(item));
    return std::make_shared<std::future<Context>>(result.get_future());
}

}  // namespace qel::inference
