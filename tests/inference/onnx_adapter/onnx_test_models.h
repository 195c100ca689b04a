#pragma once
// Small ONNX models and ONNX adapter records for the adapter tests.
#include "cnn/labels.h"
#include "utils/rassert/error.h"

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace onnx_test {

// dims: -1 marks a dynamic dimension.
inline void setTensorType(onnx::ValueInfoProto& value, int element, const std::vector<std::int64_t>& dims) {
    auto* tensor = value.mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(element);
    auto* shape = tensor->mutable_shape();
    for (const std::int64_t d : dims) {
        auto* dim = shape->add_dim();
        if (d < 0)
            dim->set_dim_param("n");
        else
            dim->set_dim_value(d);
    }
}

// One node `op` from input "x" to output "y" (Cast nodes convert to float).
inline std::string singleNodeModel(const std::string& op, const std::vector<std::int64_t>& in_dims,
                                   const std::vector<std::int64_t>& out_dims,
                                   int in_element = onnx::TensorProto::FLOAT) {
    onnx::ModelProto model;
    model.set_ir_version(7);
    model.add_opset_import()->set_version(13);
    auto* graph = model.mutable_graph();
    graph->set_name("test");
    auto* node = graph->add_node();
    node->set_op_type(op);
    node->add_input("x");
    node->add_output("y");
    if (op == "Cast") {
        auto* to = node->add_attribute();
        to->set_name("to");
        to->set_type(onnx::AttributeProto::INT);
        to->set_i(onnx::TensorProto::FLOAT);
    }
    auto* input = graph->add_input();
    input->set_name("x");
    setTensorType(*input, in_element, in_dims);
    auto* output = graph->add_output();
    output->set_name("y");
    setTensorType(*output, onnx::TensorProto::FLOAT, out_dims);
    return model.SerializeAsString();
}

// The engine error text raised by `action`; empty when it raises none.
inline std::string errorOf(const std::function<void()>& action) {
    std::string text;
    try {
        action();
    } catch (const qel::utils::rassert::Error& e) {
        text = e.what();
    }
    return text;
}

inline void putInt(std::ostream& out, std::int32_t value) { out.write(reinterpret_cast<const char*>(&value), 4); }

// The adapter's record (what follows its type tag): two size records, the length, the bytes.
inline std::string adapterRecord(const std::vector<std::int32_t>& in, const std::vector<std::int32_t>& out,
                                 const std::string& model, std::int32_t length) {
    std::ostringstream record;
    for (const auto* sizes : {&in, &out}) {
        putInt(record, static_cast<std::int32_t>(qel::cnn::labels::torch_long_storage));
        putInt(record, static_cast<std::int32_t>(sizes->size()));
        for (const std::int32_t v : *sizes) putInt(record, v);
    }
    putInt(record, length);
    record << model;
    return record.str();
}

inline std::string adapterRecord(const std::vector<std::int32_t>& in, const std::vector<std::int32_t>& out,
                                 const std::string& model) {
    return adapterRecord(in, out, model, static_cast<std::int32_t>(model.size()));
}

}  // namespace onnx_test
