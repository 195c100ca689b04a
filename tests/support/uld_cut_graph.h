#pragma once
// The public prior-box detector graphs cut for comparison with the engine's ULD networks: the
// nodes after "scores" and the regression output dropped, those two made the outputs, and the
// input set to [1, 3, height, width]. Shared by the model-set tests and the detector benchmarks.
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vultex_test {

inline std::string cutUldGraph(const std::string& model_bytes, const std::string& regressions, int width, int height) {
    onnx::ModelProto model;
    if (!model.ParseFromString(model_bytes)) throw std::runtime_error("not an ONNX model");
    onnx::GraphProto& graph = *model.mutable_graph();
    int last = -1;
    for (int n = 0; n < graph.node_size(); ++n)
        for (const std::string& output : graph.node(n).output())
            if (output == "scores" || output == regressions) last = std::max(last, n);
    if (last < 0) throw std::runtime_error("the graph has no scores or regressions output");
    graph.mutable_node()->DeleteSubrange(last + 1, graph.node_size() - last - 1);
    graph.clear_output();
    for (const std::string& name : {std::string("scores"), regressions}) {
        onnx::ValueInfoProto& output = *graph.add_output();
        output.set_name(name);
        auto* tensor = output.mutable_type()->mutable_tensor_type();
        tensor->set_elem_type(onnx::TensorProto::FLOAT);
        for (const char* dim : {"batch", "priors", "values"}) tensor->mutable_shape()->add_dim()->set_dim_param(dim);
    }
    auto* dims = graph.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim();
    dims->Mutable(2)->set_dim_value(height);
    dims->Mutable(3)->set_dim_value(width);
    return model.SerializeAsString();
}

}  // namespace vultex_test
