#pragma once
// Interpreters of adapter models, one per model and workspace, kept in the workspace's
// interpreters cache.
//
// Thread-safety: a cache belongs to its workspace (one thread at a time) and has no lock; so
// does each ModelInterpreter, which reports to its own reporter: interpreters of one model run
// side by side.
#include "config/runtime_settings.h"
#include "cnn/tflite/interpreter/interpreter.h"
#include "cnn/tflite/model_buffer.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qel::cnn {

class Workspace;

// The type of Workspace::interpreters_cache, so that the workspace does not depend on the
// interpreter.
class ITFLiteInterpretersCache {
public:
    virtual ~ITFLiteInterpretersCache();
};

namespace tflite_adapter_details {

using tflite_common_details::ModelBuffer;

// An allocated interpreter of one model, with the output shapes it had when built and the
// reporter of its messages.
class ModelInterpreter {
public:
    // Fails with 0xadf31f2c on a null model, 0x3b4105aa when the interpreter cannot be built,
    // 0x9797ced3 when its tensors cannot be allocated.
    ModelInterpreter(std::shared_ptr<ModelBuffer> model, const RuntimeSettings& settings);

    // Appends the output tensors (which must be float32) to an empty list.
    void getOutputTensors(std::vector<qel::tflite::Tensor*>& output_tensors) const;
    // Replaces `shapes` by the outputs' current dimensions.
    void getOutputShapes(std::vector<std::vector<int>>& shapes) const;

    qel::tflite::Interpreter& interpreter() const { return *_interpreter; }
    ModelBuffer& model() const { return *_model; }
    // The messages not yet taken: the model's (from its reading), then this interpreter's.
    std::string takeMessages();

private:
    std::vector<std::vector<int>> _output_shapes;
    std::shared_ptr<ModelBuffer> _model;
    tflite_common_details::QuietErrorReporter _reporter;
    std::unique_ptr<qel::tflite::Interpreter> _interpreter;
};

// The interpreters of one workspace, keyed by model identity, in the order they were made.
class TFLiteInterpretersCache : public ITFLiteInterpretersCache {
public:
    std::vector<std::pair<std::shared_ptr<ModelBuffer>, std::shared_ptr<ModelInterpreter>>> entries;
};

// The workspace's interpreter of `model`, made and cached on first use; without a workspace a
// new, uncached interpreter for every call.
std::shared_ptr<ModelInterpreter> getModelInterpreter(const std::shared_ptr<ModelBuffer>& model,
                                                      const RuntimeSettings& settings, Workspace* workspace);

}  // namespace tflite_adapter_details
}  // namespace qel::cnn
