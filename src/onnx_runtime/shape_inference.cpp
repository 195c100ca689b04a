#include "onnx_runtime/shape_inference.h"

#include "onnx_runtime/status.h"
#include "utils/never_destroyed.h"

#include <onnx/defs/schema.h>
#include <onnx/defs/shape_inference.h>
#include <onnx/shape_inference/implementation.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ort_runtime {
namespace {

// The ONNX library's convolution and pooling inference divides by every stride, and reads one
// dilation per weight dimension while sizing the dilations by the data's rank: weights of another
// rank and no kernel_shape read past its end.
void checkWindow(onnx::InferenceContext& ctx, std::size_t weights_input) {
    if (const auto* strides = ctx.getAttribute("strides"))
        for (const auto stride : strides->ints())
            if (stride < 1) fail_shape_inference("a stride below 1");
    if (ctx.getAttribute("kernel_shape") || ctx.getNumInputs() <= weights_input) return;
    if (onnx::hasInputShape(ctx, 0) && onnx::hasInputShape(ctx, weights_input) &&
        onnx::getInputShape(ctx, 0).dim_size() != onnx::getInputShape(ctx, weights_input).dim_size())
        fail_shape_inference("weights of rank ", onnx::getInputShape(ctx, weights_input).dim_size(),
                             " for data of rank ", onnx::getInputShape(ctx, 0).dim_size());
}

// Without an output_shape input, the library's unpooling inference reads the channel count from
// the indices' second dimension whether or not they have one.
void checkUnpoolingIndices(onnx::InferenceContext& ctx) {
    if (ctx.getNumInputs() != 2 || !onnx::hasInputShape(ctx, 0)) return;
    if (!onnx::hasInputShape(ctx, 1) || onnx::getInputShape(ctx, 1).dim_size() < 2)
        fail_shape_inference("indices without a channel dimension");
}

using Guard = std::function<void(onnx::InferenceContext&)>;

Guard window(std::size_t weights_input) {
    return [weights_input](onnx::InferenceContext& ctx) { checkWindow(ctx, weights_input); };
}

const std::map<std::string, Guard>& guards() {
    constexpr std::size_t kNoWeights = 99;
    static const qel::utils::NeverDestroyed<const std::map<std::string, Guard>> table({
        {"Conv", window(1)},          {"ConvInteger", window(1)},        {"QLinearConv", window(3)},
        {"ConvTranspose", window(1)}, {"MaxPool", window(kNoWeights)},   {"AveragePool", window(kNoWeights)},
        {"LpPool", window(kNoWeights)}, {"MaxUnpool", checkUnpoolingIndices},
    });
    return *table;
}

// The library's schemas, with a check before the inference of operators whose own inference
// misreads inconsistent inputs instead of refusing them.
class GuardedSchemas final : public onnx::ISchemaRegistry {
public:
    const onnx::OpSchema* GetSchema(const std::string& key, const int max_version,
                                    const std::string& domain) const override {
        const onnx::OpSchema* schema = onnx::OpSchemaRegistry::Instance()->GetSchema(key, max_version, domain);
        const auto guard = guards().find(key);
        if (!schema || !(domain.empty() || domain == "ai.onnx") || guard == guards().end()) return schema;
        std::lock_guard<std::mutex> lock(lock_);
        auto& guarded = guarded_[schema];
        if (!guarded) {
            guarded = std::make_unique<onnx::OpSchema>(*schema);
            guarded->TypeAndShapeInferenceFunction(
                [check = guard->second, infer = schema->GetTypeAndShapeInferenceFunction()](onnx::InferenceContext& ctx) {
                    check(ctx);
                    if (infer) infer(ctx);
                });
        }
        return guarded.get();
    }

private:
    mutable std::mutex lock_;
    mutable std::map<const onnx::OpSchema*, std::unique_ptr<onnx::OpSchema>> guarded_;
};

}  // namespace

onnx::GraphProto inferShapes(const onnx::ModelProto& model) {
    static const qel::utils::NeverDestroyed<GuardedSchemas> schemas;
    onnx::ModelProto inferred = model;
    try {
        onnx::shape_inference::InferShapes(inferred, &*schemas, onnx::ShapeInferenceOptions(false, 1, false));
    } catch (const std::exception& e) {
        throw Failure(ORT_INVALID_MODEL, std::string("inconsistent ONNX model: ") + e.what());
    }
    return std::move(*inferred.mutable_graph());
}

}  // namespace ort_runtime
