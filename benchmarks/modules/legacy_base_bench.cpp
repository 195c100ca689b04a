// The legacy module base's run against the bare session run it wraps, on one writer-made network
// of about a millisecond: the base's share (adapter, input items, batch checks, output hand-over)
// side by side with the session's infer on the same input, rounds alternating.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/legacy_inference_module.h"
#include "support/benchmark_once.h"
#include "support/block_models.h"
#include "support/conv_stack_network.h"
#include "support/paired_timing.h"

namespace {

using qel::data::context::v2::Context;
namespace ts = test_support;

// Used twice in the benchmark, to encipher the model file and as the block's key_data, so both
// places must keep reading the same constant.
const std::string kKey(64, '\x42');
const ts::ConvStack kNetwork{240, 240, 3, 8, 16, 64, 4, 7};

class BenchBlock : public qel::modules::LegacyInferenceModule<BenchBlock> {
public:
    explicit BenchBlock(const Context& config) : LegacyInferenceModule(config) {}
    static qel::inference::ModelKeyProvider modelKeyProvider() { return qel::inference::tableKeyProvider("bench"); }

    // Copies the input into a fresh buffer on each run and hands it on as input_ptr of item 0. The
    // input vector must therefore be filled before process is called.
    void preprocess(Context& run) override {
        auto bytes = qel::inference::allocateBytes(input.size() * sizeof(float));
        std::memcpy(bytes.get(), input.data(), input.size() * sizeof(float));
        run["objects@input"][0]["input_ptr"] = bytes;
    }
    // Reads just the first float of the output, so the output must hold at least sizeof(float)
    // bytes. Copying the bytes avoids reading them through a cast pointer.
    void postprocess(qel::inference::ByteBuffer output, Context& run) override {
        float first = 0;
        std::memcpy(&first, output.get(), sizeof first);
        run["score"] = static_cast<double>(first);
    }
    // Exposes the session held by the block's own server, so the bare side needs no second model
    // load.
    qel::inference::InferenceSession& session() { return *server->inferSession(); }

    std::vector<float> input;
};

void BM_LegacyBaseOverBareSession(benchmark::State& state) {
    std::ostringstream network;
    ts::writeConvStackNetwork(network, kNetwork);
    Context config;
    config["model_path"] = ts::writeModelFile(ts::enciphered(network.str(), kKey));
    config["key_len"] = static_cast<long long>(kKey.size());
    config["key_data"] = kKey;
    BenchBlock block(config);
    // The cast comes first so that the whole product is computed in std::size_t rather than int.
    block.input.resize(std::size_t(kNetwork.rows) * kNetwork.cols * kNetwork.channels);
    // A repeating ramp from 0 to 250/251: element 250 gives 250/251 and element 251 starts again
    // at 0. Every execution gets the same input.
    for (std::size_t i = 0; i < block.input.size(); ++i) block.input[i] = float(i % 251) / 251.0f;

    ts::PairedTiming timing;
    for (auto _ : state) {
        timing.round(
            [&] {
                // A new context each round keeps earlier results out of the run; building it
                // counts towards the legacy time.
                Context context;
                context["image"] = std::string("caller's data");
                block.process(context);
                benchmark::DoNotOptimize(context);
            },
            [&] {
                // The same buffer work as the block's preprocess, then the session alone.
                auto bytes = qel::inference::allocateBytes(block.input.size() * sizeof(float));
                std::memcpy(bytes.get(), block.input.data(), block.input.size() * sizeof(float));
                auto output = block.session().infer({bytes.get()});
                benchmark::DoNotOptimize(output);
            });
    }
    state.counters["legacy_ms"] = timing.firstMs();
    state.counters["bare_ms"] = timing.secondMs();
    // The legacy side is passed first to round, so a value of 1.05 means the base adds about 5% to
    // the bare run.
    state.counters["legacy_over_bare"] = timing.firstOverSecond();
}
BENCHMARK(BM_LegacyBaseOverBareSession)->Iterations(bench_once::iterations(400))->Unit(benchmark::kMillisecond);

}  // namespace

