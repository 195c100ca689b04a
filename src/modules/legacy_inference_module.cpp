/*
 * Collects one raw pointer per model input from "objects@input" and hands the list to the server's
 * session, whose output buffer it returns; an item that fails a check ends the run by an exception
 * before the model is called.
 */
#include "modules/legacy_inference_module.h"

#include <stdexcept>

#include "utils/rassert/error.h"

namespace qel::modules::legacy_details {

using data::context::v2::Context;

inference::ByteBuffer runModel(inference::ProcessingServer& server, Context& run, bool interleaved) {
    const std::size_t model_inputs = server.getInputShapes().size();
    const std::shared_ptr<inference::InferenceSession> session = server.inferSession();
    const std::vector<bool>& dynamic = session->dynamicBatchFlags();
    const Context& items = run.at("objects@input");
    QEL_ASSERT_EXPLAINED(items.size() >= model_inputs, 0x2c7a51e1,
                         "the block prepared fewer inputs than the model takes", "");
    std::vector<void*> inputs;
    inputs.reserve(model_inputs);
    for (std::size_t i = 0; i < model_inputs; ++i) {
        const Context& item = items[static_cast<std::int64_t>(i)];
        const unsigned long batch = item.get<unsigned long>("batch_size", 1ul);
        QEL_ASSERT_EXPLAINED(batch >= 1, 0x2c7a51e2, "\"batch_size\" must be at least 1", "");
        // The size is set for a batch of 1 too. A fixed-batch input passes only with 1: a
        // "batch_size" of 4 there throws.
        if (dynamic[i])
            session->setBatchSize(i, static_cast<std::int64_t>(batch));
        else if (batch > 1)
            throw std::runtime_error("model input type is static but requested dynamic batch");
        const inference::ByteBuffer& bytes = item.at("input_ptr").get<const inference::ByteBuffer&>();
        QEL_ASSERT_EXPLAINED(bytes != nullptr, 0x2c7a51e3, "an input item holds no bytes", "");
        // The item in `run` keeps owning the bytes, so it must stay in place until the session
        // returns.
        inputs.push_back(bytes.get());
    }
    return interleaved ? session->inferInterleaved(inputs.at(0)) : session->infer(inputs);
}

}  // namespace qel::modules::legacy_details
