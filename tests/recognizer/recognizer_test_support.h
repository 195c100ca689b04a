#pragma once
// Shared by the recognizer tests: an installation tree of configuration files in a temporary
// folder, reported errors of the frame, and the method name a recognizer writes.
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <opencv2/core/persistence.hpp>

#include <vector>

#include "api_base/api_object.h"
#include "config/config_with_overrides.h"
#include "recognizer/buffered_template.h"
#include "recognizer/method_params.h"
#include "recognizer/recognizer.h"
#include "recognizer/recognizer_factory.h"
#include "recognizer/roc_curve.h"
#include "support/engine_error.h"
#include "support/temp_path.h"
#include "support/template_streams.h"

namespace recognizer_test {

// A two-point ROC table: FAR and TAR from 0 at distance 0 to 1 at 10000.
inline constexpr const char* kRoc = "roc: [0, 0, 0, 0, 10000, 1, 1, 1]\n";

// The two-point table as a ROC curve.
inline murn::vultex::util::ROCCurve twoPointRoc() {
    cv::FileStorage storage(std::string("%YAML:1.0\n") + kRoc, cv::FileStorage::READ | cv::FileStorage::MEMORY);
    murn::vultex::ConfigWithOverrides config(&storage, 0, nullptr, nullptr);
    murn::vultex::util::ROCCurve curve;
    murn::vultex::util::readROCCurve(curve, config);
    return curve;
}

// The method of a name the engine knows.
inline const murn::vultex::MethodParams& method(const std::string& impl) { return *murn::vultex::findMethod(impl); }

inline const murn::vultex::MethodParams& method12() { return method("method12v30"); }

// A recognizer from a configuration file with `flags` and parameter overrides.
inline std::unique_ptr<murn::vultex::Recognizer> create(const std::string& path, std::uint32_t flags,
                                                        const std::vector<std::pair<const char*, double>>& overrides = {}) {
    std::vector<const char*> keys;
    std::vector<double> values;
    for (const auto& [key, value] : overrides) keys.push_back(key), values.push_back(value);
    return murn::vultex::createRecognizer(path.c_str(), static_cast<std::int32_t>(keys.size()), keys.data(),
                                          values.data(), flags, 0);
}

inline test_support::Bytes saved(const murn::vultex::Template& t) {
    test_support::RecordingStream out;
    t.save(out);
    return out.bytes();
}

// The saved form of a template of `method` made from `features` (main then small values).
inline test_support::Bytes savedTemplate(const murn::vultex::MethodParams& method, const std::vector<float>& features) {
    murn::vultex::TemplateChunkAllocator allocator(method);
    murn::vultex::BufferedTemplate t(method, features.data(), features.data() + method.feature_size, allocator);
    test_support::RecordingStream out;
    t.save(out);
    return out.bytes();
}

// ... with every value `value`.
inline test_support::Bytes savedTemplate(const murn::vultex::MethodParams& method, float value) {
    return savedTemplate(method, std::vector<float>(method.feature_size + method.small_feature_size, value));
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

// <root>/conf/vultex/ with files written into it.
struct ConfTree {
    std::string root = test_support::uniqueTempPath("recognizer_tree");
    std::string conf = root + "/conf/vultex";

    ConfTree() {
        ::mkdir(root.c_str(), 0755);
        ::mkdir((root + "/conf").c_str(), 0755);
        ::mkdir(conf.c_str(), 0755);
    }
    // Writes a YAML configuration and returns its path.
    std::string file(const std::string& name, const std::string& body) const {
        const std::string path = conf + "/" + name;
        writeText(path, "%YAML:1.0\n" + body);
        return path;
    }
    // A configuration of `impl_name` with the two-point table.
    std::string method(const std::string& name, const std::string& impl_name, const std::string& extra = "") const {
        return file(name, "recognizer_impl_name: \"" + impl_name + "\"\n" + kRoc + extra);
    }
};

// The error a call stored in its handle (raised false when none).
inline vultex_test::EngineError reported(void* exception) {
    if (!exception) return {0, "no error", false};
    std::unique_ptr<murn::vultex::apiException> e(
        static_cast<murn::vultex::apiException*>(static_cast<murn::vultex::apiObject*>(exception)));
    return {static_cast<std::uint32_t>(e->code), e->message};
}

inline std::string methodName(const murn::vultex::Recognizer& recognizer) {
    test_support::RecordingStream out;
    void* exception = nullptr;
    recognizer.getMethodName(out, &exception);
    const test_support::Bytes bytes = out.bytes();
    return reported(exception).raised ? "<error>" : std::string(bytes.begin(), bytes.end());
}

}  // namespace recognizer_test
