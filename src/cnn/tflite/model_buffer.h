#pragma once
// A TensorFlow Lite model held once per adapter: its own copy of the flatbuffer bytes, the
// verified model built from them, and the reporter that collects the interpreter library's
// messages as text for the engine errors that quote them.
//
// Thread-safety: immutable after construction except the reporter, whose messages are
// guarded by its own lock; interpreters of one model may report from several threads.
#include "cnn/tflite/interpreter/model.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qel::cnn::tflite_common_details {

// Collects messages, joined by " : ", until they are taken.
class QuietErrorReporter : public qel::tflite::ErrorReporter {
public:
    using qel::tflite::ErrorReporter::Report;
    int Report(const char* format, std::va_list args) override;
    // Returns the collected messages and leaves the reporter empty.
    std::string takeMessages();

private:
    void append(const std::string& text);

    std::mutex _lock;
    std::string _messages;
};

// Well-formed flatbuffer, sound graph, and every operator known to the built-in resolver.
class Verifier : public qel::tflite::TfLiteVerifier {
public:
    bool Verify(const char* data, int length, qel::tflite::ErrorReporter* reporter) override;
};

class ModelBuffer {
public:
    // Copies the bytes and builds the verified model; fails with code 0x7ba441d8 and the
    // collected messages.
    explicit ModelBuffer(const std::vector<char>& bytes);
    ModelBuffer(const ModelBuffer&) = delete;
    ModelBuffer& operator=(const ModelBuffer&) = delete;

    QuietErrorReporter& reporter() { return _reporter; }
    const qel::tflite::FlatBufferModel& model() const { return *_model; }

private:
    QuietErrorReporter _reporter;
    Verifier _verifier;
    std::vector<char> _bytes;
    std::unique_ptr<qel::tflite::FlatBufferModel> _model;
};

// Raises "Assertion failed (<text>), error code: 0x<code>." for failures that quote the
// interpreter library's messages.
[[noreturn]] void failWithLibraryText(const std::string& text, std::uint32_t code);

}  // namespace qel::cnn::tflite_common_details
