#pragma once
// A network module whose work is an ONNX model run by the model runtime. The record holds
// the module's sizes and the model bytes. The engine tensor's values go to the model as they
// are, except that an input of exactly 37632 values is first reordered from interleaved to
// planar; the model's first output is copied back unchanged. A workspace's run thread count
// caps the threads of the runs made through it.
//
// Thread-safety: forward may be called from several threads; runs queue on the adapter's
// run lock, one at a time. There is no resize_input.
#include "cnn/module.h"
#include "inference/onnx_adapter/model_session.h"
#include "config/runtime_settings.h"

#include <memory>
#include <mutex>

namespace qel::cnn {

class AdapterONNX : public Module {
public:
    // Reads the record that follows the type tag.
    AdapterONNX(utils::binaryio::bifstream& stream, RuntimeSettings settings);
    ~AdapterONNX() override;

    // The model's session; its runs must hold run_lock().
    const onnx_adapter_details::ModelSession& session() const { return *_session; }
    std::mutex& run_lock() const { return *_run_lock; }

protected:
    void forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const override;

private:
    std::unique_ptr<onnx_adapter_details::ModelSession> _session;
    std::shared_ptr<std::mutex> _run_lock;
};

}  // namespace qel::cnn
