#pragma once
// The base of the blocks that take their server's session and run one model themselves. A run:
// the caller's tree becomes the run Context ("objects@input" the caller may have put there is
// erased first), preprocess stores one input item per model input in "objects@input" ("input_ptr",
// a byte buffer; "batch_size", unsigned 64-bit, 1 when absent), the session runs them, postprocess
// reads the output buffer, "objects@input" is erased and the tree goes back to the caller.
//
// Refused before the model runs: fewer items than model inputs, a "batch_size" of 0, a batch
// above 1 on a fixed-batch input. A failed run hands the caller's tree back without working keys
// ('@') and rethrows. One run at a time (the block factory's wrapper refuses a second).
#include <memory>
#include <vector>

#include "data/context/v2/context.h"
#include "inference/server/processing_server.h"
#include "modules/input_adapters.h"
#include "processing_block/processing_block.h"

namespace qel::modules {

namespace legacy_details {
// Steps 4 to 9 of a run: the inputs of "objects@input" through the session into postprocess.
// With `interleaved` the one input is one entry whose channels of a pixel lie together.
inference::ByteBuffer runModel(inference::ProcessingServer& server, data::context::v2::Context& run, bool interleaved = false);
}  // namespace legacy_details

template <class T>
class LegacyInferenceModule : public ProcessingBlock {
public:
    using Context = data::context::v2::Context;

    explicit LegacyInferenceModule(const Context& config)
        : inputAdapter(std::make_shared<DefaultInputAdapter>()),
          server(std::make_shared<inference::ProcessingServer>(config, nullptr, T::modelKeyProvider(), true, nullptr)) {}

    ~LegacyInferenceModule() override {
        server.reset();
        inputAdapter.reset();
    }

    void process(Context& caller) override {
        Context run;
        inputAdapter->wrap(caller, run);
        try {
            // An empty (None) Context holds nothing to erase: preprocess names what it lacks.
            if (run.contains("objects@input")) run.erase("objects@input");
            preprocess(run);
            inference::ByteBuffer output = legacy_details::runModel(*server, run, interleavedInput);
            postprocess(output, run);
            run.erase("objects@input");
        } catch (...) {
            inputAdapter->unwrap(run, caller);
            eraseWorkingKeys(caller);
            throw;
        }
        inputAdapter->unwrap(run, caller);
    }

    virtual void preprocess(Context&) {}
    virtual void postprocess(inference::ByteBuffer, Context&) {}

protected:
    // Internal (tests): a block over a server made elsewhere.
    explicit LegacyInferenceModule(std::shared_ptr<inference::ProcessingServer> made)
        : inputAdapter(std::make_shared<DefaultInputAdapter>()), server(std::move(made)) {}

    std::shared_ptr<InputAdapter> inputAdapter;
    std::shared_ptr<inference::ProcessingServer> server;
    // The block's preprocess stores one entry interleaved (rows, cols, channels), not in planes.
    bool interleavedInput = false;
};

}  // namespace qel::modules
