// Operators folded into the operator before them when the values in between are read by
// nobody else: one pass over the values instead of two, the same results.
#include "cnn/tflite/interpreter/builtin_codes.h"
#include "cnn/tflite/interpreter/interpreter_builder.h"
#include "cnn/tflite/interpreter/kernels/kernel.h"
#include "cnn/tflite/interpreter/kernels/row_band_chain.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace qel::tflite {

namespace {

// The helpers take the interpreter's steps as a template parameter (its step record is
// private to the interpreter and its builder).

// Graph outputs and operator inputs that read `tensor`.
template <class Steps>
int readers(const Steps& steps, const std::vector<int>& graph_outputs, int tensor) {
    auto count = std::count(graph_outputs.begin(), graph_outputs.end(), tensor);
    for (const auto& step : steps) count += std::count(step.inputs.begin(), step.inputs.end(), tensor);
    return static_cast<int>(count);
}

// The step before `end` that writes `tensor`; `end` when none does.
template <class Steps>
typename Steps::iterator producerOf(Steps& steps, typename Steps::iterator end, int tensor) {
    return std::find_if(steps.begin(), end, [&](const auto& s) {
        return std::find(s.outputs.begin(), s.outputs.end(), tensor) != s.outputs.end();
    });
}

// `step` now also does the work of `next` (erased), writing `next`'s output.
template <class Steps>
void fold(Steps& steps, typename Steps::iterator step, std::size_t next) {
    step->outputs[0] = steps[next].outputs[0];
    step->name += "+" + steps[next].name;
    steps.erase(steps.begin() + static_cast<long>(next));
}

}  // namespace

// A MUL of a CONV_2D's result, read by nothing else, by a constant of one value, giving the
// result's shape, is done by the convolution (with the MUL's clamp).
void InterpreterBuilder::fuseScales(std::vector<Interpreter::Step>& steps, const std::vector<Tensor>& tensors,
                                    const std::vector<int>& graph_outputs) {
    for (std::size_t i = 1; i < steps.size();) {
        Interpreter::Step& mul = steps[i];
        float lo = 0.0f, hi = 0.0f;
        bool fused = false;
        for (int side = 0; !fused && side < 2 && mul.builtin_code == kMul && mul.inputs.size() == 2 &&
                           mul.outputs.size() == 1 && mul.kernel->productClamp(&lo, &hi);
             ++side) {
            const int product = mul.inputs[static_cast<std::size_t>(side)], factor = mul.inputs[static_cast<std::size_t>(1 - side)];
            if (product < 0 || factor < 0) continue;
            const Tensor& value = tensors[static_cast<std::size_t>(factor)];
            const auto conv = producerOf(steps, steps.begin() + static_cast<long>(i), product);
            fused = value.is_constant && value.type == TensorType::kFloat32 && value.elementCount() == 1 &&
                    tensors[static_cast<std::size_t>(product)].dims == tensors[static_cast<std::size_t>(mul.outputs[0])].dims &&
                    conv != steps.begin() + static_cast<long>(i) && conv->builtin_code == kConv2D &&
                    conv->outputs.size() == 1 && readers(steps, graph_outputs, product) == 1 &&
                    conv->kernel->absorbScale(value.dataAs<float>()[0]);
            if (!fused) continue;
            if (lo != -std::numeric_limits<float>::infinity() || hi != std::numeric_limits<float>::infinity())
                conv->kernel->absorbClamp(lo, hi);
            fold(steps, conv, i);
        }
        if (!fused) ++i;
    }
}

// A CONV_2D whose result only an ADD of a same-shaped tensor reads takes that tensor as a
// residual input (after its bias slot) and the ADD's clamp, if the tensor is ready before it or
// made by one step from tensors that are.
void InterpreterBuilder::fuseResidualAdds(std::vector<Interpreter::Step>& steps, const std::vector<Tensor>& tensors,
                                          const std::vector<int>& graph_inputs, const std::vector<int>& graph_outputs) {
    auto shape = [&](int t) -> const std::vector<int>& { return tensors[static_cast<std::size_t>(t)].dims; };
    for (std::size_t i = 1; i < steps.size(); ++i) {
        Interpreter::Step& add = steps[i];
        float lo = 0.0f, hi = 0.0f;
        if (add.builtin_code != kAdd || add.inputs.size() != 2 || add.outputs.size() != 1 ||
            !add.kernel->sumClamp(&lo, &hi))
            continue;
        for (int side = 0; side < 2; ++side) {
            const int sum = add.inputs[static_cast<std::size_t>(side)], other = add.inputs[static_cast<std::size_t>(1 - side)];
            if (sum < 0 || other < 0 || sum == other || shape(sum).size() != 4 || shape(sum) != shape(other)) continue;
            const auto conv = producerOf(steps, steps.begin() + static_cast<long>(i), sum);
            if (conv == steps.begin() + static_cast<long>(i) || conv->builtin_code != kConv2D || conv->outputs.size() != 1 ||
                readers(steps, graph_outputs, sum) != 1)
                continue;
            const auto ready = [&](int tensor) {
                return tensor < 0 || tensors[static_cast<std::size_t>(tensor)].is_constant ||
                       std::find(graph_inputs.begin(), graph_inputs.end(), tensor) != graph_inputs.end() ||
                       producerOf(steps, conv, tensor) != conv;
            };
            // An addend made between the two from values ready before the convolution (a pooling
            // of the block's input, its channels padded) is made before it instead.
            const auto maker = producerOf(steps, steps.begin() + static_cast<long>(i), other);
            const bool movable = !ready(other) && std::all_of(maker->inputs.begin(), maker->inputs.end(), ready);
            if ((!ready(other) && !movable) || !conv->kernel->absorbResidual(lo, hi)) continue;
            if (movable) std::rotate(conv, maker, maker + 1);
            const auto fused = movable ? conv + 1 : conv;
            fused->inputs.resize(3, -1);
            fused->inputs.push_back(other);
            fold(steps, fused, i);
            --i;
            break;
        }
    }
}

// A clamp (RELU, RELU6) whose input comes from one operator and goes nowhere else is done by
// that operator.
void InterpreterBuilder::fuseClamps(std::vector<Interpreter::Step>& steps, const std::vector<int>& graph_outputs) {
    for (std::size_t i = 1; i < steps.size();) {
        Interpreter::Step& clamp = steps[i];
        float lo = 0.0f, hi = 0.0f;
        const bool clamps = clamp.kernel->clampRange(&lo, &hi);
        const int middle = clamp.inputs.size() == 1 && clamp.outputs.size() == 1 ? clamp.inputs[0] : -1;
        const auto producer = producerOf(steps, steps.begin() + static_cast<long>(i), middle);
        const bool fusable = clamps && middle >= 0 && producer != steps.begin() + static_cast<long>(i) &&
                             producer->outputs.size() == 1 && readers(steps, graph_outputs, middle) == 1 &&
                             producer->kernel->absorbClamp(lo, hi);
        if (fusable)
            fold(steps, producer, i);
        else
            ++i;
    }
}

// A PRELU whose input comes from a CONV_2D and goes nowhere else, with constant slopes along
// the last axis only (one per output channel of the convolution), is done by the convolution.
void InterpreterBuilder::fuseSlopes(std::vector<Interpreter::Step>& steps, const std::vector<Tensor>& tensors,
                                    const std::vector<int>& graph_outputs) {
    for (std::size_t i = 1; i < steps.size();) {
        Interpreter::Step& prelu = steps[i];
        const bool shaped = prelu.builtin_code == kPrelu && prelu.inputs.size() == 2 && prelu.outputs.size() == 1 &&
                            prelu.inputs[0] >= 0 && prelu.inputs[1] >= 0;
        const int middle = shaped ? prelu.inputs[0] : -1;
        const auto producer = producerOf(steps, steps.begin() + static_cast<long>(i), middle);
        bool fusable = shaped && producer != steps.begin() + static_cast<long>(i) && producer->builtin_code == kConv2D &&
                       producer->outputs.size() == 1 && producer->inputs.size() >= 2 && producer->inputs.size() <= 4 &&
                       producer->inputs[1] >= 0 && readers(steps, graph_outputs, middle) == 1;
        if (fusable) {
            const Tensor& slopes = tensors[static_cast<std::size_t>(prelu.inputs[1])];
            const Tensor& filter = tensors[static_cast<std::size_t>(producer->inputs[1])];
            const std::size_t channels = filter.dims.empty() ? 0 : static_cast<std::size_t>(filter.dims[0]);
            fusable = slopes.is_constant && slopes.type == TensorType::kFloat32 && !slopes.dims.empty() &&
                      static_cast<std::size_t>(slopes.dims.back()) == channels && slopes.elementCount() == channels &&
                      filter.dims.size() == 4;
        }
        if (fusable && producer->kernel->absorbSlopes()) {
            producer->inputs.resize(4, -1);
            producer->inputs.push_back(prelu.inputs[1]);
            fold(steps, producer, i);
        } else {
            ++i;
        }
    }
}

// A window operator whose output only the next operator reads, as its input 0, and that
// operator a window operator over the same rows: both go in one row band chain, and so on while
// one band of the chain's buffered rows fits the budget. On one thread only outputs larger than
// the budget are chained, to keep them out of memory. On several (threads set before the tensors
// are first allocated) so are outputs of at least kChainedRowsPerThread rows a thread: each link
// of a chain then spares a run of the pool, whose end waits for every thread, and the rows a
// thread computes stay in its core's cache for the next member. Fewer rows leave some threads
// without a share of the chain.
void Interpreter::chainRowBands() {
    constexpr int kChainedRowsPerThread = 4;
    const auto window = [&](const Step& step, kernels::RowWindow* w) {
        return step.kernel->rowWindow(kernels::NodeTensors(tensors_, step.inputs, step.outputs, pool_.get()), w);
    };
    const auto links = [&](const Step& step, const Step& next) {
        if (step.outputs.size() != 1 || next.inputs.empty() || next.inputs[0] != step.outputs[0]) return false;
        const Tensor& middle = tensors_[static_cast<std::size_t>(step.outputs[0])];
        return middle.type == TensorType::kFloat32 && !middle.is_constant &&
               (middle.elementCount() * sizeof(float) > kernels::bandBudgetBytes() ||
                (pool_ && middle.dims.size() == 4 &&
                 std::int64_t(middle.dims[0]) * middle.dims[1] >= std::int64_t(kChainedRowsPerThread) * pool_->threads())) &&
               readers(steps_, outputs_, step.outputs[0]) == 1;
    };
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        std::vector<kernels::RowWindow> windows(1);
        if (!window(steps_[i], &windows[0])) continue;
        std::size_t last = i;
        for (kernels::RowWindow w; last + 1 < steps_.size() && links(steps_[last], steps_[last + 1]) &&
                                   window(steps_[last + 1], &w) && w.images == windows.back().images &&
                                   w.in_rows == windows.back().out_rows &&
                                   w.in_row_values == windows.back().out_row_values;) {
            windows.push_back(w);
            if (kernels::bandWorkingBytes(windows, 1) > kernels::bandBudgetBytes()) {
                windows.pop_back();
                break;
            }
            ++last;
        }
        if (last == i) continue;
        Step chain;
        std::vector<kernels::BandMember> members;
        chain.inputs.push_back(steps_[i].inputs[0]);
        for (std::size_t k = i; k <= last; ++k) {
            Step& step = steps_[k];
            chain.name += (k == i ? "" : "+") + step.name;
            for (std::size_t input = 1; input < step.inputs.size(); ++input)
                if (step.inputs[input] >= 0) chain.inputs.push_back(step.inputs[input]);
            members.push_back({std::move(step.kernel), step.inputs, step.outputs});
        }
        chain.outputs = steps_[last].outputs;
        chain.kernel = kernels::makeRowBandChain(std::move(members));
        if (std::find(inputs_.begin(), inputs_.end(), chain.inputs[0]) != inputs_.end())
            chained_inputs_.push_back(chain.inputs[0]);
        chain.kernel->prepare(kernels::NodeTensors(tensors_, chain.inputs, chain.outputs, pool_.get()));
        steps_.erase(steps_.begin() + static_cast<long>(i) + 1, steps_.begin() + static_cast<long>(last) + 1);
        steps_[i] = std::move(chain);
    }
}

}  // namespace qel::tflite
