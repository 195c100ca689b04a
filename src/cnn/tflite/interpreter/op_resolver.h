#pragma once
// The operator set of an interpreter: every built-in kernel of this interpreter plus the
// custom operators that the caller adds by name. Not safe to modify while in use.
#include "cnn/tflite/interpreter/custom_op.h"

#include <map>
#include <string>

namespace qel::tflite {

class BuiltinOpResolver {
public:
    // Adds or replaces a custom operator, accepted for operator versions min to max.
    void AddCustom(const std::string& name, const Registration* registration, int min_version = 1, int max_version = 1);
    // Null when no custom operator of that name accepts the version.
    const Registration* FindCustom(const std::string& name, int version) const;
    bool HasBuiltin(int code) const;

private:
    struct Custom {
        const Registration* registration;
        int min_version;
        int max_version;
    };
    std::map<std::string, Custom> custom_;
};

}  // namespace qel::tflite
