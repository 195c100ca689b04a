/*
 * Turns the exception runFrame has caught into an error object the caller can own, and raises the
 * null and wrong handle failures that reach callers by that same path.
 */
#include "api_base/frame.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <exception>
#include <new>
#include <string>

#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

std::string suffix(WrapCode wrap) {
    return " wrap code: " + qel::utils::rassert::formatCode(wrap) + ". sdk version: " + "3.25.0" + ".";
}

}  // namespace

apiException* translateCurrentException(WrapCode wrap) noexcept {
    auto code = static_cast<std::int32_t>(wrap);
    try {
        try {
            // Rethrows the exception being handled so that the clauses below sort it by type. The
            // first match wins: one derived from both std::exception and boost::exception gets the
            // what() text.
            throw;
        } catch (const qel::utils::rassert::Error& e) {
            // Kept outside the inner try, so that the fallback still reports this code, not the
            // wrap code, if building the text or the object throws.
            code = e.code;
            return new apiException(e.code, e.message + suffix(wrap));
        } catch (const std::exception& e) {
            return new apiException(code, e.what() + suffix(wrap));
        } catch (const boost::exception& e) {
            return new apiException(code, boost::diagnostic_information(e, true) + suffix(wrap));
        } catch (const apiException& e) {
            code = e.code;
            // Already an error object's content, so code and text pass on without a suffix.
            return new apiException(e.code, e.message);
        } catch (...) {
            return new apiException(code, "Error: '...' exception," + suffix(wrap));
        }
    } catch (...) {
        // The text fits the string's inline buffer: only the object itself is allocated.
        return new (std::nothrow) apiException(code, "out of memory");
    }
}

void failNullHandle() { failNullArgument("handle"); }

void failNullArgument(const std::string& argument) {
    qel::utils::rassert::failAssertion(argument.c_str(), kNullHandleCode);
}

void failWrongHandle(const HandleKind& kind) {
    qel::utils::rassert::failExplained(kind.expression, kind.explanation, "", kind.code);
}

}  // namespace murn::vultex
