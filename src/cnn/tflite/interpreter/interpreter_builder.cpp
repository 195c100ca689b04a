/*
 * Turns a model into an Interpreter that is ready for AllocateTensors. The model is checked first,
 * then its tensors are read, its operators become steps with kernels, and the fusions run over the
 * finished step list. A DEQUANTIZE of a constant is computed here and leaves no step. Custom
 * operators are wrapped so that their callbacks run like built-in kernels. A ModelError while
 * building from a model is reported and drops the half-built interpreter; fromSteps enters at the
 * fusions with steps the caller made.
 */
#include "cnn/tflite/interpreter/interpreter_builder.h"

#include "cnn/tflite/interpreter/builtin_codes.h"
#include "cnn/tflite/interpreter/kernels/kernel.h"
#include "cnn/tflite/interpreter/kernels/quantization.h"
#include "cnn/tflite/interpreter/model_checks.h"

#include <cstring>

namespace qel::tflite {

namespace {

// A custom operator's callbacks run as a kernel.
class CustomKernel : public kernels::Kernel {
public:
    CustomKernel(const Registration* registration, Node node, std::vector<Tensor>& tensors, ErrorReporter* reporter)
        : registration_(registration), node_(std::move(node)), context_(tensors, reporter) {
        // The context refers to the interpreter's own tensor table, which stays where it is when
        // the finished interpreter is handed over by pointer. Without init the user data stays
        // null.
        if (registration_->init)
            node_.user_data = registration_->init(&context_, static_cast<const char*>(node_.custom_initial_data),
                                                  node_.custom_initial_data_size);
    }
    ~CustomKernel() override {
        // The interpreter declares its tensor table before its steps, so the steps are destroyed
        // first and free can still reach tensors through the context.
        if (registration_->free) registration_->free(&context_, node_.user_data);
    }
    void prepare(const kernels::NodeTensors&) override { run(registration_->prepare); }
    void invoke(const kernels::NodeTensors&) override { run(registration_->invoke); }

private:
    void run(Status (*callback)(Context*, Node*)) {
        // A missing callback counts as success. The empty message makes the interpreter report
        // nothing more, so a failing callback must give its own reason through the context.
        if (callback && callback(&context_, &node_) != kOk) throw ModelError("");
    }

    const Registration* registration_;
    Node node_;
    Context context_;
};

std::vector<int> indices(const flatbuffers::Vector<std::int32_t>* list) {
    return list ? std::vector<int>(list->begin(), list->end()) : std::vector<int>();
}

Tensor readTensor(const format::Model& model, const format::Tensor& source) {
    Tensor t;
    t.type = tensorType(source.type());
    t.dims = indices(source.shape());
    if (source.name()) t.name = source.name()->str();
    if (const auto* q = source.quantization()) {
        // Only a single scale or zero point is taken; with a list of several, as per-channel
        // weights have, params keeps its defaults.
        if (q->scale() && q->scale()->size() == 1) t.params.scale = q->scale()->Get(0);
        if (q->zero_point() && q->zero_point()->size() == 1) t.params.zero_point = static_cast<std::int32_t>(q->zero_point()->Get(0));
    }
    if (const auto* data = constantData(model, source)) {
        t.is_constant = true;
        // The copy gives the constant aligned storage of its own. data points into it, so moving
        // the tensor must leave the block at its address.
        t.storage = AlignedBytes(data->size());
        std::memcpy(t.storage.data(), data->data(), data->size());
        t.data = t.storage.data();
        t.bytes = data->size();
    }
    return t;
}

// Replaces a DEQUANTIZE of a constant by its float32 result.
void foldDequantize(const Tensor& input, Tensor& output) {
    if (output.type != TensorType::kFloat32) fail("DEQUANTIZE output '" + output.name + "' must be FLOAT32");
    // The size is that of the result: 10 float16 values take 20 bytes in the input and 40 here.
    const std::size_t bytes = input.elementCount() * sizeof(float);
    output.dims = input.dims;
    output.storage = AlignedBytes(bytes);
    kernels::dequantize(input, static_cast<float*>(output.storage.data()));
    output.data = output.storage.data();
    output.bytes = bytes;
    // Marked constant so that allocate gives it no place in the arena and leaves this data alone.
    output.is_constant = true;
}

}  // namespace

Status InterpreterBuilder::operator()(std::unique_ptr<Interpreter>* interpreter, int num_threads) {
    interpreter->reset();
    ErrorReporter* reporter = reporter_;
    try {
        const format::Model& model = *model_.GetModel();
        // Must come first: the lines below use the first subgraph and the registration found
        // without tests of their own.
        checkModel(model, resolver_);
        const format::SubGraph& graph = *model.subgraphs()->Get(0);
        std::unique_ptr<Interpreter> result(new Interpreter(reporter));
        if (graph.tensors())
            for (const format::Tensor* t : *graph.tensors()) result->tensors_.push_back(readTensor(model, *t));
        if (graph.operators())
            for (const format::Operator* op : *graph.operators()) {
                const OperatorInfo info = operatorInfo(model, op->opcode_index());
                std::vector<int> inputs = indices(op->inputs()), outputs = indices(op->outputs());
                auto& tensors = result->tensors_;
                if (info.builtin_code == kDequantize && inputs.size() == 1 && outputs.size() == 1 && inputs[0] >= 0 &&
                    tensors[static_cast<std::size_t>(inputs[0])].is_constant) {
                    foldDequantize(tensors[static_cast<std::size_t>(inputs[0])], tensors[static_cast<std::size_t>(outputs[0])]);
                    continue;
                }
                Interpreter::Step step;
                step.name = info.displayName();
                step.builtin_code = info.builtin_code;
                try {
                    if (info.builtin_code == kCustom) {
                        Node node;
                        // Copied, not moved, because the step takes the same lists below.
                        node.inputs = inputs;
                        node.outputs = outputs;
                        if (op->custom_options()) {
                            // Points into the model's buffer, which is one reason the model must
                            // outlive the interpreter.
                            node.custom_initial_data = op->custom_options()->data();
                            node.custom_initial_data_size = op->custom_options()->size();
                        }
                        step.kernel = std::make_unique<CustomKernel>(resolver_.FindCustom(info.custom_name, info.version),
                                                                     std::move(node), tensors, reporter);
                    } else {
                        step.kernel = kernels::findBuiltinKernel(info.builtin_code)(*op);
                    }
                } catch (const ModelError& e) {
                    // Adds the operator's name here, since runSteps can name only steps that are
                    // already in the list.
                    fail(step.name + ": " + e.what());
                }
                step.inputs = std::move(inputs);
                step.outputs = std::move(outputs);
                result->steps_.push_back(std::move(step));
            }
        result->inputs_ = indices(graph.inputs());
        result->outputs_ = indices(graph.outputs());
        // The fusions take the whole step list and the graph's input and output lists, so they run
        // after the loop.
        fuseScales(result->steps_, result->tensors_, result->outputs_);
        fuseResidualAdds(result->steps_, result->tensors_, result->inputs_, result->outputs_);
        fuseClamps(result->steps_, result->outputs_);
        fuseSlopes(result->steps_, result->tensors_, result->outputs_);
        result->SetNumThreads(num_threads);
        *interpreter = std::move(result);
        return kOk;
    } catch (const ModelError& e) {
        reporter->Report("%s", e.what());
        return kError;
    }
}

std::unique_ptr<Interpreter> InterpreterBuilder::fromSteps(ErrorReporter* reporter, std::vector<Tensor> tensors,
                                                          std::vector<Interpreter::Step> steps, std::vector<int> inputs,
                                                          std::vector<int> outputs, int num_threads) {
    // This path has no model check, constant copy or DEQUANTIZE folding, and its result still
    // needs AllocateTensors.
    std::unique_ptr<Interpreter> result(new Interpreter(reporter));
    result->tensors_ = std::move(tensors);
    result->steps_ = std::move(steps);
    result->inputs_ = std::move(inputs);
    result->outputs_ = std::move(outputs);
    fuseScales(result->steps_, result->tensors_, result->outputs_);
    fuseResidualAdds(result->steps_, result->tensors_, result->inputs_, result->outputs_);
    fuseClamps(result->steps_, result->outputs_);
    fuseSlopes(result->steps_, result->tensors_, result->outputs_);
    result->SetNumThreads(num_threads);
    return result;
}

}  // namespace qel::tflite
