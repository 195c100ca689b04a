/*
 * Builds an interpreter for one model and shares it through the workspace. getModelInterpreter
 * looks the model up in the workspace's cache and constructs a ModelInterpreter when there is no
 * entry. That constructor builds the interpreter, allocates its tensors and then records the
 * output shapes, failing with the collected library messages if either of the first two steps
 * does. Output tensors are reached through the interpreter's own index list.
 */
#include "cnn/tflite/interpreters_cache.h"

#include "cnn/tflite/interpreter/interpreter_builder.h"
#include "cnn/checks.h"
#include "cnn/workspace.h"
#include "utils/rassert/error.h"

namespace qel::cnn {

ITFLiteInterpretersCache::~ITFLiteInterpretersCache() = default;

namespace tflite_adapter_details {

using tflite_common_details::failWithLibraryText;

ModelInterpreter::ModelInterpreter(std::shared_ptr<ModelBuffer> model, const RuntimeSettings& settings)
    : _model(std::move(model)) {
    QEL_ASSERT_BARE(_model, 0xadf31f2c);
    // The resolver is a local, so it lasts until the constructor ends, after both the build and
    // the allocation.
    const qel::tflite::BuiltinOpResolver resolver;
    qel::tflite::InterpreterBuilder builder(_model->model(), resolver, &_reporter);
    if (builder(&_interpreter, settings.num_threads) != qel::tflite::kOk || !_interpreter)
        failWithLibraryText(takeMessages(), 0x3b4105aa);
    if (_interpreter->AllocateTensors() != qel::tflite::kOk) failWithLibraryText(takeMessages(), 0x9797ced3);
    // Must follow AllocateTensors, so that the recorded dimensions are those of allocated tensors.
    getOutputShapes(_output_shapes);
}

// Drains both reporters, so a second call returns only what was reported since. With "a" from the
// model and "b" from this interpreter the result is "a : b"; if one is empty, the other comes back
// without a separator.
std::string ModelInterpreter::takeMessages() {
    std::string messages = _model->reporter().takeMessages();
    const std::string own = _reporter.takeMessages();
    if (!messages.empty() && !own.empty()) messages += " : ";
    return messages + own;
}

void ModelInterpreter::getOutputTensors(std::vector<qel::tflite::Tensor*>& output_tensors) const {
    QEL_ASSERT(!output_tensors.size(), 0x76a65581);
    QEL_CNN_ASSERT_AS(_interpreter->outputs().size(), "output_tensors.size()", 0x6cc003ed);
    for (const int index : _interpreter->outputs()) {
        qel::tflite::Tensor* tensor = _interpreter->tensor(index);
        QEL_ASSERT_BARE(tensor, 0xd2964b7f);
        QEL_ASSERT_BARE(tensor->type == qel::tflite::TensorType::kFloat32, 0x0687428b);
        output_tensors.push_back(tensor);
    }
}

void ModelInterpreter::getOutputShapes(std::vector<std::vector<int>>& shapes) const {
    shapes.clear();
    std::vector<qel::tflite::Tensor*> tensors;
    getOutputTensors(tensors);
    for (const qel::tflite::Tensor* tensor : tensors) shapes.push_back(tensor->dims);
}

std::shared_ptr<ModelInterpreter> getModelInterpreter(const std::shared_ptr<ModelBuffer>& model,
                                                      const RuntimeSettings& settings, Workspace* workspace) {
    if (!workspace) return std::make_shared<ModelInterpreter>(model, settings);
    if (!workspace->interpreters_cache) workspace->interpreters_cache = std::make_shared<TFLiteInterpretersCache>();
    auto* cache = dynamic_cast<TFLiteInterpretersCache*>(workspace->interpreters_cache.get());
    QEL_ASSERT_BARE(cache, 0x8dc5a149);
    // Compares pointers, not contents: two ModelBuffers with equal bytes get separate
    // interpreters. On a hit `settings` is not consulted.
    for (const auto& entry : cache->entries)
        if (entry.first == model) return entry.second;
    auto interpreter = std::make_shared<ModelInterpreter>(model, settings);
    // The entry shares ownership of the model, so its address cannot pass to another model while
    // the entry exists.
    cache->entries.emplace_back(model, interpreter);
    return interpreter;
}

}  // namespace tflite_adapter_details
}  // namespace qel::cnn
