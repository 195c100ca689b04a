#pragma once
// A network module whose work is a TensorFlow Lite model run by the engine's own .tflite
// interpreter. The record holds the module's sizes, the model bytes and their four check
// values. The input tensor is the model's one float input [1, rows, cols, channels]; the
// model's float outputs fill the output tensor in one of five layouts (one output as it is,
// [1, N, 6] rows, [1, C] values, two [1, 1, 1, n] outputs one after the other, or a header of
// n output sizes followed by every output).
//
// Thread-safety: forward may run on several threads at once, each with its own workspace and
// so its own interpreter (own arena, own reporter); the adapter's model is read only.
// resize_input changes the module and must not overlap any other call.
#include "cnn/module.h"
#include "config/runtime_settings.h"
#include "cnn/tflite/interpreters_cache.h"

#include <memory>
#include <vector>

namespace qel::cnn {

class AdapterTFLite : public Module {
public:
    // Reads the record that follows the type tag.
    AdapterTFLite(utils::binaryio::bifstream& stream, RuntimeSettings settings);
    ~AdapterTFLite() override;

    // The model's own run: `input` holds the values of its one input at the module's input size
    // ([1, rows, cols, channels]); each output's values are written to `output` one output after
    // another, `capacity` values at most. `output_shapes` receives the outputs' dimensions.
    void forwardOutputs(const float* input, float* output, std::size_t capacity,
                        std::vector<std::vector<int>>& output_shapes, Workspace* workspace) const;
    // The input tensor of the workspace's interpreter: values written there are run in place.
    float* input_room(Workspace* workspace) const override;

protected:
    void forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const override;
    void resize_input_impl(const Size& new_input_size, std::vector<std::vector<int>>& output_shapes,
                           Workspace* workspace) override;

private:
    // The workspace's interpreter, its one input of the module's input size.
    std::shared_ptr<tflite_adapter_details::ModelInterpreter> prepared(Workspace* workspace) const;
    // The workspace's interpreter after a run on `input`, the values of the module's input size
    // (copied in unless they lie in its input tensor already).
    std::shared_ptr<tflite_adapter_details::ModelInterpreter> invoke(const float* input, Workspace* workspace) const;
    void writeOutputs(const tflite_adapter_details::ModelInterpreter& interpreter, Tensor& output) const;

    std::shared_ptr<tflite_common_details::ModelBuffer> _model;
    RuntimeSettings _settings;
    std::vector<std::vector<int>> _stored_output_shapes;
};

}  // namespace qel::cnn
