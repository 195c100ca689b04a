/*
 * Gives kernels a checked view of one node's tensors, shares their loops out over the
 * interpreter's threads, and holds the shape and type checks they share. Tensor access goes from a
 * position in the node's list through an index into the common tensor table, and an absent entry
 * ends in fail. Value loops are first cut into whole granules, then handed to the range splitter,
 * which uses the pool when there is one and otherwise runs on the calling thread.
 */
#include "cnn/tflite/interpreter/kernels/kernel.h"

#include "cnn/tflite/interpreter/worker_pool.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qel::tflite::kernels {

Tensor& NodeTensors::input(int i) const {
    if (!hasInput(i)) fail("input " + std::to_string(i) + " is missing");
    return tensors_[static_cast<std::size_t>(inputs_[static_cast<std::size_t>(i)])];
}

Tensor& NodeTensors::output(int i) const {
    if (i >= outputCount()) fail("output " + std::to_string(i) + " is missing");
    return tensors_[static_cast<std::size_t>(outputs_[static_cast<std::size_t>(i)])];
}

void NodeTensors::forEachRange(std::size_t total, const std::function<void(std::size_t, std::size_t)>& work) const {
    // A total of 0 still calls work once, with the empty range (0, 0), so work must cope with
    // having nothing to do.
    if (!pool_ || total < 2) {
        work(0, total);
        return;
    }
    // Several ranges per thread, so that uneven ranges even out, and a thread that came late to
    // the run (woken from its sleep, or switched out) leaves little for the others to wait for.
    const std::size_t ranges = std::min<std::size_t>(total, static_cast<std::size_t>(pool_->threads()) * 8);
    pool_->run(static_cast<int>(ranges), [&](int r) {
        const std::size_t i = static_cast<std::size_t>(r);
        // Neighbouring ranges share a bound, so nothing is skipped or done twice. A total of 100
        // on 2 threads gives 16 ranges: 0 to 6, 6 to 12, 12 to 18, 18 to 25 and so on.
        work(total * i / ranges, total * (i + 1) / ranges);
    });
}

void NodeTensors::forEachValueRange(std::size_t count, std::size_t granule,
                                    const std::function<void(std::size_t, std::size_t)>& work) const {
    constexpr std::size_t kValuesPerRange = 32768;
    const std::size_t units = granule ? count / granule : 0;
    const std::size_t per_range = std::max<std::size_t>(1, kValuesPerRange / std::max<std::size_t>(granule, 1));
    // With 100002 values in granules of 3 there are 33334 units, 10922 per range, hence 4 ranges.
    // The min stops the last one at unit 33334, which makes it values 98298 to 100002.
    forEachRange((units + per_range - 1) / per_range, [&](std::size_t begin, std::size_t end) {
        work(std::min(units, begin * per_range) * granule, std::min(units, end * per_range) * granule);
    });
}

int NodeTensors::threads() const { return pool_ ? pool_->threads() : 1; }

int NodeTensors::currentThread() const { return pool_ ? WorkerPool::currentThread() : 0; }

void expectInputs(const NodeTensors& io, int min_count, int max_count) {
    if (io.inputCount() < min_count || io.inputCount() > max_count)
        fail("has " + std::to_string(io.inputCount()) + " inputs, expected " + std::to_string(min_count) +
             (min_count == max_count ? "" : " to " + std::to_string(max_count)));
    // Called for its failure alone: a required input marked -1 stops here. Inputs past min_count
    // may be absent, so kernels must ask hasInput before using them.
    for (int i = 0; i < min_count; ++i) io.input(i);
    if (io.outputCount() != 1) fail("has " + std::to_string(io.outputCount()) + " outputs, expected 1");
}

void expectType(const Tensor& tensor, TensorType type, const char* role) {
    if (tensor.type != type)
        fail(std::string(role) + " '" + tensor.name + "' is " + typeName(tensor.type) + ", expected " + typeName(type));
}

void expectRank(const Tensor& tensor, std::size_t rank, const char* role) {
    if (tensor.dims.size() != rank)
        fail(std::string(role) + " '" + tensor.name + "' has shape " + shapeText(tensor.dims) + ", expected " +
             std::to_string(rank) + " dimensions");
}

std::vector<int> constantInts(const Tensor& tensor, const char* role) {
    if (!tensor.is_constant) fail(std::string(role) + " '" + tensor.name + "' must be a constant");
    const std::size_t count = tensor.elementCount();
    std::vector<int> values(count);
    if (tensor.type == TensorType::kInt32) {
        std::memcpy(values.data(), tensor.data, count * sizeof(int));
        return values;
    }
    if (tensor.type == TensorType::kInt64) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t v = tensor.dataAs<std::int64_t>()[i];
            // Checked before the cast, which would otherwise silently change a value that does not
            // fit an int.
            if (v < INT32_MIN || v > INT32_MAX) fail(std::string(role) + " '" + tensor.name + "' holds a value out of range");
            values[i] = static_cast<int>(v);
        }
        return values;
    }
    fail(std::string(role) + " '" + tensor.name + "' must hold integers");
}

}  // namespace qel::tflite::kernels
