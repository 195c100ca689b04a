#pragma once
// The base of the blocks whose model runs through an inference server as one of its clients.
// A run: the input adapter turns the caller's Context into items (run["input"]), the block's
// start submits them, its finish collects the results, the adapter puts them back.
// standardStart and standardFinish are the usual pair: one request per item, in order.
//
// A failed run leaves the caller's Context as it was (keepOnFailure) and rethrows. The destructor
// waits for a run in progress (see waitIdle). One run at a time: the block factory's wrapper
// refuses a second concurrent run.
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "data/context/v2/context.h"
#include "inference/server/processing_server.h"
#include "modules/input_adapters.h"
#include "processing_block/processing_block.h"

namespace qel::modules {

// Passes one request to the server; the future gives the finished request.
std::shared_ptr<std::future<data::context::v2::Context>> submitToServer(inference::ProcessingServer* server,
                                                                         inference::Client& client,
                                                                         data::context::v2::Context request);

namespace provider_details {
void standardStart(inference::ProcessingServer& server, inference::Client& client, data::context::v2::Context& run);
void standardFinish(data::context::v2::Context& run);
// The result of a future held in `entry`: "invalid future pointer" or "invalid future" when there is none.
data::context::v2::Context takeResult(data::context::v2::Context& entry);
}  // namespace provider_details

template <class T>
class InferenceProviderModule : public ProcessingBlock, public inference::Client {
public:
    using Context = data::context::v2::Context;

    InferenceProviderModule(const Context& config, std::shared_ptr<inference::ProcessingServer> server,
                            std::shared_ptr<inference::StatisticsCollector> statistics,
                            std::shared_ptr<InputAdapter> adapter)
        : inputAdapter(std::move(adapter)), server(std::move(server)), statistics(std::move(statistics)) {
        if (!this->server) this->server = makeServer(config, this->statistics);
    }

    ~InferenceProviderModule() override { waitIdle(); }

    // The block's own server: single-thread mode, T's model-key provider.
    static std::shared_ptr<inference::ProcessingServer> makeServer(
        const Context& config, std::shared_ptr<inference::StatisticsCollector> statistics) {
        return std::make_shared<inference::ProcessingServer>(config, nullptr, T::modelKeyProvider(), false,
                                                             std::move(statistics));
    }

    std::shared_ptr<inference::ProcessingServer> getServer() const { return server; }

    void process(Context& caller) override {
        {
            std::lock_guard<std::mutex> guard(runMutex);
            busy = true;
        }
        const Idle done(*this);
        keepOnFailure(caller, [&](Context& items) {
            Context run;
            inputAdapter->wrap(items, run);
            start(run);
            finish(run);
            inputAdapter->unwrap(run, items);
        });
    }

    virtual void start(Context&) {}
    virtual void finish(Context&) {}
    void preprocessSingle(Context&, Context&) override {}
    void* getInputData(Context&) override { return nullptr; }
    void postprocessSingle(inference::ByteBuffer, Context&, Context&, std::int64_t) override {}

protected:
    // Waits until no run is in progress. A derived block whose run reads its own members calls
    // it first in its destructor, so that they outlive a run that another thread has in progress.
    void waitIdle() {
        std::unique_lock<std::mutex> lock(runMutex);
        idle.wait(lock, [this] { return !busy; });
    }

    void standardStart(Context& run) { provider_details::standardStart(*getServer(), *this, run); }
    void standardFinish(Context& run) { provider_details::standardFinish(run); }

    std::shared_ptr<InputAdapter> inputAdapter;
    std::shared_ptr<inference::ProcessingServer> server;
    std::shared_ptr<inference::StatisticsCollector> statistics;

private:
    // Clears `busy` however the run ends.
    struct Idle {
        explicit Idle(InferenceProviderModule& block) : block(block) {}
        ~Idle() {
            std::lock_guard<std::mutex> guard(block.runMutex);
            block.busy = false;
            block.idle.notify_one();
        }
        InferenceProviderModule& block;
    };

    bool busy = false;
    std::mutex runMutex;
    std::condition_variable idle;
};

}  // namespace qel::modules
