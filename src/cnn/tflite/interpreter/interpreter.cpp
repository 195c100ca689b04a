#include "cnn/tflite/interpreter/interpreter.h"

#include "cnn/tflite/interpreter/arena_plan.h"
#include "cnn/tflite/interpreter/error_reporter.h"
#include "cnn/tflite/interpreter/kernels/kernel.h"
#include "cnn/tflite/interpreter/worker_pool.h"

#include <algorithm>
#include <thread>

namespace qel::tflite {

Interpreter::Interpreter(ErrorReporter* reporter) : reporter_(reporter) {}

Interpreter::~Interpreter() = default;

// More workers than the machine's cores only add switching: the count is capped there.
void Interpreter::SetNumThreads(int count) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    count = std::min(count, cores);
    if (count == num_threads()) return;
    pool_ = count > 1 ? std::make_unique<WorkerPool>(count) : nullptr;
}

int Interpreter::num_threads() const { return pool_ ? pool_->threads() : 1; }

Tensor* Interpreter::tensor(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= tensors_.size()) return nullptr;
    return &tensors_[static_cast<std::size_t>(index)];
}

const Tensor* Interpreter::tensor(int index) const { return const_cast<Interpreter*>(this)->tensor(index); }

int Interpreter::tensorIndex(const std::string& name) const {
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
        if (*e.what()) reporter_->Report("%s", e.what());
        return kError;
    }
}

Status Interpreter::ResizeInputTensor(int tensor_index, const std::vector<int>& dims) {
    return guarded([&] {
        if (std::find(inputs_.begin(), inputs_.end(), tensor_index) == inputs_.end())
            fail("tensor " + std::to_string(tensor_index) + " is not a model input and cannot be resized");
        Tensor& t = tensors_[static_cast<std::size_t>(tensor_index)];
        checkedElementCount(dims, elementSize(t.type));
        if (t.dims == dims) return;
        t.dims = dims;
        allocated_ = false;
    });
}

Status Interpreter::AllocateTensors() {
    allocated_ = false;
    const Status status = guarded([&] {
        runSteps(&kernels::Kernel::prepare);
        allocate();
    });
    allocated_ = status == kOk;
    return status;
}

void Interpreter::allocate() {
    std::size_t total = 0;
    for (const Tensor& t : tensors_)
        if (!t.is_constant) total += checkedElementCount(t.dims, elementSize(t.type)) * elementSize(t.type);
    if (total > kMaxComputedBytes)
        fail("the model's tensors need " + std::to_string(total) + " bytes, more than " + std::to_string(kMaxComputedBytes));
    // Model inputs keep their values from one invoke to the next unless set otherwise, outputs
    // stay readable after it; tensors no step uses get no place.
    const int end = static_cast<int>(steps_.size());
    std::vector<TensorLifetime> lifetimes(tensors_.size(), TensorLifetime{0, end, -1});
    auto use = [&](int index, int step) {
        if (index < 0 || tensors_[static_cast<std::size_t>(index)].is_constant) return;
        TensorLifetime& life = lifetimes[static_cast<std::size_t>(index)];
        life.first = std::min(life.first, step);
        life.last = std::max(life.last, step);
    };
    for (int index : inputs_) use(index, -1), use(index, inputs_persistent_ ? end : -1);
    for (int index : outputs_) use(index, end);
    for (int step = 0; step < end; ++step) {
        for (int index : steps_[static_cast<std::size_t>(step)].inputs) use(index, step);
        for (int index : steps_[static_cast<std::size_t>(step)].outputs) use(index, step);
    }
    for (std::size_t i = 0; i < tensors_.size(); ++i)
        if (lifetimes[i].last >= lifetimes[i].first)
            lifetimes[i].bytes = tensors_[i].elementCount() * elementSize(tensors_[i].type);
    const ArenaPlan plan = planArena(lifetimes);
    // Never empty, so that a used tensor without elements still has an address.
    if (arena_.size() < std::max<std::size_t>(plan.size, 64)) arena_ = AlignedBytes(std::max<std::size_t>(plan.size, 64));
    for (std::size_t i = 0; i < tensors_.size(); ++i) {
        Tensor& t = tensors_[i];
        if (t.is_constant) continue;
        const bool used = lifetimes[i].last >= lifetimes[i].first;
        t.storage = AlignedBytes();
        t.bytes = lifetimes[i].bytes;
        t.data = used ? static_cast<char*>(arena_.data()) + plan.offsets[i] : nullptr;
    }
}

Status Interpreter::Invoke() {
    if (!allocated_) {
        reporter_->Report("Invoke called before the tensors were allocated");
        return kError;
    }
    return guarded([&] { runSteps(&kernels::Kernel::invoke); });
}

void Interpreter::runSteps(void (kernels::Kernel::*phase)(const kernels::NodeTensors&)) {
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        Step& step = steps_[i];
        try {
            (step.kernel.get()->*phase)(kernels::NodeTensors(tensors_, step.inputs, step.outputs, pool_.get()));
        } catch (const ModelError& e) {
            fail(*e.what() ? step.name + " (node " + std::to_string(i) + "): " + e.what() : std::string());
        }
    }
}

}  // namespace qel::tflite
