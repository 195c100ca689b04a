#pragma once
// Runs the first subgraph of a model: tensors by index, input and output lists, input
// resizing, allocation and invoke. Built by InterpreterBuilder. Failures are reported
// through the model's error reporter and returned as kError. Not safe for concurrent use;
// separate interpreters of one model may run at the same time.
#include "cnn/tflite/interpreter/tensor.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qel::tflite {

class ErrorReporter;
class WorkerPool;
namespace arena_pool { class Member; }
namespace kernels { class Kernel; class NodeTensors; }

class Interpreter {
public:
    ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    const std::vector<int>& inputs() const { return inputs_; }
    const std::vector<int>& outputs() const { return outputs_; }
    std::size_t tensors_size() const { return tensors_.size(); }
    // Null outside the tensor table.
    Tensor* tensor(int index);
    const Tensor* tensor(int index) const;
    // Index of the tensor of that name (the last one when several share it); -1 when none has it.
    int tensorIndex(const std::string& name) const;

    // Gives a model input a new shape; AllocateTensors must follow before the next Invoke.
    Status ResizeInputTensor(int tensor_index, const std::vector<int>& dims);
    // Computes every shape from the inputs' shapes and gives each tensor its storage.
    Status AllocateTensors();
    Status Invoke();

    // Whether the model inputs keep their values from one Invoke to the next (the default).
    // When they do not, an input's place is reused once the last operator reading it has run,
    // and the caller writes every input before each Invoke. AllocateTensors must follow.
    void SetInputsPersistent(bool persistent) { inputs_persistent_ = persistent; }

    // Whether the model inputs are bound to the caller's memory: they get no place in the arena,
    // and the caller points each at its values with BindInput before each Invoke (the kernels
    // only read them). AllocateTensors must follow.
    void SetInputsBound(bool bound) { inputs_bound_ = bound; }
    // Points model input `position` (in inputs()) at `values`, which hold the input's bytes,
    // are aligned for its element type and stay unchanged until the Invoke returns.
    Status BindInput(std::size_t position, const void* values);

    // Whether the interpreter holds its arena from one Invoke to the next (the default). When
    // it does not, each Invoke runs inside an ArenaLease, which takes a block of the process's
    // arena pool (arena_pool.h) and gives it back when it ends: the computed tensors, outputs
    // included, have their place only while the lease lives. AllocateTensors must follow.
    void SetArenaHeld(bool held);

    // The arena of one or more Invokes of an interpreter whose arena is not held; nothing for one
    // that holds its own.
    class ArenaLease {
    public:
        explicit ArenaLease(Interpreter& interpreter);
        ~ArenaLease();
        ArenaLease(const ArenaLease&) = delete;
        ArenaLease& operator=(const ArenaLease&) = delete;

    private:
        Interpreter& interpreter_;
        AlignedBytes block_;
    };

    // Threads that one Invoke may use (the calling thread and count - 1 of the interpreter's
    // own); 1 or less runs everything on the calling thread. Lowering the count keeps the
    // threads, so that a caller can lower it for some runs and raise it back cheaply.
    void SetNumThreads(int count);
    int num_threads() const;

    // One operator of the graph: its kernel and the indices of the tensors it reads and writes
    // (-1 for an absent optional input). builtin_code is the .tflite code, or -1.
    struct Step {
        std::string name;
        int builtin_code = -1;
        std::vector<int> inputs;
        std::vector<int> outputs;
        std::unique_ptr<kernels::Kernel> kernel;
    };

    // Where an invoke's time goes, for a benchmark's breakdown (off by default): after each step
    // of an invoke, the observer gets the step and its wall time, the time the interpreter's
    // threads spent in its tasks and the thread time its runs took (each run's wall time once
    // for every thread it was shared out to; both zero on one thread).
    struct StepTime {
        double wall_ms = 0, task_ms = 0, thread_ms = 0;
    };
    using StepObserver = std::function<void(const Step& step, const StepTime& time)>;
    // Null turns the timing off.
    void SetStepObserverForTesting(StepObserver observer);

private:
    friend class InterpreterBuilder;

    explicit Interpreter(ErrorReporter* reporter);
    template <class Work> Status guarded(Work work);
    // Runs prepare or invoke of every step in order; failures name the step.
    void runSteps(void (kernels::Kernel::*phase)(const kernels::NodeTensors&));
    void allocate();
    // Runs of window operators with large values between them become row band chains
    // (interpreter_fusion.cpp); done once, on prepared steps.
    void chainRowBands();
    // Gives the computed tensors their place in an arena at `base` (null: no place).
    void place(char* base);

    ErrorReporter* reporter_;
    std::vector<Tensor> tensors_;
    std::vector<Step> steps_;
    std::vector<int> inputs_;
    std::vector<int> outputs_;
    bool allocated_ = false;
    bool inputs_persistent_ = true;
    bool inputs_bound_ = false;
    std::unique_ptr<WorkerPool> pool_;
    StepObserver step_observer_;
    AlignedBytes arena_;  // the computed tensors' values, placed by planArena (when held)
    std::unique_ptr<arena_pool::Member> shared_arena_;  // set when the arena is not held
    std::size_t arena_size_ = 0;
    std::vector<std::size_t> offsets_;  // each tensor's place in the arena; kNoPlace for none
    bool leased_ = false;
    bool row_bands_chained_ = false;
    std::vector<int> chained_inputs_;  // model inputs a row band chain reads first: their uniform columns are found
};

}  // namespace qel::tflite
