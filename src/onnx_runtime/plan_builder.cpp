/*
 * Turns an ONNX graph into interpreter tensors and an ordered list of steps. Builder::translate
 * indexes who reads each name, stores the initializers and graph inputs as tensors, then hands
 * each node in graph order to translateOperator, which calls back into the builder. Node
 * translations read operands through input, change layout through plain and channelsLast, and add
 * results through emit and define. The shared state is the name-to-value map, the growing tensor
 * list and the current node, so the node helpers work only while a node is set. Whatever the plan
 * can't run ends in a NotPlanned exception.
 */
#include "onnx_runtime/plan_builder.h"

#include "cnn/tflite/interpreter/kernels/kernels.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace ort_runtime::plan {

namespace kernels = qel::tflite::kernels;
using qel::tflite::fail;

namespace {

// Each entry names the source axis of an output axis: a tensor of [1, 3, 4, 5] in ONNX order
// becomes [1, 4, 5, 3].
constexpr int kToChannelsLast[] = {0, 2, 3, 1};
// The inverse permutation: [1, 4, 5, 3] goes back to [1, 3, 4, 5].
constexpr int kToPlain[] = {0, 3, 1, 2};

// Other element types map to kNoType, which addStored turns into NotPlanned.
TensorType tensorType(int onnx_type) {
    switch (onnx_type) {
    case onnx::TensorProto::FLOAT: return TensorType::kFloat32;
    case onnx::TensorProto::INT64: return TensorType::kInt64;
    case onnx::TensorProto::INT32: return TensorType::kInt32;
    default: return TensorType::kNoType;
    }
}

std::vector<int> dimsOf(const google::protobuf::RepeatedField<std::int64_t>& dims, const std::string& name) {
    std::vector<int> result;
    for (std::int64_t d : dims) {
        // ONNX dimensions are 64-bit while tensors here use int. Zero passes, so an empty stored
        // tensor is accepted; graph inputs are held to at least 1 in readInputs.
        if (d < 0 || d > INT_MAX) throw NotPlanned("tensor '" + name + "' has a dimension out of range");
        result.push_back(static_cast<int>(d));
    }
    return result;
}

// The bytes of a stored tensor in its element type (float, int64 or int32).
std::vector<unsigned char> storedBytes(const onnx::TensorProto& t, TensorType type, std::size_t count) {
    const std::size_t size = qel::tflite::elementSize(type);
    std::vector<unsigned char> bytes(count * size);
    if (t.data_location() == onnx::TensorProto::EXTERNAL) throw NotPlanned("tensor '" + t.name() + "' is stored outside the model");
    // Reads one of the typed repeated fields. The element count is compared first, so a short
    // field can't be indexed past its end, and memcpy writes each value into the byte buffer
    // without an aligned typed pointer.
    auto copy = [&](const auto& field) {
        if (static_cast<std::size_t>(field.size()) != count) throw NotPlanned("tensor '" + t.name() + "' does not hold its shape");
        for (std::size_t i = 0; i < count; ++i) {
            if (type == TensorType::kFloat32) {
                const float v = static_cast<float>(field.Get(static_cast<int>(i)));
                std::memcpy(bytes.data() + i * size, &v, size);
            } else if (type == TensorType::kInt64) {
                const std::int64_t v = static_cast<std::int64_t>(field.Get(static_cast<int>(i)));
                std::memcpy(bytes.data() + i * size, &v, size);
            } else {
                const std::int32_t v = static_cast<std::int32_t>(field.Get(static_cast<int>(i)));
                std::memcpy(bytes.data() + i * size, &v, size);
            }
        }
    };
    if (t.has_raw_data()) {
        // Raw bytes are copied unchanged, so only their total length can be compared with the
        // shape. ONNX defines raw_data as little-endian, which the copy takes to be the host's
        // order too.
        if (t.raw_data().size() != bytes.size()) throw NotPlanned("tensor '" + t.name() + "' does not hold its shape");
        if (!bytes.empty()) std::memcpy(bytes.data(), t.raw_data().data(), bytes.size());
    } else if (type == TensorType::kFloat32) {
        copy(t.float_data());
    } else if (type == TensorType::kInt64) {
        copy(t.int64_data());
    } else {
        copy(t.int32_data());
    }
    return bytes;
}

}  // namespace

// Keeps a reference to the model, and later pointers to its nodes, so the model must outlive the
// builder. The empty domain and "ai.onnx" both mean the standard operator set; opset_ stays 0 when
// neither is imported.
Builder::Builder(const onnx::ModelProto& model) : model_(model) {
    for (const auto& o : model.opset_import())
        if (o.domain().empty() || o.domain() == "ai.onnx") opset_ = o.version();
}

void Builder::notPlanned(const std::string& what) const {
    throw NotPlanned("operator " + node_->op_type() + (node_->name().empty() ? "" : " ('" + node_->name() + "')") +
                     " " + what);
}

// ONNX marks an omitted optional input in the middle of the list with an empty name, so a position
// within input_size() may still be absent.
bool Builder::hasInput(int i) const { return i < node_->input_size() && !node_->input(i).empty(); }

Value Builder::input(int i) const {
    if (!hasInput(i)) notPlanned("lacks input " + std::to_string(i));
    const auto found = values_.find(node_->input(i));
    if (found == values_.end()) notPlanned("reads '" + node_->input(i) + "', which has no value");
    return found->second;
}

// Operator code reasons in ONNX axes, so a stored [N, H, W, C] is reported as [N, C, H, W].
// Indexing up to dims[3] relies on channels_last being set for 4-D tensors alone.
std::vector<int> Builder::shape(const Value& v) {
    const std::vector<int>& dims = tensor(v).dims;
    if (!v.channels_last) return dims;
    return {dims[0], dims[3], dims[1], dims[2]};
}

Value Builder::plain(const Value& v) {
    if (!v.channels_last) return v;
    // A value read by several nodes in ONNX order is converted once, and later callers share the
    // tensor.
    if (const auto done = plain_of_.find(v.tensor); done != plain_of_.end()) return {done->second, false};
    // The dimensions are copied, not referenced, because emit appends to tensors_ and may move
    // every element.
    const std::vector<int> dims = tensor(v).dims;
    // With one channel or one pixel both orders hold the same sequence.
    const bool same = dims[3] == 1 || (dims[1] == 1 && dims[2] == 1);
    // When the sequence is the same a reshape replaces the transpose: a stored [1, 1, 1, 8]
    // becomes [1, 8, 1, 1] with its values in the same order.
    const int made = same ? emit(kernels::makeReshape(shape(v)), {v.tensor}, tensor(v).type, -1, "/plain")
                          : emit(kernels::makeTranspose({kToPlain, kToPlain + 4}), {v.tensor}, tensor(v).type, -1, "/plain");
    // Both directions are recorded, so asking later for the channels-last form of the new tensor
    // gives back the original without another step.
    plain_of_[v.tensor] = made;
    channels_last_of_[made] = v.tensor;
    return {made, false};
}

Value Builder::channelsLast(const Value& v) {
    if (v.channels_last) return v;
    if (tensor(v).dims.size() != 4) notPlanned("needs a 4-D input");
    // The lookup also finds the source of a tensor that plain() made, so converting there and back
    // adds nothing.
    if (const auto done = channels_last_of_.find(v.tensor); done != channels_last_of_.end()) return {done->second, true};
    const int made = emit(kernels::makeTranspose({kToChannelsLast, kToChannelsLast + 4}), {v.tensor}, tensor(v).type, -1,
                          "/channels_last");
    channels_last_of_[v.tensor] = made;
    plain_of_[made] = v.tensor;
    return {made, true};
}

// Shape-like operands must be known while the plan is built. This works for initializers and
// equally for results that emit folded, such as arithmetic on the output of Shape. 32-bit values
// are widened.
std::vector<std::int64_t> Builder::constantInts(int i) {
    const Value v = input(i);
    const Tensor& t = tensor(v);
    if (!t.is_constant) notPlanned("with input " + std::to_string(i) + " computed at run time");
    std::vector<std::int64_t> values(t.elementCount());
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (t.type == TensorType::kInt64) values[k] = t.dataAs<std::int64_t>()[k];
        else if (t.type == TensorType::kInt32) values[k] = t.dataAs<std::int32_t>()[k];
        else notPlanned("with input " + std::to_string(i) + " that does not hold integers");
    }
    return values;
}

std::vector<float> Builder::constantFloats(const Value& v) {
    const Tensor& t = tensor(v);
    if (!t.is_constant || t.type != TensorType::kFloat32) notPlanned("with a parameter that is not a stored float tensor");
    const float* data = t.dataAs<float>();
    // Returns a copy, so callers such as conv can rescale weights while the stored tensor stays
    // intact for its other readers.
    return {data, data + t.elementCount()};
}

int Builder::addConstant(TensorType type, const std::vector<int>& dims, const void* data, const std::string& name) {
    Tensor t;
    t.type = type;
    t.dims = dims;
    t.name = name;
    t.is_constant = true;
    t.bytes = qel::tflite::checkedElementCount(dims, qel::tflite::elementSize(type)) * qel::tflite::elementSize(type);
    // At least one byte is requested, so a tensor with a zero dimension still gets a buffer while
    // its byte count stays 0.
    t.storage = qel::tflite::AlignedBytes(std::max<std::size_t>(t.bytes, 1));
    if (t.bytes) std::memcpy(t.storage.data(), data, t.bytes);
    // The pointer is taken before the tensor moves into the list, so it relies on AlignedBytes
    // keeping its buffer when moved. Growth of tensors_ relies on the same.
    t.data = t.storage.data();
    tensors_.push_back(std::move(t));
    return static_cast<int>(tensors_.size() - 1);
}

int Builder::addFloats(const std::vector<int>& dims, const std::vector<float>& values, const std::string& name) {
    return addConstant(TensorType::kFloat32, dims, values.data(), name);
}

int Builder::addInts(const std::vector<int>& values, const std::string& name) {
    return addConstant(TensorType::kInt32, {static_cast<int>(values.size())}, values.data(), name);
}

int Builder::emit(std::unique_ptr<kernels::Kernel> kernel, const std::vector<int>& inputs, TensorType type,
                  int builtin_code, const std::string& suffix) {
    Tensor out;
    out.type = type;
    out.name = (node_->output_size() ? node_->output(0) : node_->op_type()) + suffix;
    // Appending may reallocate the list, so a Tensor reference obtained before emit or addConstant
    // must not be used afterwards. Indices stay valid.
    tensors_.push_back(std::move(out));
    const int index = static_cast<int>(tensors_.size() - 1);
    const std::vector<int> outputs = {index};
    const kernels::NodeTensors io(tensors_, inputs, outputs);
    // The new tensor has a type and a name but no dimensions; prepare has to fill them in, since
    // the folding below and later calls of shape() read them.
    kernel->prepare(io);
    // Absent inputs (-1) count as constant, so a missing optional operand does not prevent
    // folding.
    const bool constant = std::all_of(inputs.begin(), inputs.end(), [&](int i) { return i < 0 || tensor(i).is_constant; });
    if (constant) {
        Tensor& t = tensor(index);
        t.bytes = qel::tflite::checkedElementCount(t.dims, qel::tflite::elementSize(t.type)) * qel::tflite::elementSize(t.type);
        // The output needs its storage before invoke can write to it. The kernel is then dropped,
        // and no step is recorded.
        t.storage = qel::tflite::AlignedBytes(std::max<std::size_t>(t.bytes, 1));
        t.data = t.storage.data();
        kernel->invoke(io);
        t.is_constant = true;
        return index;
    }
    qel::tflite::Interpreter::Step step;
    // Unnamed nodes are labelled by their output tensor, so that a step can still be told apart.
    step.name = node_->op_type() + " '" + (node_->name().empty() ? tensor(index).name : node_->name()) + "'";
    step.builtin_code = builtin_code;
    step.inputs = inputs;
    step.outputs = outputs;
    step.kernel = std::move(kernel);
    steps_.push_back(std::move(step));
    return index;
}

// Outputs the node does not list, or lists with an empty name, are ignored, so translations may
// define output 0 without testing for it.
void Builder::define(int i, Value v) {
    if (i < node_->output_size() && !node_->output(i).empty()) values_[node_->output(i)] = v;
}

const onnx::NodeProto* Builder::soleReader(int i) const {
    if (i >= node_->output_size()) return nullptr;
    const std::string& name = node_->output(i);
    // A graph output must keep its own value, so a node that produces one can't be merged into its
    // reader.
    for (const auto& output : model_.graph().output())
        if (output.name() == name) return nullptr;
    const auto found = readers_.find(name);
    // Readers are counted per use: a node that takes the same name twice appears twice in the list
    // and does not qualify as sole reader.
    return found != readers_.end() && found->second.size() == 1 ? found->second[0] : nullptr;
}

const Value* Builder::find(const std::string& name) const {
    const auto found = values_.find(name);
    return found == values_.end() ? nullptr : &found->second;
}

// Takes effect when translate reaches the node. The caller must bind the skipped node's output
// itself, as conv does with defineName, or later readers find no value.
void Builder::skipNode(const onnx::NodeProto* node) { skipped_.push_back(node); }

int Builder::addStored(const onnx::TensorProto& t) {
    const TensorType type = tensorType(t.data_type());
    if (type == TensorType::kNoType) throw NotPlanned("stored tensor '" + t.name() + "' has an element type the plan does not run");
    const std::vector<int> dims = dimsOf(t.dims(), t.name());
    const std::size_t count = qel::tflite::checkedElementCount(dims, qel::tflite::elementSize(type));
    // The temporary byte vector lives until the end of the full expression, long enough for
    // addConstant to copy from it.
    return addConstant(type, dims, storedBytes(t, type, count).data(), t.name());
}

void Builder::readInitializers() {
    for (const auto& t : model_.graph().initializer()) values_[t.name()] = {addStored(t), false};
}

void Builder::readInputs() {
    for (const auto& input : model_.graph().input()) {
        // A model may list its initializers among the graph inputs as well. Those already have
        // values and must not become inputs that a caller has to feed.
        if (values_.count(input.name())) continue;  // an initializer
        const auto& type = input.type().tensor_type();
        if (type.elem_type() != onnx::TensorProto::FLOAT) throw NotPlanned("input '" + input.name() + "' is not a float tensor");
        std::vector<int> dims;
        for (const auto& d : type.shape().dim()) {
            // Kernels are prepared while the plan is built, so a symbolic or unset dimension can't
            // be carried along.
            if (!d.has_dim_value() || d.dim_value() < 1 || d.dim_value() > INT_MAX)
                throw NotPlanned("input '" + input.name() + "' has a shape that is not fixed");
            dims.push_back(static_cast<int>(d.dim_value()));
        }
        Tensor t;
        t.type = TensorType::kFloat32;
        t.dims = dims;
        t.name = input.name();
        // The count itself is dropped; the call is made for its check on the size. Unlike a
        // constant, an input gets no storage here.
        qel::tflite::checkedElementCount(dims, sizeof(float));
        tensors_.push_back(std::move(t));
        inputs_.push_back(static_cast<int>(tensors_.size() - 1));
        values_[input.name()] = {inputs_.back(), false};
    }
}

void Builder::translate() {
    // The index must be complete before the first node is translated, because soleReader looks
    // ahead to nodes that come later in the graph.
    for (const auto& n : model_.graph().node())
        for (const auto& name : n.input()) readers_[name].push_back(&n);
    // Initializers go first so that readInputs can recognise their names.
    readInitializers();
    readInputs();
    for (const auto& n : model_.graph().node()) {
        node_ = &n;
        // Nodes that an earlier translation has folded away are passed over before any check is
        // made on them.
        if (std::find(skipped_.begin(), skipped_.end(), &n) != skipped_.end()) continue;
        if (!n.domain().empty() && n.domain() != "ai.onnx") notPlanned("of domain '" + n.domain() + "'");
        try {
            if (!translateOperator(*this)) notPlanned("is not on the kernel plan");
        } catch (const qel::tflite::ModelError& e) {
            notPlanned(std::string("does not fit the plan: ") + e.what());
        }
    }
    node_ = nullptr;
    for (const auto& output : model_.graph().output()) {
        const auto found = values_.find(output.name());
        if (found == values_.end()) throw NotPlanned("output '" + output.name() + "' has no value");
        if (output.type().tensor_type().elem_type() != onnx::TensorProto::FLOAT)
            throw NotPlanned("output '" + output.name() + "' is not a float tensor");
        Tensor& t = tensor(found->second);
        // A folded output has no step that computes it, and an input passed straight through is
        // accepted because it is not constant.
        if (t.is_constant || t.type != TensorType::kFloat32)
            throw NotPlanned("output '" + output.name() + "' is not computed from the inputs");
        if (found->second.channels_last) {
            // plain() may emit a step, and emit takes names from the current node. No node is
            // current after the loop, so a local Transpose stands in, and node_ is cleared again
            // before that local goes out of scope.
            onnx::NodeProto convert;
            convert.set_op_type("Transpose");
            convert.add_output(output.name());
            node_ = &convert;
            outputs_.push_back(plain(found->second).tensor);
            node_ = nullptr;
        } else {
            outputs_.push_back(found->second.tensor);
        }
    }
}

}  // namespace ort_runtime::plan
