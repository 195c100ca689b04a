/*
 * Shared behaviour of all layers: the checked entry points, the default hooks, size parsing and a
 * running hash. Callers use the public wrappers, which verify sizes around the layer's own *_impl
 * hook. A layer's constructor calls read_sizes to fill the stored sizes that those checks compare
 * against. The sizes and any values a layer adds are folded into the hash in order.
 */
#include "cnn/module.h"

#include "cnn/records.h"
#include "utils/rassert/error.h"

#include <algorithm>

namespace qel::cnn {

namespace {

// Largest size field and total a network file may announce: far beyond any real network,
// small enough that no size arithmetic overflows and no announced buffer is absurd.
constexpr std::int64_t kMaxSizeField = std::int64_t{1} << 24;
constexpr std::uint64_t kMaxSizeTotal = std::uint64_t{1} << 28;

constexpr std::uint64_t kHashMultiplier = 1000003;
constexpr std::uint64_t kHashModulus = 2147483629;  // prime below 2^31

// Indexes three entries, so the caller checks the length first. The total limit is tested by
// dividing it down: with 512 channels and 1024 rows, 2^28 / 512 / 1024 leaves at most 512 columns.
Size toSize(const std::vector<std::int64_t>& sizes) {
    for (const std::int64_t value : sizes) QEL_ASSERT(value <= kMaxSizeField, 0x6c0d29f4);
    Size size{std::uint64_t(sizes[0]), std::uint64_t(sizes[1]), std::uint64_t(sizes[2])};
    // By division: the product itself may exceed 64 bits.
    QEL_ASSERT(size.cols <= kMaxSizeTotal / size.channels / size.rows, 0x2e87b51a);
    return size;
}

}  // namespace

Module::~Module() = default;

void Module::forward(const Tensor& input, Tensor& output, Workspace* workspace) const {
    QEL_ASSERT(input.size() == _input_size, 0x00000000);
    // An in-place layer works on a single tensor, so the input is copied into the output and
    // transformed there, leaving the caller's input as it was.
    if (_inplace) {
        output.resize(input.size(), workspace);
        std::copy_n(input.data(), input.size().total(), output.data());
        inplace_forward_impl(output);
    } else {
        forward_impl(input, output, workspace);
    }
    QEL_ASSERT(output.size() == _output_size, 0x00000000);
}

float* Module::input_room(Workspace*) const { return nullptr; }

// Runs the same hook as forward but without the copy, overwriting the caller's tensor. Layers not
// marked in-place are rejected.
void Module::inplace_forward(Tensor& input_output) const {
    QEL_ASSERT(input_output.size() == _input_size, 0x00000000);
    QEL_ASSERT(_inplace, 0x00000000);
    inplace_forward_impl(input_output);
}

void Module::resize_input(const Size& new_input_size, std::vector<std::vector<int>>& output_shapes,
                          Workspace* workspace) {
    // The wrapper does not store the new size itself. The hook has to update it, or the check that
    // follows fails.
    resize_input_impl(new_input_size, output_shapes, workspace);
    QEL_ASSERT(input_size() == new_input_size, 0x6e05072c);
}

// The default hooks raise an error instead of being pure virtual, so a layer implements only the
// path it uses. An in-place layer, for example, never reaches this one through forward.
void Module::forward_impl(const Tensor&, Tensor&, Workspace*) const {
    QEL_ERROR(0x892e0ff3, "forward_impl not implemented");
}

void Module::inplace_forward_impl(Tensor&) const {
    QEL_ERROR(0x40934774, "inplace_forward_impl not implemented");
}

void Module::resize_input_impl(const Size&, std::vector<std::vector<int>>&, Workspace*) {
    QEL_ERROR(0xea7faae0, "resize_input_impl not implemented");
}

void Module::read_sizes(utils::binaryio::bifstream& stream) {
    std::vector<std::int64_t> input_sizes;
    std::vector<std::int64_t> output_sizes;
    loadTorchLongStorage(stream, input_sizes);
    loadTorchLongStorage(stream, output_sizes);
    QEL_ASSERT(input_sizes.size() == 3, 0x00000000);
    QEL_ASSERT(output_sizes.size() == 3, 0x00000000);
    _input_size = toSize(input_sizes);
    _output_size = toSize(output_sizes);
    // An in-place layer has one buffer for input and output, so the sizes must agree. _inplace has
    // to be set before this call for the check to apply.
    if (_inplace) QEL_ASSERT(_input_size == _output_size, 0xf130f602);
    for (const Size& size : {_input_size, _output_size}) {
        mix_hash(std::int64_t(size.channels));
        mix_hash(std::int64_t(size.rows));
        mix_hash(std::int64_t(size.cols));
    }
}

// The result depends on call order, so reordering calls changes the hash. From a hash of 5, mixing
// in 7 gives 5 * 1000003 + 7 = 5000022.
void Module::mix_hash(std::int64_t value) {
    const std::uint64_t old = std::uint32_t(_hash);
    // The old hash is below 2^32 and the multiplier below 2^20, so the product stays under 2^52
    // and cannot overflow. A negative value wraps to unsigned before its remainder is taken. The
    // final remainder is below 2^31 and fits the signed field.
    _hash = std::int32_t((old * kHashMultiplier + std::uint64_t(value) % kHashModulus) % kHashModulus);
}

}  // namespace qel::cnn
