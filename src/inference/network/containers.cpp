/*
 * Builds and runs the two container modules, whose children come from the stream through
 * readModule, which may itself build further containers. Each constructor reads the container's
 * own sizes, then a child count, then the children, and refuses a record whose children do not fit
 * the declared sizes. The forward passes rely on those checks: the sequence hands one tensor from
 * child to child, while the concatenation gathers a separate result from each child before merging
 * them.
 */
#include "inference/network/containers.h"

#include "inference/network/module_factory.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

#include <algorithm>

namespace qel::cnn::meat_simd128 {

using utils::binaryio::loadIntBin;

Sequential::Sequential(utils::binaryio::bifstream& stream, RuntimeSettings settings) {
    read_sizes(stream);
    const std::int32_t count = loadIntBin(stream);
    QEL_ASSERT(count > 0, 0x00000000);
    for (std::int32_t i = 0; i < count; ++i) {
        cv::Ptr<Module> module = readModule(stream, settings);
        // Each child must accept exactly what the one before it produces; the first has no
        // predecessor and is checked against the container's input after the loop.
        QEL_ASSERT(_modules.empty() || module->input_size() == _modules.back()->output_size(), 0x00000000);
        _modules.push_back(module);
        mix_hash(module->hash());
    }
    QEL_ASSERT(_modules.front()->input_size() == input_size(), 0x00000000);
    QEL_ASSERT(_modules.back()->output_size() == output_size(), 0x00000000);
}

// The running result is in output after every step. The first child reads the caller's input,
// which is const, so it goes through forward whether or not it could work in place.
void Sequential::forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const {
    Tensor spare;
    _modules.front()->forward(input, output, workspace);
    for (auto module = _modules.begin() + 1; module != _modules.end(); ++module) {
        if ((*module)->inplace()) {
            (*module)->inplace_forward(output);
        } else {
            (*module)->forward(output, spare, workspace);
            // A child that is not in place writes to spare, so it does not overwrite what it is
            // reading. The swap makes its result current and leaves the old tensor in spare for
            // the next such child.
            output.swap(spare);
        }
    }
}

// Returns null when the first child's input size differs from the container's, so a caller has to
// handle having no room to write into.
float* Sequential::input_room(Workspace* workspace) const {
    return _modules.front()->input_size() == _input_size ? _modules.front()->input_room(workspace) : nullptr;
}

void Sequential::resize_input_impl(const Size& new_input_size, std::vector<std::vector<int>>& output_shapes,
                                   Workspace* workspace) {
    QEL_ASSERT(_modules.size() == 1, 0x11c38060);
    _modules.front()->resize_input(new_input_size, output_shapes, workspace);
    _input_size = new_input_size;
    // Two shapes {1, 10} and {1, 4} give 10 + 4 = 14, plus 2 for their number: 16 channels. A
    // shape without dimensions counts as 1, and an empty list gives 0 channels.
    std::uint32_t sum = 0;  // signed 32-bit sum, wrapping
    for (const auto& shape : output_shapes) {
        std::uint32_t product = 1;
        for (const int dimension : shape) product *= std::uint32_t(dimension);
        sum += product;
    }
    const std::int32_t channels = std::int32_t(sum + std::uint32_t(output_shapes.size()));
    // Going through the signed 64-bit type extends the sign, so a wrapped negative sum becomes a
    // huge channel count.
    _output_size = {std::uint64_t(std::int64_t(channels)), 1, 1};
}

DepthConcat::DepthConcat(utils::binaryio::bifstream& stream, RuntimeSettings settings) {
    read_sizes(stream);
    const std::int32_t count = loadIntBin(stream);
    QEL_ASSERT(count > 0, 0x00000000);
    _fast_copy = true;
    std::uint64_t channels_sum = 0;
    std::uint64_t max_rows = 0;
    std::uint64_t max_cols = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        cv::Ptr<Module> module = readModule(stream, settings);
        QEL_ASSERT(module->input_size() == input_size(), 0x00000000);
        const Size& out = module->output_size();
        if (out.channels % 4 != 0) _fast_copy = false;
        _modules.push_back(module);
        mix_hash(module->hash());
        channels_sum += out.channels;
        max_rows = std::max(max_rows, out.rows);
        max_cols = std::max(max_cols, out.cols);
    }
    // Channels add up across children, while rows and columns take the largest child. The declared
    // output must match all three exactly.
    QEL_ASSERT(channels_sum == output_size().channels, 0x00000000);
    QEL_ASSERT(max_rows == output_size().rows, 0x00000000);
    QEL_ASSERT(max_cols == output_size().cols, 0x00000000);
    // This needs the final maxima, so it waits until every child is read. Interleaving uses one
    // pixel index for all results and would read the wrong pixels if their rows or columns
    // differed.
    for (const auto& module : _modules)
        if (module->output_size().rows != max_rows || module->output_size().cols != max_cols) _fast_copy = false;
}

void DepthConcat::forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const {
    std::vector<Tensor> results(_modules.size());
    for (size_t i = 0; i < _modules.size(); ++i) _modules[i]->forward(input, results[i], workspace);
    output.resize(_output_size, workspace);
    if (_fast_copy)
        interleave(results, output);
    else
        centre(results, output);
}

// Channels of a pixel lie next to each other, so pixel p of a result starts at p * channels.
// Children with 4 and 8 channels give output pixels of 12 floats, in child order.
void DepthConcat::interleave(const std::vector<Tensor>& results, Tensor& output) const {
    const std::uint64_t pixels = _output_size.rows * _output_size.cols;
    float* target = output.data();
    for (std::uint64_t p = 0; p < pixels; ++p) {
        for (const Tensor& result : results) {
            const std::uint64_t channels = result.size().channels;
            target = std::copy_n(result.data() + p * channels, channels, target);
        }
    }
}

void DepthConcat::centre(const std::vector<Tensor>& results, Tensor& output) const {
    const std::int64_t rows = std::int64_t(_output_size.rows);
    const std::int64_t cols = std::int64_t(_output_size.cols);
    float* target = output.data();
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t k = 0; k < cols; ++k) {
            for (const Tensor& result : results) {
                const Size& size = result.size();
                // With 6 output rows and a result of 3, the offset is 3 / 2 = 1: output rows 1 to
                // 3 map to 0 to 2, and the odd spare row falls below. Signed arithmetic lets
                // positions before the result go negative and be filled with zeros.
                const std::int64_t rr = r - (rows - std::int64_t(size.rows)) / 2;
                const std::int64_t kk = k - (cols - std::int64_t(size.cols)) / 2;
                const std::uint64_t channels = size.channels;
                if (rr >= 0 && rr < std::int64_t(size.rows) && kk >= 0 && kk < std::int64_t(size.cols))
                    target = std::copy_n(result.data() + (rr * std::int64_t(size.cols) + kk) * std::int64_t(channels),
                                         channels, target);
                else
                    target = std::fill_n(target, channels, 0.f);
            }
        }
    }
}

}  // namespace qel::cnn::meat_simd128
