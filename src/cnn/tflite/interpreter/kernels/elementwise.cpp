// Element-wise float operators: ADD, SUB, MUL, DIV and PRELU with broadcasting; clamps (RELU,
// RELU6), LOGISTIC and EXP.
#include "cnn/layers/kernels/elementwise_kernels.h"
#include "cnn/tflite/interpreter/kernels/kernels.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace qel::tflite::kernels {

namespace {

// Shapes are settled in prepare and values computed in invoke. For two operands, prepare builds a
// stride plan over the output shape, merges its dimensions, and also looks for a simpler layout in
// which one operand is as large as the output and the other matches it or repeats along it. If
// that layout is found, invoke hands ranges of values to the library's clamped loop; otherwise it
// walks the stride plan with nested loops. One-operand work keeps the input's shape and maps each
// value independently. invoke relies on the plan and layout stored by prepare, so prepare has to
// run first.
constexpr std::size_t kMaxBroadcastRank = 6;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Both operands' element strides over the output shape, padded in front to kMaxBroadcastRank
// dimensions; a broadcast dimension has stride 0.
struct Broadcast {
    std::array<int, kMaxBroadcastRank> out{};
    std::array<std::size_t, kMaxBroadcastRank> stride_a{}, stride_b{};
};

// Right-aligns the shape and fills the front with ones, so {3, 4} becomes {1, 1, 1, 1, 3, 4}. The
// caller must have checked that dims has at most kMaxBroadcastRank entries, since the subtraction
// below is unsigned.
std::array<int, kMaxBroadcastRank> padded(const std::vector<int>& dims) {
    std::array<int, kMaxBroadcastRank> result;
    result.fill(1);
    std::copy(dims.begin(), dims.end(), result.begin() + static_cast<long>(kMaxBroadcastRank - dims.size()));
    return result;
}

// Row-major strides, computed from the innermost dimension outwards. For dims ending in 3, 1
// against an output ending in 3, 4, the last stride is 0 and the one before it is 1, so each value
// is reused four times along a row.
std::array<std::size_t, kMaxBroadcastRank> strides(const std::array<int, kMaxBroadcastRank>& dims, const std::array<int, kMaxBroadcastRank>& out) {
    std::array<std::size_t, kMaxBroadcastRank> result{};
    std::size_t step = 1;
    for (std::size_t i = kMaxBroadcastRank; i-- > 0;) {
        result[i] = dims[i] == out[i] ? step : 0;
        // The step grows by the operand's own size, not the output's, because a repeated dimension
        // takes up only one position in the operand's memory.
        step *= static_cast<std::size_t>(dims[i]);
    }
    return result;
}

// Fails on a rank above the limit or on sizes that differ with neither being 1. It also writes the
// output shape to out_dims at the larger of the two ranks: [3, 1] with [4] gives [3, 4], and two
// rank-0 operands give an empty shape.
Broadcast planBroadcast(const Tensor& a, const Tensor& b, std::vector<int>& out_dims) {
    if (a.dims.size() > kMaxBroadcastRank || b.dims.size() > kMaxBroadcastRank)
        fail("operands of more than " + std::to_string(kMaxBroadcastRank) + " dimensions are not supported");
    const auto pa = padded(a.dims), pb = padded(b.dims);
    Broadcast plan;
    for (std::size_t i = 0; i < kMaxBroadcastRank; ++i) {
        if (pa[i] != pb[i] && pa[i] != 1 && pb[i] != 1)
            fail("shapes " + shapeText(a.dims) + " and " + shapeText(b.dims) + " do not broadcast");
        // Taking the other size whenever one is 1, rather than the maximum, makes 1 against 0 come
        // out as 0, an empty output.
        plan.out[i] = pa[i] == 1 ? pb[i] : pa[i];
    }
    plan.stride_a = strides(pa, plan.out);
    plan.stride_b = strides(pb, plan.out);
    const std::size_t rank = std::max(a.dims.size(), b.dims.size());
    out_dims.assign(plan.out.begin() + static_cast<long>(kMaxBroadcastRank - rank), plan.out.end());
    return plan;
}

// The same plan with the output's unit dimensions dropped and neighbouring dimensions that both
// operands step through alike merged, so that the innermost loop is as long as it can be.
Broadcast collapsed(const Broadcast& plan) {
    Broadcast merged;
    merged.out.fill(1);
    // k is the slot being filled, counted down from the back; at kMaxBroadcastRank no slot is open
    // yet. Slots never reached keep size 1 and stride 0.
    std::size_t k = kMaxBroadcastRank;
    for (std::size_t i = kMaxBroadcastRank; i-- > 0;) {
        if (plan.out[i] == 1) continue;
        // An outer dimension joins when, for both operands, its stride equals the span already
        // covered by the open slot. With a [2, 3, 4] and b [4], the strides are 12, 4, 1 and 0, 0,
        // 1: the 3 cannot join the 4 because b's stride is 0 rather than 4, but the 2 joins the 3,
        // leaving sizes 6 and 4. The last condition keeps the merged size within int.
        const bool joins = k < kMaxBroadcastRank &&
                           plan.stride_a[i] == merged.stride_a[k] * static_cast<std::size_t>(merged.out[k]) &&
                           plan.stride_b[i] == merged.stride_b[k] * static_cast<std::size_t>(merged.out[k]) &&
                           static_cast<long long>(merged.out[k]) * plan.out[i] <= std::numeric_limits<int>::max();
        if (joins) {
            merged.out[k] *= plan.out[i];
            continue;
        }
        --k;
        merged.out[k] = plan.out[i];
        merged.stride_a[k] = plan.stride_a[i];
        merged.stride_b[k] = plan.stride_b[i];
    }
    return merged;
}

template <class Op>
void applyBroadcast(const Broadcast& plan, const float* a, const float* b, float* out, Op op) {
    const auto& d = plan.out;
    const auto& sa = plan.stride_a;
    const auto& sb = plan.stride_b;
    // The five outer loops and this index match a kMaxBroadcastRank of 6; a different limit needs
    // a different loop nest.
    const int inner = d[5];
    for (int i0 = 0; i0 < d[0]; ++i0)
        for (int i1 = 0; i1 < d[1]; ++i1)
            for (int i2 = 0; i2 < d[2]; ++i2)
                for (int i3 = 0; i3 < d[3]; ++i3)
                    for (int i4 = 0; i4 < d[4]; ++i4) {
                        const float* pa = a + i0 * sa[0] + i1 * sa[1] + i2 * sa[2] + i3 * sa[3] + i4 * sa[4];
                        const float* pb = b + i0 * sb[0] + i1 * sb[1] + i2 * sb[2] + i3 * sb[3] + i4 * sb[4];
                        // A collapsed plan has innermost strides of 0 or 1. The three special
                        // cases give the compiler simple loops to vectorize, and the general one
                        // is left for a plan whose sizes are all 1, where both strides are 0.
                        if (sa[5] == 1 && sb[5] == 1) {
                            for (int i = 0; i < inner; ++i) out[i] = op(pa[i], pb[i]);
                        } else if (sa[5] == 0 && sb[5] == 1) {
                            const float x = *pa;
                            for (int i = 0; i < inner; ++i) out[i] = op(x, pb[i]);
                        } else if (sa[5] == 1 && sb[5] == 0) {
                            const float y = *pb;
                            for (int i = 0; i < inner; ++i) out[i] = op(pa[i], y);
                        } else {
                            for (int i = 0; i < inner; ++i) out[i] = op(pa[i * sa[5]], pb[i * sb[5]]);
                        }
                        // The output is written densely in row-major order, so it needs no strides
                        // of its own.
                        out += inner;
                    }
}

using cnn::kernels::BinaryOp;

// How the operands of an element-wise operation line up with the output: both whole, or one
// whole and the other repeated per innermost row (a per-channel vector or a single value).
struct Layout {
    bool periodic = false;    // false: the general broadcast plan
    bool swapped = false;     // the repeated operand is the first one
    std::size_t period = 0;   // values of the repeated operand, after expanding a single value
};

// One value of `t` per output element, a per-channel vector over `out` or a single value.
Layout periodicLayout(const Tensor& a, const Tensor& b, const std::vector<int>& out, bool may_swap) {
    std::size_t count = 1;
    for (int d : out) count *= static_cast<std::size_t>(d);
    const std::size_t inner = out.empty() ? 1 : static_cast<std::size_t>(out.back());
    // True for a single value, or for a tensor whose leading dimensions are all 1 and whose last
    // equals the output's last, so that repeating it end to end covers the output.
    auto repeats = [&](const Tensor& t) {
        if (t.elementCount() == 1) return true;
        for (std::size_t i = 0; i + 1 < t.dims.size(); ++i)
            if (t.dims[i] != 1) return false;
        return !t.dims.empty() && static_cast<std::size_t>(t.dims.back()) == inner;
    };
    Layout layout;
    // An empty output keeps the general plan, whose loops then have nothing to visit.
    if (count == 0) return layout;
    if (a.elementCount() == count && b.elementCount() == count && a.dims.size() == b.dims.size() && a.dims == b.dims)
        return {true, false, count};
    // Having as many elements as the output means a is read straight through. For a [2, 3, 4] and
    // b [4], count is 24 and the period 4, so b is used six times. A single value also gets the
    // period inner here; invoke replaces it.
    if (a.elementCount() == count && repeats(b)) return {true, false, inner};
    if (may_swap && b.elementCount() == count && repeats(a)) return {true, true, inner};
    return layout;
}

// One kernel for all the two-operand operations, with an optional clamp applied to each result. It
// keeps both the general plan and the periodic layout, and invoke picks between them.
class Binary : public Kernel {
    static constexpr std::size_t kSingleStretch = 256;

public:
    Binary(BinaryOp op, format::ActivationFunctionType activation) : op_(op), activation_(activationRange(activation)) {}

    void prepare(const NodeTensors& io) override {
        expectInputs(io, 2, 2);
        expectType(io.input(0), TensorType::kFloat32, "input");
        expectType(io.input(1), TensorType::kFloat32, "input");
        expectType(io.output(0), TensorType::kFloat32, "output");
        std::vector<int> dims;
        plan_ = collapsed(planBroadcast(io.input(0), io.input(1), dims));
        // Only addition and multiplication may exchange their operands without changing the
        // result; the others fall back to the general plan when the first operand is the repeated
        // one.
        layout_ = periodicLayout(io.input(0), io.input(1), dims, op_ == BinaryOp::kAdd || op_ == BinaryOp::kMul);
        io.output(0).dims = dims;
    }

    // Takes over a following clamp and returns true only if no bound is set yet, as two ranges are
    // not combined here. After {0, 6} has been absorbed, another request is refused, as is any for
    // PRELU.
    bool absorbClamp(float lo, float hi) override {
        if (op_ == BinaryOp::kPreluSelect || activation_.min != -kInfinity || activation_.max != kInfinity) return false;
        activation_ = {lo, hi};
        return true;
    }

    bool sumClamp(float* lo, float* hi) const override { return clampOf(BinaryOp::kAdd, lo, hi); }
    bool productClamp(float* lo, float* hi) const override { return clampOf(BinaryOp::kMul, lo, hi); }

    void invoke(const NodeTensors& io) override {
        const float* a = io.input(0).dataAs<float>();
        const float* b = io.input(1).dataAs<float>();
        float* out = io.output(0).dataAs<float>();
        const ActivationRange act = activation_;
        if (layout_.periodic) {
            if (layout_.swapped) std::swap(a, b);
            const Tensor& repeated = io.input(layout_.swapped ? 0 : 1);
            const std::size_t count = io.output(0).elementCount();
            // With equal sizes, b advances together with a. Otherwise b stays at its start and is
            // reread once per period.
            bool whole = layout_.period == count;
            std::size_t period = layout_.period;
            if (repeated.elementCount() == 1) {
                // One value (also against a whole operand of its period): the vector loop over
                // stretches of kSingleStretch copies of it, each value meeting the same operand
                // as one at a time, the rest after.
                whole = false;
                period = kSingleStretch;
                single_.assign(period, *b);
                b = single_.data();
            }
            // A per-channel vector divides count exactly, so body equals count. A single value
            // against 1000 outputs gives a body of 768, and the remaining 232 are handled after
            // the ranges.
            const std::size_t body = whole ? count : count / period * period;
            // Ranges must begin on a multiple of the period, because b is passed from its start
            // without an offset; the second argument carries that unit.
            io.forEachValueRange(body, whole ? 1 : period, [&](std::size_t begin, std::size_t end) {
                cnn::kernels::binaryClamped(op_, a + begin, whole ? b + begin : b, whole ? end - begin : period,
                                            out + begin, end - begin, act.min, act.max);
            });
            if (body < count)  // a single value's copies, fewer than a stretch
                cnn::kernels::binaryClamped(op_, a + body, b, count - body, out + body, count - body, act.min, act.max);
            return;
        }
        // The operation becomes a compile-time constant here, so the choice in the lambda is
        // resolved once per instantiation instead of per element. In the PRELU case y is the slope
        // for negative x: -2 with slope 0.25 gives -0.5.
        cnn::kernels::withBinaryOp(op_, [&](auto kind) {
            constexpr BinaryOp kOp = decltype(kind)::value;
            applyBroadcast(plan_, a, b, out, [act](float x, float y) {
                const float v = kOp == BinaryOp::kAdd   ? x + y
                                : kOp == BinaryOp::kSub ? x - y
                                : kOp == BinaryOp::kMul ? x * y
                                : kOp == BinaryOp::kDiv ? x / y
                                                        : (x >= 0.0f ? x : x * y);
                return act.apply(v);
            });
        });
    }

private:
    // Reports the current clamp, including an absorbed one, if the kernel performs the operation
    // asked about; otherwise lo and hi are left untouched.
    bool clampOf(BinaryOp op, float* lo, float* hi) const {
        if (op_ != op) return false;
        *lo = activation_.min;
        *hi = activation_.max;
        return true;
    }

    BinaryOp op_;
    ActivationRange activation_;
    Broadcast plan_;
    Layout layout_;
    // Copies of a single repeated operand, refilled by invoke. Because invoke writes it, one
    // kernel object cannot serve two invocations at the same time.
    std::vector<float> single_;
};

// Maps each input value to one output value of the same shape. The bounds are used only by the
// clamp operation.
class Unary : public Kernel {
public:
    explicit Unary(UnaryOp op, float lo = -kInfinity, float hi = kInfinity) : op_(op), lo_(lo), hi_(hi) {}

    void prepare(const NodeTensors& io) override {
        expectInputs(io, 1, 1);
        expectType(io.input(0), TensorType::kFloat32, "input");
        expectType(io.output(0), TensorType::kFloat32, "output");
        io.output(0).dims = io.input(0).dims;
    }

    void invoke(const NodeTensors& io) override {
        const float* in = io.input(0).dataAs<float>();
        float* out = io.output(0).dataAs<float>();
        const std::size_t count = io.input(0).elementCount();
        const UnaryOp op = op_;
        // Values do not depend on each other, so ranges may be split at any element.
        io.forEachValueRange(count, 1, [&](std::size_t begin, std::size_t end) {
            switch (op) {
            case UnaryOp::kClamp: cnn::kernels::clamp(in + begin, out + begin, end - begin, lo_, hi_); break;
            case UnaryOp::kLogistic:
                // The extremes stay finite: for -100 the exponential overflows to infinity and the
                // quotient is 0, while for 100 it nearly vanishes and the result is 1.
                for (std::size_t i = begin; i < end; ++i) out[i] = 1.0f / (1.0f + std::exp(-in[i]));
                break;
            case UnaryOp::kExp:
                for (std::size_t i = begin; i < end; ++i) out[i] = std::exp(in[i]);
                break;
            }
        });
    }

    // A clamp that only narrows: the producer may apply it instead.
    bool clampRange(float* lo, float* hi) const override {
        if (op_ != UnaryOp::kClamp) return false;
        *lo = lo_;
        *hi = hi_;
        return true;
    }

private:
    UnaryOp op_;
    float lo_, hi_;
};

}  // namespace

std::unique_ptr<Kernel> makeAdd(const format::Operator& op) {
    // An operator without options is treated as having no activation.
    auto* o = builtinOptions<format::AddOptions>(op, format::BuiltinOptions::AddOptions);
    return std::make_unique<Binary>(BinaryOp::kAdd, o ? o->fused_activation_function() : format::ActivationFunctionType::NONE);
}

std::unique_ptr<Kernel> makeMul(const format::Operator& op) {
    auto* o = builtinOptions<format::MulOptions>(op, format::BuiltinOptions::MulOptions);
    return std::make_unique<Binary>(BinaryOp::kMul, o ? o->fused_activation_function() : format::ActivationFunctionType::NONE);
}

std::unique_ptr<Kernel> makePrelu(const format::Operator&) {
    return std::make_unique<Binary>(BinaryOp::kPreluSelect, format::ActivationFunctionType::NONE);
}

// The infinite upper bound leaves only the lower limit in effect.
std::unique_ptr<Kernel> makeRelu(const format::Operator&) { return makeClamp(0.0f, kInfinity); }
std::unique_ptr<Kernel> makeRelu6(const format::Operator&) { return makeClamp(0.0f, 6.0f); }
std::unique_ptr<Kernel> makeLogistic(const format::Operator&) { return makeUnary(UnaryOp::kLogistic); }

std::unique_ptr<Kernel> makeBinary(BinaryOp op) {
    return std::make_unique<Binary>(op, format::ActivationFunctionType::NONE);
}
std::unique_ptr<Kernel> makeClamp(float lo, float hi) { return std::make_unique<Unary>(UnaryOp::kClamp, lo, hi); }
std::unique_ptr<Kernel> makeUnary(UnaryOp op) { return std::make_unique<Unary>(op); }

}  // namespace qel::tflite::kernels
