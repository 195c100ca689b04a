/*
 * Runs a block's items through the inference server and hands the results over as futures stored
 * in the run's Context. The standard start processes items one after another and stores futures
 * that are already fulfilled. The standard finish must follow it on the same Context: it pairs
 * futures with items by position and puts each result back into its slot.
 */
#include "modules/inference_provider_module.h"

namespace qel::modules {

using data::context::v2::Context;
using ResultFuture = std::shared_ptr<std::future<Context>>;

std::shared_ptr<std::future<Context>> submitToServer(inference::ProcessingServer* server, inference::Client& client,
                                                     Context request) {
    if (!server) throw std::runtime_error("no inference server");
    return server->submit(client, std::move(request));
}

namespace provider_details {

void standardStart(inference::ProcessingServer& server, inference::Client& client, Context& run) {
    run["__result_futures"] = Context::createArray();
    for (std::size_t i = 0; i < run["input"].size(); ++i) {
        // Run in place: the item is not copied.
        Context& item = run["input"][static_cast<std::int64_t>(i)];
        server.process(client, item);
        std::promise<Context> result;
        result.set_value(std::move(item));
        // The emptied slot stays in the array, so the finish still finds as many items as futures.
        item = Context();
        run["__result_futures"].push_back(std::make_shared<std::future<Context>>(result.get_future()));
    }
}

void standardFinish(Context& run) {
    Context& input = run["input"];
    Context& futures = run["__result_futures"];
    if (input.size() != futures.size()) throw std::runtime_error("invalid futures size!");
    for (std::size_t i = 0; i < input.size(); ++i) {
        const auto index = static_cast<std::int64_t>(i);
        input[index] = takeResult(futures[index]);
    }
    run.erase("__result_futures");
}

Context takeResult(Context& entry) {
    const ResultFuture& future = entry.get<const ResultFuture&>();
    if (!future) throw std::runtime_error("invalid future pointer");
    if (!future->valid()) throw std::runtime_error("invalid future");
    // A future gives its result once, so a second take fails the valid() check; get() waits if
    // needed and rethrows a stored exception.
    return future->get();
}

}  // namespace provider_details
}  // namespace qel::modules
