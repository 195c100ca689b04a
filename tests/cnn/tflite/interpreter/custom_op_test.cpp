// Custom operators: registration by name and version, prepare and invoke callbacks, the
// node's data and error reports.
#include "support/tflite_model_writer.h"
#include "cnn/tflite/interpreter/test_support.h"

using namespace qel::tflite;
using namespace qel::tflite::testing;

namespace {

// Global because the free callback is a plain function that has nowhere else to count; the test
// resets it before use.
int frees = 0;

// Doubles its float input; prepare insists on one input of the output's shape.
Status prepareDouble(Context* context, Node* node) {
    QEL_TFLITE_ENSURE_EQ(context, NumInputs(node), 1);
    // Compares the ranks only, not the dimensions themselves.
    QEL_TFLITE_ENSURE_EQ(context, NumDimensions(GetInput(context, node, 0)), NumDimensions(GetOutput(context, node, 0)));
    return kOk;
}

Status invokeDouble(Context* context, Node* node) {
    const Tensor* in = GetInput(context, node, 0);
    Tensor* out = GetOutput(context, node, 0);
    // The factor was allocated by initDouble and reaches the node as user_data.
    const float factor = *static_cast<const float*>(node->user_data);
    for (std::size_t i = 0; i < in->elementCount(); ++i) out->dataAs<float>()[i] = factor * in->dataAs<float>()[i];
    return kOk;
}

// The returned pointer belongs to the node until freeDouble deletes it, so both must agree on the
// type float.
void* initDouble(Context*, const char*, std::size_t) { return new float(2.0f); }
void freeDouble(Context*, void* data) {
    delete static_cast<float*>(data);
    ++frees;
}

Registration doubleRegistration() {
    Registration r;
    r.init = initDouble;
    r.free = freeDouble;
    r.prepare = prepareDouble;
    r.invoke = invokeDouble;
    return r;
}

std::vector<char> customModel(std::vector<int> out_shape, int version) {
    ModelWriter w;
    const int in = w.floatTensor("in", {1, 3});
    const int out = w.floatTensor("out", std::move(out_shape));
    w.customOp("Double", {in}, {out}, version);
    return w.finish({in}, {out});
}

TEST(TfliteCustomOps, RegisteredOperatorRuns) {
    // The resolver is given the registration's address, so the object must outlive the models;
    // being static, it does.
    static const Registration registration = doubleRegistration();
    frees = 0;
    {
        LoadedModel m;
        // Accepts versions 1 to 2; the model asks for 2, the upper end.
        m.resolver.AddCustom("Double", &registration, 1, 2);
        ASSERT_TRUE(m.load(customModel({1, 3}, 2))) << m.reporter.text;
        m.setInput(0, {1, -2, 3});
        ASSERT_EQ(m.interpreter->Invoke(), kOk);
        EXPECT_EQ(m.output(0), (std::vector<float>{2, -4, 6}));
    }
    // The inner scope has destroyed the interpreter, and its single node released its data exactly
    // once.
    EXPECT_EQ(frees, 1);

    LoadedModel old_version;
    // Versions 2 to 2 leave out the model's version 1, so loading fails although the name is
    // known.
    old_version.resolver.AddCustom("Double", &registration, 2, 2);
    EXPECT_FALSE(old_version.load(customModel({1, 3}, 1)));
    EXPECT_NE(old_version.reporter.text.find("Unsupported custom operator 'Double' version 1"), std::string::npos);

    LoadedModel wrong_rank;
    wrong_rank.resolver.AddCustom("Double", &registration);
    // The operator is found, but prepare fails while loading: input {1, 3} has rank 2 and output
    // {3} rank 1. The message shows both expressions of the check and their values.
    EXPECT_FALSE(wrong_rank.load(customModel({3}, 1)));
    EXPECT_NE(wrong_rank.reporter.text.find("NumDimensions(GetInput(context, node, 0)) != "
                                            "NumDimensions(GetOutput(context, node, 0)) (2 != 1)"),
              std::string::npos)
        << wrong_rank.reporter.text;
}

}  // namespace
