/*
 * Holds a verified model together with the text of what the library reports about it. Report
 * formats each message and appends it under the lock, and takeMessages hands the text over. The
 * ModelBuffer constructor passes its own verifier and reporter to the library, then quotes the
 * collected messages if no model results.
 */
#include "cnn/tflite/model_buffer.h"

#include "utils/rassert/error.h"

#include <cstdio>

namespace qel::cnn::tflite_common_details {

namespace {
// Recorded for a message that formats to nothing.
constexpr const char* kEmptyMessageMarker = "0x0b284276";
}  // namespace

int QuietErrorReporter::Report(const char* format, std::va_list args) {
    std::va_list measure;
    // The measuring pass consumes its argument list, so it works on a copy and leaves `args` for
    // the pass that writes.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length == 0) {
        append(kEmptyMessageMarker);
        return 0;
    }
    if (length < 0) {  // not formattable: keep the format text itself
        append(format ? format : kEmptyMessageMarker);
        return 0;
    }
    // One character more than the text, for the terminator vsnprintf writes; the resize below
    // drops it again.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    const int written = std::vsnprintf(text.data(), text.size(), format, args);
    QEL_ASSERT_BARE(written == length, 0xa3780f9e);
    text.resize(static_cast<std::size_t>(length));
    append(text);
    return 0;
}

void QuietErrorReporter::append(const std::string& text) {
    std::lock_guard<std::mutex> guard(_lock);
    if (!_messages.empty()) _messages += " : ";
    _messages += text;
}

std::string QuietErrorReporter::takeMessages() {
    std::lock_guard<std::mutex> guard(_lock);
    std::string taken = std::move(_messages);
    // A moved-from string has unspecified contents, so the clear is what guarantees an empty
    // start.
    _messages.clear();
    return taken;
}

bool Verifier::Verify(const char* data, int length, qel::tflite::ErrorReporter* reporter) {
    const qel::tflite::BuiltinOpResolver resolver;
    // The sign test comes first because a negative length would turn into a huge size_t.
    return length >= 0 && qel::tflite::Verify(data, static_cast<std::size_t>(length), resolver, reporter);
}

ModelBuffer::ModelBuffer(const std::vector<char>& bytes) : _bytes(bytes) {
    // Everything passed here is a member declared before _model, so it is destroyed after it.
    _model = qel::tflite::FlatBufferModel::VerifyAndBuildFromBuffer(_bytes.data(), _bytes.size(), &_verifier, &_reporter);
    if (!_model) failWithLibraryText(_reporter.takeMessages(), 0x7ba441d8);
}

void failWithLibraryText(const std::string& text, std::uint32_t code) {
    utils::rassert::failWithText(text, code);
}

}  // namespace qel::cnn::tflite_common_details
