/*
 * Looks up custom operators in a map by name and version, and built-in ones by whether a kernel is
 * found for their code.
 */
#include "cnn/tflite/interpreter/op_resolver.h"

#include "cnn/tflite/interpreter/kernels/kernel.h"

namespace qel::tflite {

void BuiltinOpResolver::AddCustom(const std::string& name, const Registration* registration, int min_version, int max_version) {
    // Adding a name again replaces its version range too, so ranges never accumulate.
    custom_[name] = {registration, min_version, max_version};
}

const Registration* BuiltinOpResolver::FindCustom(const std::string& name, int version) const {
    const auto found = custom_.find(name);
    if (found == custom_.end() || version < found->second.min_version || version > found->second.max_version) return nullptr;
    return found->second.registration;
}

bool BuiltinOpResolver::HasBuiltin(int code) const { return kernels::findBuiltinKernel(code) != nullptr; }

}  // namespace qel::tflite
