// Model files of the blocks' inference server: the container (enciphered bytes, optionally the
// label, the model's size, the model and extra data), the network inside it and the checks of
// its inputs. The first byte chooses how the server gets its key: odd from "key_len" and
// "key_data", even from a key provider; the rest is the file's plain content, which the target
// enciphers under a test key and writes to a file of its own. A server that is made runs one
// request on a zero input when the input is small, and every value of the outputs it reports
// is read.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "inference/server/processing_server.h"
#include "support/block_models.h"

namespace {

using qel::data::context::v2::Context;
namespace ts = test_support;

const std::string kTestKey(128, '\x5a');  // a test key, not a model key
constexpr long long kMaxInputValues = 1 << 16;
constexpr long long kMaxOutputValues = 1 << 20;

// The file this process writes its inputs to.
const std::string& filePath() {
    static const std::string path = [] {
        const char* folder = std::getenv("TMPDIR");
        std::string made = std::string(folder && *folder ? folder : "/tmp") + "/vultex_model_container_XXXXXX";
        const int fd = ::mkstemp(made.data());
        if (fd < 0) std::abort();
        ::close(fd);
        std::atexit([] { std::remove(filePath().c_str()); });
        return made;
    }();
    return path;
}

long long valuesOf(const std::vector<long long>& shape, std::size_t from) {
    long long count = 1;
    for (std::size_t i = from; i < shape.size(); ++i) {
        if (shape[i] < 0 || (shape[i] > 0 && count > kMaxOutputValues / shape[i])) return -1;
        count *= shape[i];
    }
    return count;
}

// A zero input of the model's size; reads every output value the request reports.
class ZeroClient : public qel::inference::Client {
public:
    explicit ZeroClient(std::size_t values) : _input(values, 0.0f) {}
    void preprocessSingle(Context&, Context&) override {}
    void* getInputData(Context&) override { return _input.data(); }
    void postprocessSingle(qel::inference::ByteBuffer output, Context& item, Context& request, std::int64_t) override {
        const auto& shapes = request.at("output_shapes").get<const qel::inference::Shapes&>();
        const auto& types = request.at("output_types").get<const std::vector<std::int32_t>&>();
        if (types.size() != shapes.size()) std::abort();
        long long total = 0;
        for (const auto& shape : shapes) {
            const long long count = valuesOf(shape, 0);
            if (count < 0) std::abort();
            total += count;
        }
        if (total > kMaxOutputValues) return;
        const auto* values = reinterpret_cast<const float*>(output.get());
        float sum = 0;
        for (long long i = 0; i < total; ++i) sum += values[i];
        item["sum"] = double(sum);
    }

private:
    std::vector<float> _input;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string relu = ts::reluNetwork({2, 1, 2});
    vultex_fuzz::writeSeedsIfAsked({
        {"relu", '\1' + relu},
        {"relu_provider", '\0' + relu},
        {"framed", '\1' + ts::framedModel(relu, "xyz")},
        {"size_past_end", '\1' + ts::framedModel(relu, "", relu.size() + 1)},
        {"constant", '\1' + ts::framedModel(ts::constantNetwork({3, 4, 4}, {1, 2, 3, 4, 5}), std::string(16, 'e'))},
        {"onnx_variable_batch", '\1' + ts::onnxReluNetwork({-1, 2, 1, 2})},
        {"onnx_two_inputs", '\1' + ts::onnxReluNetwork({1, 2, 1, 2}, 2)},
        {"onnx_fixed_batch_2", '\1' + ts::onnxReluNetwork({2, 2, 1, 2})},
        {"onnx_constant", '\1' + ts::onnxConstantNetwork({1, 3, 2, 2}, {1, 6}, {1, 2, 3, 4, 5, 6})},
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string plain(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::ofstream(filePath(), std::ios::binary | std::ios::trunc) << ts::enciphered(plain, kTestKey);
    Context config;
    config["model_path"] = filePath();
    config["ONNXRuntime"]["library_path"] = std::string(VULTEX_ORT_LIBRARY_DIR);
    qel::inference::ModelKeyProvider keys;
    if (data[0] & 1) {
        config["key_len"] = static_cast<long long>(kTestKey.size());
        config["key_data"] = kTestKey;
    } else {
        keys = [](std::uint64_t& length, unsigned char*& key, int) {
            length = kTestKey.size();
            key = reinterpret_cast<unsigned char*>(const_cast<char*>(kTestKey.data()));
        };
    }
    vultex_fuzz::refusalsAllowed([&] {
        qel::inference::ProcessingServer server(config, nullptr, keys, false, nullptr);
        if ((server.getExtraData() == nullptr) != (server.getExtraDataSize() == 0)) std::abort();
        if (server.getExtraDataSize() > plain.size()) std::abort();
        const auto& shapes = server.getInputShapes();
        if (shapes.size() != 1 || shapes[0].empty() || shapes[0][0] != 1) std::abort();
        const long long values = valuesOf(shapes[0], 1);
        if (values <= 0 || values > kMaxInputValues) return;
        ZeroClient client(static_cast<std::size_t>(values));
        server.submit(client, Context())->get();
    });
    return 0;
}
