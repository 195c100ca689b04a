// `.tflite` model bytes through the engine's interpreter: verification against its operator
// set, building, allocation and one invoke on zero inputs (two threads for inputs of odd
// length).
#include <cstdarg>
#include <memory>

#include "cnn/tflite/interpreter/interpreter.h"
#include "cnn/tflite/interpreter/interpreter_builder.h"
#include "cnn/tflite/interpreter/model.h"
#include "cnn/tflite/interpreter/op_resolver.h"
#include "fuzz/fuzz_support.h"

namespace {

class Silent : public qel::tflite::ErrorReporter {
public:
    int Report(const char*, std::va_list) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Silent reporter;
    static const qel::tflite::BuiltinOpResolver resolver;
    vultex_fuzz::refusalsAllowed([&] {
        if (!qel::tflite::Verify(data, size, resolver, &reporter)) return;
        const auto model = qel::tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(data), size,
                                                                         &reporter);
        if (!model) return;
        std::unique_ptr<qel::tflite::Interpreter> interpreter;
        if (qel::tflite::InterpreterBuilder(*model, resolver)(&interpreter, size % 2 ? 2 : 1) != qel::tflite::kOk)
            return;
        if (interpreter->AllocateTensors() != qel::tflite::kOk) return;
        interpreter->Invoke();
    });
    return 0;
}
