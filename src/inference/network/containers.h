#pragma once
// The container modules. Sequential runs its children one after another (the root of every
// network file); DepthConcat runs its children on the same input and concatenates their
// outputs along the channels, centring smaller results in zeros. Both own their children and
// read them with the module factory. Read-only after construction (Sequential's
// resize_input excepted): safe to run from several threads with their own tensors.
#include "cnn/module.h"
#include "config/runtime_settings.h"

#include <opencv2/core/cvstd_wrapper.hpp>

#include <vector>

namespace qel::cnn::meat_simd128 {

class Sequential : public Module {
public:
    Sequential(utils::binaryio::bifstream& stream, RuntimeSettings settings);

    const std::vector<cv::Ptr<Module>>& modules() const { return _modules; }
    // The first child's room.
    float* input_room(Workspace* workspace) const override;

protected:
    void forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const override;
    // Only for a sequence of one child (a wrapped adapter): the child re-targets itself and
    // the output becomes {sum of the output shapes' element counts + their number, 1, 1}.
    void resize_input_impl(const Size& new_input_size, std::vector<std::vector<int>>& output_shapes,
                           Workspace* workspace) override;

private:
    std::vector<cv::Ptr<Module>> _modules;
};

class DepthConcat : public Module {
public:
    DepthConcat(utils::binaryio::bifstream& stream, RuntimeSettings settings);

protected:
    void forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const override;

private:
    void interleave(const std::vector<Tensor>& results, Tensor& output) const;
    void centre(const std::vector<Tensor>& results, Tensor& output) const;

    std::vector<cv::Ptr<Module>> _modules;
    bool _fast_copy = true;
};

}  // namespace qel::cnn::meat_simd128
