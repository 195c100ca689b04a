/*
 * Runs a stored TensorFlow Lite model as a network module. The constructor reads and checks the
 * model bytes; interpreters are fetched per workspace, not kept in the adapter. Each run goes
 * through prepared, which brings the interpreter to the module's input size, then invoke, which
 * fills the input and runs it, and then a step that copies the outputs out. Resizing re-targets
 * the interpreter and derives a flat output size from its new shapes, so later runs must follow
 * those sizes.
 */
#include "cnn/tflite/adapter_tflite.h"

#include "cnn/tflite/model_check_values.h"
#include "utils/binaryio/binaryio.h"
#include "utils/rassert/error.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace qel::cnn {

namespace {

using tflite_adapter_details::ModelInterpreter;
using tflite_common_details::failWithLibraryText;
using ModelTensor = qel::tflite::Tensor;

// Batch comes first and channels last, the same value order as Tensor, so input values can be
// copied straight across. The range check keeps the narrowing casts from changing a dimension.
std::vector<int> modelInputDims(const Size& size) {
    QEL_ASSERT_BARE(size.rows <= INT_MAX && size.cols <= INT_MAX && size.channels <= INT_MAX, 0x62d8a4f1);
    return {1, static_cast<int>(size.rows), static_cast<int>(size.cols), static_cast<int>(size.channels)};
}

// Compares all four dimensions, batch included. An interpreter without exactly one input, or whose
// input tensor is null, does not match.
bool inputMatches(const qel::tflite::Interpreter& interpreter, const Size& size) {
    if (interpreter.inputs().size() != 1) return false;
    const ModelTensor* input = interpreter.tensor(interpreter.inputs()[0]);
    return input && input->dims == modelInputDims(size);
}

// Gives the interpreter's one input the shape of `size` and allocates again.
void retarget(ModelInterpreter& model_interpreter, const Size& size) {
    // Tensors must be allocated again after the input shape changes, since Invoke needs memory
    // laid out for the new shapes. Input pointers taken before this call should be fetched anew.
    qel::tflite::Interpreter& interpreter = model_interpreter.interpreter();
    QEL_ASSERT_BARE(interpreter.inputs().size() == 1, 0x6ae56a37);
    if (interpreter.ResizeInputTensor(interpreter.inputs()[0], modelInputDims(size)) != qel::tflite::kOk)
        failWithLibraryText(model_interpreter.takeMessages(), 0x7d914cfb);
    if (interpreter.AllocateTensors() != qel::tflite::kOk) failWithLibraryText(model_interpreter.takeMessages(), 0x8ae9aa86);
}

std::string needText(const char* what, std::uint64_t need, int got) {
    return "Need " + std::to_string(need) + " " + what + ". Get " + std::to_string(got);
}

const float* values(const ModelTensor* tensor) { return tensor->dataAs<const float>(); }

}  // namespace

AdapterTFLite::AdapterTFLite(utils::binaryio::bifstream& stream, RuntimeSettings settings)
    : _settings(std::move(settings)) {
    read_sizes(stream);
    const std::int32_t length = utils::binaryio::loadIntBin(stream);
    // A negative length has to be caught here, because the cast below would turn it into a huge
    // unsigned one.
    if (length < 0) throw std::length_error("vector");
    utils::binaryio::requireReadable(stream, static_cast<std::uint64_t>(length));
    std::vector<char> bytes(static_cast<std::size_t>(length), 0);
    stream.read(bytes.data(), bytes.size());
    const auto checks = tflite_common_details::modelCheckValues(bytes.data(), bytes.size());
    // The four stored values follow the model bytes and are compared in stream order, each read
    // moving the stream on by one. A mismatch stops construction before the model buffer is made.
    QEL_ASSERT_BARE(utils::binaryio::loadIntBin(stream) == checks[0], 0xe1526d2e);
    QEL_ASSERT_BARE(utils::binaryio::loadIntBin(stream) == checks[1], 0xbacf1016);
    QEL_ASSERT_BARE(utils::binaryio::loadIntBin(stream) == checks[2], 0x3ab64359);
    QEL_ASSERT_BARE(utils::binaryio::loadIntBin(stream) == checks[3], 0x8c529849);
    // Folds the model into the check value that read_sizes has already started, so the module's
    // hash covers its sizes and its model bytes.
    _hash ^= checks[0] ^ checks[1] ^ checks[2] ^ checks[3];
    _model = std::make_shared<tflite_common_details::ModelBuffer>(bytes);
}

AdapterTFLite::~AdapterTFLite() = default;

void AdapterTFLite::forward_impl(const Tensor& input, Tensor& output, Workspace* workspace) const {
    QEL_ASSERT_BARE(input.size() == _input_size, 0x80c65631);
    output.resize(_output_size, workspace);
    // The interpreter returned by invoke lives until the end of this whole statement, so the
    // output tensors stay valid while they are copied.
    writeOutputs(*invoke(input.data(), workspace), output);
}

void AdapterTFLite::forwardOutputs(const float* input, float* output, std::size_t capacity,
                                   std::vector<std::vector<int>>& output_shapes, Workspace* workspace) const {
    // Held in a local because the output pointers below point into this interpreter; without a
    // workspace nothing else may keep it alive.
    const auto model_interpreter = invoke(input, workspace);
    std::vector<ModelTensor*> outputs;
    model_interpreter->getOutputTensors(outputs);
    std::uint64_t needed = 0;
    for (const ModelTensor* t : outputs) needed += t->elementCount();
    // The whole need is summed before the first write, so too small a capacity fails with the
    // caller's buffer and shapes untouched. Outputs of 4 and 6 values need a capacity of 10; no
    // header is written here.
    QEL_ASSERT_BARE(needed <= capacity, 0x9a27d5e5);
    output_shapes.clear();
    for (const ModelTensor* t : outputs) {
        output = std::copy_n(values(t), t->elementCount(), output);
        output_shapes.push_back(t->dims);
    }
}

float* AdapterTFLite::input_room(Workspace* workspace) const {
    if (!workspace) return nullptr;  // an interpreter made for one call only
    // Going through prepared settles the input shape first, so the address matches the one invoke
    // sees later as long as neither the module nor the workspace changes.
    const auto model_interpreter = prepared(workspace);
    qel::tflite::Interpreter& interpreter = model_interpreter->interpreter();
    return interpreter.tensor(interpreter.inputs()[0])->dataAs<float>();
}

// Fetches the interpreter, checks that it has one four-dimensional float input, re-targets it when
// another size left it different, and then compares each dimension. Both input_room and invoke
// rely on this, so they can use the input tensor without checks of their own.
std::shared_ptr<ModelInterpreter> AdapterTFLite::prepared(Workspace* workspace) const {
    auto model_interpreter = tflite_adapter_details::getModelInterpreter(_model, _settings, workspace);
    QEL_ASSERT_BARE(model_interpreter, 0x0bebf454);

    qel::tflite::Interpreter& interpreter = model_interpreter->interpreter();
    QEL_ASSERT_BARE(interpreter.inputs().size() == 1, 0x58d94b86);
    ModelTensor* model_input = interpreter.tensor(interpreter.inputs()[0]);
    QEL_ASSERT_BARE(model_input, 0x90290467);
    QEL_ASSERT_BARE(model_input->type == qel::tflite::TensorType::kFloat32, 0x632bf246);
    QEL_ASSERT_BARE(model_input->dims.size() == 4, 0xffd9475e);
    // An interpreter made or re-targeted for another input size follows the adapter's size.
    if (model_input->dims[0] == 1 && !inputMatches(interpreter, _input_size)) retarget(*model_interpreter, _input_size);
    // Read after the possible re-targeting, so these are the current dimensions. A batch other
    // than 1 is not re-targeted above and ends here with an error.
    const std::vector<int>& d = model_input->dims;
    if (d[0] != 1) failWithLibraryText("Need 1 channels. Get " + std::to_string(d[0]), 0xbb2fa65d);
    if (std::uint64_t(d[1]) != _input_size.rows) failWithLibraryText(needText("rows", _input_size.rows, d[1]), 0x8f8a13dd);
    if (std::uint64_t(d[2]) != _input_size.cols) failWithLibraryText(needText("cols", _input_size.cols, d[2]), 0xe3bdc300);
    if (std::uint64_t(d[3]) != _input_size.channels)
        failWithLibraryText(needText("channels", _input_size.channels, d[3]), 0x1ef34bd5);
    return model_interpreter;
}

std::shared_ptr<ModelInterpreter> AdapterTFLite::invoke(const float* input, Workspace* workspace) const {
    auto model_interpreter = prepared(workspace);
    qel::tflite::Interpreter& interpreter = model_interpreter->interpreter();
    float* const room = interpreter.tensor(interpreter.inputs()[0])->dataAs<float>();
    // A caller that wrote its values through input_room passes this same address, and the copy is
    // skipped. Otherwise exactly the module's input total is copied, so the caller must supply at
    // least that many floats.
    if (input != room) std::copy_n(input, _input_size.total(), room);

    if (interpreter.Invoke() != qel::tflite::kOk) failWithLibraryText(model_interpreter->takeMessages(), 0xa264a771);
    return model_interpreter;
}

void AdapterTFLite::writeOutputs(const ModelInterpreter& model_interpreter, Tensor& output) const {
    std::vector<ModelTensor*> outputs;
    model_interpreter.getOutputTensors(outputs);
    // Checked for every output before the layout is chosen, so the code below can rely on a
    // leading dimension of 1.
    for (const ModelTensor* t : outputs)
        if (t->dims.empty() || t->dims[0] != 1) failWithLibraryText("Batch dimension must be 1", 0x5de9a5b1);
    float* out = output.data();
    const std::uint64_t total = _output_size.total();
    const std::size_t n = outputs.size();
    const std::vector<int>& first = outputs[0]->dims;
    if (n == 1) {
        if (first.size() == 4) {
            QEL_ASSERT_BARE(std::uint64_t(first[1]) == _output_size.rows, 0x0594279e);
            QEL_ASSERT_BARE(std::uint64_t(first[2]) == _output_size.cols, 0xc7b58ddd);
            QEL_ASSERT_BARE(std::uint64_t(first[3]) == _output_size.channels, 0x3cfe46f4);
        } else if (first.size() == 3) {
            QEL_ASSERT_BARE(first[2] == 6, 0x8f771228);
            // The row count may exceed what the module's output holds; only the first values are
            // kept. With a total of 600 and an output of [1, 200, 6], 600 of the 1200 values are
            // copied, which is the first 100 rows.
            QEL_ASSERT_BARE(outputs[0]->elementCount() >= total, 0x4e1b7c3a);
        } else if (first.size() == 2) {
            QEL_ASSERT_BARE(_output_size.rows == 1, 0x37d4a514);
            QEL_ASSERT_BARE(_output_size.cols == 1, 0x3e54408a);
            QEL_ASSERT_BARE(std::uint64_t(first[1]) == _output_size.channels, 0xcf724696);
        } else {
            QEL_ASSERT_BARE(false, 0x6bb870cb);
        }
        std::copy_n(values(outputs[0]), total, out);
        return;
    }
    const std::vector<int>& second = outputs[1]->dims;
    if (n == 2 && first.size() == 4 && second.size() == 4) {
        // The two lengths must fill the output exactly: 10 and 5 values need a total of 15, with
        // the second output starting at index 10.
        QEL_ASSERT_BARE(first[1] == 1 && first[2] == 1 && second[1] == 1 && second[2] == 1 &&
                            std::uint64_t(first[3]) + std::uint64_t(second[3]) == total,
                        0x3db4df1a);
        out = std::copy_n(values(outputs[0]), first[3], out);
        std::copy_n(values(outputs[1]), second[3], out);
        return;
    }
    // Starts at n to leave one header float per output. Outputs of 4 and 6 values need 2 + 4 + 6 =
    // 12 floats: the numbers 4 and 6, then the 4 values, then the 6. Floats past the needed ones
    // are not written.
    std::uint64_t needed = n;
    for (const ModelTensor* t : outputs) needed += t->elementCount();
    QEL_ASSERT_BARE(needed <= total, 0x9a27d5e4);
    for (const ModelTensor* t : outputs) *out++ = static_cast<float>(static_cast<std::int32_t>(t->elementCount()));
    for (const ModelTensor* t : outputs) out = std::copy_n(values(t), t->elementCount(), out);
}

void AdapterTFLite::resize_input_impl(const Size& new_input_size, std::vector<std::vector<int>>& output_shapes,
                                      Workspace* workspace) {
    // The interpreter is used directly and not through prepared, which would first pull it back to
    // the module's old input size.
    const auto model_interpreter = tflite_adapter_details::getModelInterpreter(_model, _settings, workspace);
    // At the unchanged size only a single input that another size left behind is re-targeted.
    const qel::tflite::Interpreter& interpreter = model_interpreter->interpreter();
    if (new_input_size != _input_size ||
        (interpreter.inputs().size() == 1 && !inputMatches(interpreter, new_input_size)))
        retarget(*model_interpreter, new_input_size);
    // The interpreter's current shapes: one re-targeted earlier no longer has those it was built with.
    model_interpreter->getOutputShapes(output_shapes);
    // Counts one header float per output plus all values, the same sum writeOutputs makes for its
    // header layout. Shapes [1, 10, 4] and [1, 10, 2] give 2 + 40 + 20 = 62.
    std::int64_t total = static_cast<std::int64_t>(output_shapes.size());
    for (const auto& shape : output_shapes) {
        std::int64_t count = 1;
        for (const int d : shape) count *= d;
        total += count;
    }
    QEL_ASSERT_BARE(total > 0 && total <= INT32_MAX, 0x1c6f0b92);
    // The sizes change only after the steps above have succeeded, so a failure leaves the module
    // at its old sizes. The output becomes one column of channels, because the shapes may differ
    // between outputs.
    _input_size = new_input_size;
    _output_size = {static_cast<std::uint64_t>(total), 1, 1};
    _stored_output_shapes = output_shapes;
}

}  // namespace qel::cnn
