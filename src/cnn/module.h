#pragma once
// The base of every network module: a node of a loaded network that maps an input tensor of
// `input_size()` to an output tensor of `output_size()`. Modules are built from a network
// file (the stream positioned after the module's type tag) and held by cv::Ptr.
//
// Thread-safety: after loading a module is read-only; `forward` and `inplace_forward` may run
// on several threads at once, each with its own tensors and workspace. `resize_input`
// changes the module and must not overlap a run.
//
// Derived classes override `forward_impl` or, when they compute in place (set `_inplace` in
// the constructor before `read_sizes`), `inplace_forward_impl`; re-targetable modules also
// override `resize_input_impl`.
#include "cnn/size.h"
#include "cnn/tensor.h"
#include "cnn/workspace.h"

#include <cstdint>
#include <vector>

namespace qel::utils::binaryio {
class bifstream;
}

namespace qel::cnn {

class Module {
public:
    virtual ~Module();

    const Size& input_size() const { return _input_size; }
    const Size& output_size() const { return _output_size; }
    // Check value over every size and weight the module read, in reading order.
    std::int32_t hash() const { return _hash; }
    // Whether the module computes in place (containers then run it on their running tensor).
    bool inplace() const { return _inplace; }

    // Runs the module; the input is never modified. `workspace` may be null.
    void forward(const Tensor& input, Tensor& output, Workspace* workspace = nullptr) const;
    // Runs an in-place module on a tensor that holds its input.
    void inplace_forward(Tensor& input_output) const;
    // Re-targets the module to another input size; fills the shapes of its outputs.
    void resize_input(const Size& new_input_size, std::vector<std::vector<int>>& output_shapes,
                      Workspace* workspace);
    // Room of the workspace's own (input_size().total() floats) from which `forward` reads its
    // input in place: an input tensor over it is not copied. Null (the default, and without a
    // workspace) when the module has none. Valid until the module or the workspace next changes.
    virtual float* input_room(Workspace* workspace) const;

protected:
    Module() = default;

    virtual void forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const;
    virtual void inplace_forward_impl(Tensor& input_output) const;
    virtual void resize_input_impl(const Size& new_input_size,
                                   std::vector<std::vector<int>>& output_shapes, Workspace* workspace);

    // Reads the input and output size records; the first step of every constructor.
    void read_sizes(utils::binaryio::bifstream& stream);
    // Mixes one more value (a size, a count, a child's or a record's check value) into _hash.
    void mix_hash(std::int64_t value);

    std::int32_t _hash = 0;
    Size _input_size;
    Size _output_size;
    bool _inplace = false;
};

}  // namespace qel::cnn
