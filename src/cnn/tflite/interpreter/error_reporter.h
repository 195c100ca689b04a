#pragma once
// Where the interpreter sends its diagnostics: printf-style messages, one per call.
// Implementations decide where the text goes; they must be safe to call from the threads
// that use the models reporting to them.
#include <cstdarg>

namespace qel::tflite {

class ErrorReporter {
public:
    virtual ~ErrorReporter() = default;
    virtual int Report(const char* format, std::va_list args) = 0;
    int Report(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Writes each message as one line on the standard error stream.
ErrorReporter* DefaultErrorReporter();

}  // namespace qel::tflite
