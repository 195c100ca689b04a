/*
 * Builds an interpreter from a checked ONNX model and runs it on the caller's float tensors.
 * build() translates the graph into tensors and steps, prepares the interpreter and hands back
 * null with a reason when the graph does not suit it. run() then binds the inputs, invokes the
 * interpreter and copies the results out of its memory into values the caller owns. Both work on
 * one State, which a run changes (thread count, bound inputs, aligned copies), so two runs of a
 * plan must not overlap.
 */
#include "onnx_runtime/kernel_plan.h"

#include "cnn/tflite/interpreter/error_reporter.h"
#include "cnn/tflite/interpreter/interpreter_builder.h"
#include "onnx_runtime/plan_builder.h"
#include "onnx_runtime/status.h"
#include "onnx_runtime/tensor.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace ort_runtime {

// The interpreter is given the reporter's address, so the reporter is declared first and therefore
// destroyed last. State stays on the heap, so the address also holds when the plan takes it over.
struct KernelPlan::State {
    // Keeps the last message of a failed run for the status.
    class KeptReporter : public qel::tflite::ErrorReporter {
    public:
        using ErrorReporter::Report;
        int Report(const char* format, std::va_list args) override {
            // A longer message is cut to 1023 characters, while the returned count is still that
            // of the full text.
            char text[1024];
            const int written = std::vsnprintf(text, sizeof text, format, args);
            std::lock_guard<std::mutex> lock(lock_);
            // A later message replaces an earlier one, so only the last is there for take().
            message_ = text;
            return written;
        }
        std::string take() {
            std::lock_guard<std::mutex> lock(lock_);
            return std::move(message_);
        }

    private:
        std::mutex lock_;
        std::string message_;
    };

    KeptReporter reporter;
    std::unique_ptr<qel::tflite::Interpreter> interpreter;
    std::vector<std::vector<float>> copies;  // inputs given at addresses not aligned for floats
    int threads = 1;                         // the plan's, which a run may lower for itself

    // Appends the kept message when there is one: "the run failed: <message>", or just "the run
    // failed".
    [[noreturn]] void failed(const char* what) {
        const std::string message = reporter.take();
        throw Failure(ORT_RUNTIME_ERROR, std::string(what) + (message.empty() ? "" : ": " + message));
    }
};

KernelPlan::KernelPlan(std::unique_ptr<State> state) : state_(std::move(state)) {}
KernelPlan::~KernelPlan() = default;

int KernelPlan::threads() const { return state_->threads; }

std::unique_ptr<KernelPlan> KernelPlan::build(const onnx::ModelProto& model, int threads, std::string* why_not) {
    auto state = std::make_unique<State>();
    // Only these two exception types mean that the graph is not for this plan; any other passes to
    // the caller.
    try {
        plan::Builder builder(model);
        builder.translate();
        // The builder's lists are moved out, so it must not be used after this call.
        state->interpreter = qel::tflite::InterpreterBuilder::fromSteps(
            &state->reporter, std::move(builder.tensors()), std::move(builder.steps()), std::move(builder.inputs()),
            std::move(builder.outputs()), threads);
    } catch (const plan::NotPlanned& e) {
        *why_not = e.what();
        return nullptr;
    } catch (const qel::tflite::ModelError& e) {
        *why_not = e.what();
        return nullptr;
    }
    // run() binds the caller's inputs for each run, and the arena comes from the process's pool
    // for the run only: the plans of a process that run one after another share one arena.
    state->interpreter->SetInputsBound(true);
    state->interpreter->SetArenaHeld(false);
    // The count the interpreter reports, not the one asked for, is the ceiling for later runs.
    state->threads = state->interpreter->num_threads();
    // One slot per input, so that run() can index the copies by input position.
    state->copies.resize(state->interpreter->inputs().size());
    if (state->interpreter->AllocateTensors() != qel::tflite::kOk) {
        *why_not = "the plan cannot be prepared: " + state->reporter.take();
        return nullptr;
    }
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<KernelPlan>(new KernelPlan(std::move(state)));
}

void KernelPlan::run(const std::vector<const OrtValue*>& inputs, const std::vector<std::size_t>& output_indices,
                     OrtValue** outputs, int threads) {
    qel::tflite::Interpreter& interpreter = *state_->interpreter;
    // With a plan of 4 threads, a request for 8 runs on 4, one for 2 on 2, and 0 on 4.
    const int run_threads = threads > 0 ? std::min(threads, state_->threads) : state_->threads;
    // The interpreter keeps the count of the previous run, so a full run after a lowered one has
    // to raise it again.
    if (interpreter.num_threads() != run_threads) interpreter.SetNumThreads(run_threads);
    if (inputs.size() != interpreter.inputs().size()) throw Failure(ORT_INVALID_ARGUMENT, "wrong number of inputs");
    // Held until the function returns, because the outputs are still read from the interpreter's
    // tensors after Invoke().
    const qel::tflite::Interpreter::ArenaLease lease(interpreter);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const qel::tflite::Tensor& t = *interpreter.tensor(interpreter.inputs()[i]);
        // Only the element count is compared: 2x3 values would pass for a 3x2 input, so the caller
        // has to check the shape itself.
        if (inputs[i]->info.type != ORT_ELEMENT_FLOAT || elementCount(inputs[i]->info.dims, sizeof(float)) != t.elementCount())
            throw Failure(ORT_INVALID_ARGUMENT, "input '" + t.name + "' does not fit the model");
        const void* values = inputs[i]->data;
        if (reinterpret_cast<std::uintptr_t>(values) % alignof(float) != 0) {
            // The copy lives in State because the bound address must stay valid until Invoke() has
            // read it; later runs reuse its storage.
            std::vector<float>& copy = state_->copies[i];
            copy.resize(t.elementCount());
            std::memcpy(copy.data(), values, t.bytes);
            values = copy.data();
        }
        if (interpreter.BindInput(i, values) != qel::tflite::kOk) state_->failed("the input cannot be bound");
    }
    if (interpreter.Invoke() != qel::tflite::kOk) state_->failed("the run failed");
    // Owns the values until all of them exist: a bad index or a failed allocation frees those
    // already made and leaves `outputs` untouched.
    std::vector<std::unique_ptr<OrtValue>> made;
    for (const std::size_t index : output_indices) {
        if (index >= interpreter.outputs().size()) throw Failure(ORT_INVALID_ARGUMENT, "no such output");
        const qel::tflite::Tensor& t = *interpreter.tensor(interpreter.outputs()[index]);
        auto value = std::make_unique<OrtValue>();
        value->info.type = ORT_ELEMENT_FLOAT;
        value->info.dims.assign(t.dims.begin(), t.dims.end());
        value->owned.resize(t.elementCount() * sizeof(float));
        value->data = value->owned.data();
        // An output without elements has no bytes to copy, and its pointers may be null.
        if (!value->owned.empty()) std::memcpy(value->data, t.data, value->owned.size());
        made.push_back(std::move(value));
    }
    // Nothing can throw from here on, so the caller receives either every output or none.
    for (std::size_t i = 0; i < made.size(); ++i) outputs[i] = made[i].release();
}

}  // namespace ort_runtime
