/*
 * Builds a tiny model in memory and passes it once through the runtime's own reader and OpenCV's
 * importer, for the side effect of first use; both results are dropped.
 */
#include "onnx_runtime/lazy_statics.h"

#include <onnx/onnx_pb.h>
#include <opencv2/dnn.hpp>

#include <mutex>
#include <string>

#include "onnx_runtime/model_description.h"

namespace ort_runtime {
namespace {

// Y = Relu(X) over a float vector.
std::string oneOperatorModel() {
    onnx::ModelProto model;
    model.set_ir_version(7);
    model.add_opset_import()->set_version(13);
    auto* graph = model.mutable_graph();
    graph->set_name("lazy_statics");
    // Both values are added before the loop starts, so input(0) exists when its address is
    // compared.
    for (auto* value : {graph->add_input(), graph->add_output()}) {
        value->set_name(value == &graph->input(0) ? "X" : "Y");
        auto* tensor = value->mutable_type()->mutable_tensor_type();
        tensor->set_elem_type(onnx::TensorProto::FLOAT);
        // A fixed, non-zero dimension is needed: readModel() refuses scalar and empty inputs.
        tensor->mutable_shape()->add_dim()->set_dim_value(2);
    }
    auto* relu = graph->add_node();
    relu->set_op_type("Relu");
    relu->add_input("X");
    relu->add_output("Y");
    return model.SerializeAsString();
}

}  // namespace

void buildLazyStatics() noexcept {
    static std::once_flag built;
    // Exceptions are caught inside the callable, so a failed attempt also counts as done and is
    // not repeated.
    std::call_once(built, [] {
        try {
            const std::string model = oneOperatorModel();
            readModel(model.data(), model.size());
            cv::dnn::readNetFromONNX(model.data(), model.size());
        } catch (...) {
            // What was built stays built; a model read later reports its own failure.
        }
    });
}

}  // namespace ort_runtime
