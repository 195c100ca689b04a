#pragma once
// A .tflite model read from bytes or a file. Bytes given by the caller are not copied (unless
// misaligned) and must outlive the model; the flatbuffer structure is always verified
// before use. Immutable after construction: interpreters of one model may run on several
// threads.
#include "cnn/tflite/interpreter/error_reporter.h"
#include "cnn/tflite/interpreter/op_resolver.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace qel::tflite {

namespace format { struct Model; }

// An extra check run by VerifyAndBuildFromBuffer before the model is built.
class TfLiteVerifier {
public:
    virtual ~TfLiteVerifier() = default;
    virtual bool Verify(const char* data, int length, ErrorReporter* reporter) = 0;
};

// True when the bytes are a well-formed model whose graph the interpreter can run with the
// resolver's operators; otherwise reports the first problem and returns false.
bool Verify(const void* data, std::size_t length, const BuiltinOpResolver& resolver, ErrorReporter* reporter);

class FlatBufferModel {
public:
    // Null on failure, after reporting why.
    static std::unique_ptr<FlatBufferModel> BuildFromBuffer(const char* data, std::size_t length,
                                                            ErrorReporter* reporter = DefaultErrorReporter());
    static std::unique_ptr<FlatBufferModel> VerifyAndBuildFromBuffer(const char* data, std::size_t length,
                                                                     TfLiteVerifier* extra_verifier = nullptr,
                                                                     ErrorReporter* reporter = DefaultErrorReporter());
    static std::unique_ptr<FlatBufferModel> BuildFromFile(const std::string& path,
                                                          ErrorReporter* reporter = DefaultErrorReporter());

    const format::Model* GetModel() const { return model_; }
    ErrorReporter* error_reporter() const { return reporter_; }

private:
    FlatBufferModel(const format::Model* model, std::vector<char> owned, ErrorReporter* reporter)
        : owned_(std::move(owned)), model_(model), reporter_(reporter) {}
    static std::unique_ptr<FlatBufferModel> build(const char* data, std::size_t length, std::vector<char> owned,
                                                  ErrorReporter* reporter);

    std::vector<char> owned_;
    const format::Model* model_;
    ErrorReporter* reporter_;
};

}  // namespace qel::tflite
