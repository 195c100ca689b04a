#pragma once
// The ONNX model runtime as the engine sees it: the shared library, opened with the dynamic
// loader, its function table and its environment.
//
// instance() keeps one object per CUDA choice for the life of the process, each created on
// first use under a lock of its own; later calls return it whatever the other options say.
// The object does not change after construction, so it may be used from any thread.
#include "onnx_runtime/ort_api.h"

#include <string>

namespace qel::data::context::v2 { class Context; }

namespace qel::inference {

struct OrtLibraryOptions {
    bool use_cuda = false;
    bool use_legacy = false;
    // Folder that holds onnxruntime.framework/; empty means the installation's library folder
    // (the folder of the binary that holds the engine), never the working directory.
    std::string library_path;
};

class OrtLibrary {
public:
    static OrtLibrary& instance(const OrtLibraryOptions& options);
    // The same options as leaves of a Context: `use_cuda` and `use_legacy` (bool, default false)
    // and `library_path` (text; absent or empty means unset).
    static OrtLibrary& instance(const data::context::v2::Context& options);

    // The file instance() loads for these options.
    static std::string libraryFile(const OrtLibraryOptions& options);
    // Opens the installation's runtime (the file of the default options) and makes one
    // environment, for the engine as it loads: what the runtime's libraries build at first use is
    // built then (onnx_runtime/lazy_statics.h). Kept open for the life of the process, apart from
    // instance()'s objects; a runtime that cannot be opened is left for the first model to report.
    static void openAtLoad() noexcept;

    // Opens the library file and creates its environment; `legacy` selects the table version.
    OrtLibrary(const std::string& file, bool legacy);
    ~OrtLibrary();
    OrtLibrary(const OrtLibrary&) = delete;
    OrtLibrary& operator=(const OrtLibrary&) = delete;

    const OrtApi* getApi() const;
    OrtEnv* getEnv() const;

    // Calls the library's exported CUDA provider entry and returns its status.
    OrtStatus* SessionOptionsAppendExecutionProvider_CUDA(OrtSessionOptions* options, int device) const;

private:
    void* handle_ = nullptr;
    const OrtApi* api_ = nullptr;
    OrtEnv* env_ = nullptr;
};

}  // namespace qel::inference
