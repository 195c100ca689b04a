/*
 * Holds a graph's tensors and runs its steps in order. AllocateTensors lets each kernel prepare,
 * then lays the computed tensors out in one arena by the span of steps that use them; Invoke runs
 * the kernels over those places. A new input shape or a switch of arena ownership clears
 * allocated_, and Invoke refuses to run until AllocateTensors succeeds again. With a shared arena
 * the computed tensors have addresses only inside an ArenaLease, while bound inputs point at the
 * caller's memory. Work inside guarded reports a ModelError and returns kError.
 */
#include "cnn/tflite/interpreter/interpreter.h"

#include "cnn/tflite/interpreter/arena_plan.h"
#include "cnn/tflite/interpreter/arena_pool.h"
#include "cnn/tflite/interpreter/error_reporter.h"
#include "cnn/tflite/interpreter/kernels/kernel.h"
#include "cnn/tflite/interpreter/kernels/row_band_chain.h"
#include "cnn/tflite/interpreter/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace qel::tflite {

namespace {
constexpr std::size_t kNoPlace = std::numeric_limits<std::size_t>::max();
// The address of a bound input without elements.
alignas(64) const char kNoValues[64] = {};
}  // namespace

Interpreter::Interpreter(ErrorReporter* reporter) : reporter_(reporter) {}

Interpreter::~Interpreter() = default;

// More workers than the machine's cores only add switching: the count is capped there. A pool
// with threads enough is kept: its runs use fewer of them.
void Interpreter::SetNumThreads(int count) {
    // hardware_concurrency may return 0 when the number is unknown; that is taken as one core. On
    // 4 cores a request for 8 becomes 4, and a later request for 2 keeps that pool.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    count = std::min(count, cores);
    if (pool_ && count <= pool_->capacity())
        pool_->setThreads(count);
    else if (count > 1) {
        pool_ = std::make_unique<WorkerPool>(count, WorkerPool::SharedCore::kStepOut);
        pool_->setTimed(static_cast<bool>(step_observer_));
    }
}

int Interpreter::num_threads() const { return pool_ ? pool_->threads() : 1; }

Tensor* Interpreter::tensor(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= tensors_.size()) return nullptr;
    return &tensors_[static_cast<std::size_t>(index)];
}

const Tensor* Interpreter::tensor(int index) const { return const_cast<Interpreter*>(this)->tensor(index); }

int Interpreter::tensorIndex(const std::string& name) const {
    // Counts down so that the last match wins; an empty table ends the loop at once.
    for (std::size_t i = tensors_.size(); i-- > 0;)
        if (tensors_[i].name == name) return static_cast<int>(i);
    return -1;
}

template <class Work>
Status Interpreter::guarded(Work work) {
    try {
        work();
        return kOk;
    } catch (const ModelError& e) {
        // An empty message means that the reason was left to a custom operator's callback to
        // report; the status is still kError.
        if (*e.what()) reporter_->Report("%s", e.what());
        return kError;
    }
}

Status Interpreter::ResizeInputTensor(int tensor_index, const std::vector<int>& dims) {
    return guarded([&] {
        if (std::find(inputs_.begin(), inputs_.end(), tensor_index) == inputs_.end())
            fail("tensor " + std::to_string(tensor_index) + " is not a model input and cannot be resized");
        Tensor& t = tensors_[static_cast<std::size_t>(tensor_index)];
        // Called for its check alone, before dims changes, so that a refused shape leaves the
        // tensor as it was.
        checkedElementCount(dims, elementSize(t.type));
        if (t.dims == dims) return;
        t.dims = dims;
        allocated_ = false;
    });
}

Status Interpreter::AllocateTensors() {
    // Cleared first, so that Invoke stays refused even when an exception other than ModelError
    // leaves this method.
    allocated_ = false;
    const Status status = guarded([&] {
        // The order matters: prepare settles the shapes, chaining needs prepared steps, and
        // allocate reads the final steps and shapes.
        runSteps(&kernels::Kernel::prepare);
        if (!row_bands_chained_) chainRowBands();
        row_bands_chained_ = true;
        allocate();
    });
    allocated_ = status == kOk;
    return status;
}

void Interpreter::allocate() {
    // Adds the tensors up as if none shared memory, unused ones included, so it bounds the arena's
    // contents from above.
    std::size_t total = 0;
    for (const Tensor& t : tensors_)
        if (!t.is_constant) total += checkedElementCount(t.dims, elementSize(t.type)) * elementSize(t.type);
    if (total > kMaxComputedBytes)
        fail("the model's tensors need " + std::to_string(total) + " bytes, more than " + std::to_string(kMaxComputedBytes));
    // Model inputs keep their values from one invoke to the next unless set otherwise, outputs
    // stay readable after it; tensors no step uses get no place.
    const int end = static_cast<int>(steps_.size());
    // Each starts as an empty span, first = end and last = -1. With 3 steps, a tensor written by
    // step 0 and read by step 2 gets the span 0 to 2, while one that nothing uses stays at 3 to
    // -1.
    std::vector<TensorLifetime> lifetimes(tensors_.size(), TensorLifetime{0, end, -1});
    auto use = [&](int index, int step) {
        if (index < 0 || tensors_[static_cast<std::size_t>(index)].is_constant) return;
        TensorLifetime& life = lifetimes[static_cast<std::size_t>(index)];
        life.first = std::min(life.first, step);
        life.last = std::max(life.last, step);
    };
    // Step -1 stands for the time before the first step, when inputs are written, and end for the
    // time after the last, when outputs are read. A persistent input spans both, so that no step's
    // result takes its place.
    for (int index : inputs_) use(index, -1), use(index, inputs_persistent_ && !inputs_bound_ ? end : -1);
    for (int index : outputs_) use(index, end);
    for (int step = 0; step < end; ++step) {
        for (int index : steps_[static_cast<std::size_t>(step)].inputs) use(index, step);
        for (int index : steps_[static_cast<std::size_t>(step)].outputs) use(index, step);
    }
    for (std::size_t i = 0; i < tensors_.size(); ++i)
        if (lifetimes[i].last >= lifetimes[i].first)
            lifetimes[i].bytes = tensors_[i].elementCount() * elementSize(tensors_[i].type);
    std::vector<bool> bound(tensors_.size(), false);
    if (inputs_bound_)
        for (int index : inputs_) {
            bound[static_cast<std::size_t>(index)] = true;
            lifetimes[static_cast<std::size_t>(index)] = TensorLifetime{0, end, -1};  // the caller's memory
        }
    const ArenaPlan plan = planArena(lifetimes);
    // Never empty, so that a used tensor without elements still has an address.
    arena_size_ = std::max<std::size_t>(plan.size, 64);
    offsets_.assign(tensors_.size(), kNoPlace);
    for (std::size_t i = 0; i < tensors_.size(); ++i) {
        Tensor& t = tensors_[i];
        if (t.is_constant) continue;
        t.storage = AlignedBytes();
        if (bound[i]) {
            // BindInput needs the size to refuse null values; the null address makes Invoke refuse
            // until the input is bound again.
            t.bytes = t.elementCount() * elementSize(t.type);
            t.data = nullptr;
            continue;
        }
        t.bytes = lifetimes[i].bytes;
        if (lifetimes[i].last >= lifetimes[i].first) offsets_[i] = plan.offsets[i];
    }
    if (shared_arena_) {
        arena_ = AlignedBytes();
        place(nullptr);
        return;
    }
    // The block only grows: a smaller plan reuses the larger one.
    if (arena_.size() < arena_size_) arena_ = AlignedBytes(arena_size_);
    place(static_cast<char*>(arena_.data()));
}

void Interpreter::place(char* base) {
    // Constants and bound inputs have kNoPlace and so keep the address they have.
    for (std::size_t i = 0; i < tensors_.size(); ++i)
        if (offsets_[i] != kNoPlace) tensors_[i].data = base ? base + offsets_[i] : nullptr;
}

void Interpreter::SetArenaHeld(bool held) {
    if (held == !shared_arena_) return;
    shared_arena_ = held ? nullptr : std::make_unique<arena_pool::Member>();
    allocated_ = false;
}

Status Interpreter::BindInput(std::size_t position, const void* values) {
    return guarded([&] {
        if (!inputs_bound_ || !allocated_) fail("BindInput needs bound inputs and allocated tensors");
        if (position >= inputs_.size()) fail("there is no input " + std::to_string(position));
        Tensor& t = tensors_[static_cast<std::size_t>(inputs_[position])];
        if (!values && t.bytes) fail("input '" + t.name + "' bound to no values");
        // An input of zero bytes may be null; it gets the address of kNoValues because Invoke
        // takes a null address as unbound.
        t.data = const_cast<void*>(values ? values : static_cast<const void*>(kNoValues));
    });
}

Interpreter::ArenaLease::ArenaLease(Interpreter& interpreter) : interpreter_(interpreter) {
    // A second lease while one lives takes nothing: its block_ stays empty, and its end leaves the
    // first lease's places alone.
    if (!interpreter_.shared_arena_ || interpreter_.leased_) return;
    block_ = arena_pool::take(interpreter_.arena_size_);
    interpreter_.place(static_cast<char*>(block_.data()));
    interpreter_.leased_ = true;
}

Interpreter::ArenaLease::~ArenaLease() {
    if (!block_.data()) return;
    // The addresses are cleared before the block goes back, so that no tensor points into memory
    // the pool owns again.
    interpreter_.place(nullptr);
    interpreter_.leased_ = false;
    arena_pool::give(std::move(block_));
}

Status Interpreter::Invoke() {
    if (!allocated_) {
        reporter_->Report("Invoke called before the tensors were allocated");
        return kError;
    }
    if (shared_arena_ && !leased_) {
        reporter_->Report("Invoke called outside an arena lease");
        return kError;
    }
    if (inputs_bound_)
        for (int index : inputs_)
            if (!tensors_[static_cast<std::size_t>(index)].data) {
                reporter_->Report("input '%s' is not bound", tensors_[static_cast<std::size_t>(index)].name.c_str());
                return kError;
            }
    // Repeated on each Invoke because the input values may have changed.
    for (int index : chained_inputs_) kernels::findUniformColumns(tensors_[static_cast<std::size_t>(index)]);
    const Status status = guarded([&] { runSteps(&kernels::Kernel::invoke); });
    if (pool_) pool_->rest();
    return status;
}

void Interpreter::SetStepObserverForTesting(StepObserver observer) {
    step_observer_ = std::move(observer);
    if (pool_) pool_->setTimed(static_cast<bool>(step_observer_));
}

void Interpreter::runSteps(void (kernels::Kernel::*phase)(const kernels::NodeTensors&)) {
    WorkerPool* const pool = num_threads() > 1 ? pool_.get() : nullptr;
    const bool observed = step_observer_ && phase == &kernels::Kernel::invoke;
    if (observed && pool) pool->takeTimes();  // leaves out the runs before this invoke
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        Step& step = steps_[i];
        const auto start = observed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        try {
            (step.kernel.get()->*phase)(kernels::NodeTensors(tensors_, step.inputs, step.outputs, pool));
        } catch (const ModelError& e) {
            // A step named ADD at index 3 failing with "bad shape" gives "ADD (node 3): bad
            // shape". The index counts steps, and a folded DEQUANTIZE has none, so it can differ
            // from the operator's position in the model. An empty message stays empty for guarded.
            fail(*e.what() ? step.name + " (node " + std::to_string(i) + "): " + e.what() : std::string());
        }
        if (!observed) continue;
        StepTime time;
        time.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (pool) {
            const WorkerPool::Times times = pool->takeTimes();
            time.task_ms = times.task_ms;
            time.thread_ms = times.thread_ms;
        }
        step_observer_(step, time);
    }
}

}  // namespace qel::tflite
