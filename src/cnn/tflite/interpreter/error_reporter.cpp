/*
 * Turns printf-style calls into calls of the one virtual Report that takes a va_list, and supplies
 * a default reporter writing to stderr.
 */
#include "cnn/tflite/interpreter/error_reporter.h"

#include <cstdio>

#include "utils/never_destroyed.h"

namespace qel::tflite {

int ErrorReporter::Report(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int result = Report(format, args);
    va_end(args);
    return result;
}

namespace {

class StderrReporter : public ErrorReporter {
public:
    using ErrorReporter::Report;
    int Report(const char* format, std::va_list args) override {
        const int written = std::vfprintf(stderr, format, args);
        std::fputc('\n', stderr);
        return written;
    }
};

}  // namespace

ErrorReporter* DefaultErrorReporter() {
    // The first call makes it, and later calls return the same object, so callers must not delete
    // it.
    static const qel::utils::NeverDestroyed<StderrReporter> reporter;
    return &*reporter;
}

}  // namespace qel::tflite
