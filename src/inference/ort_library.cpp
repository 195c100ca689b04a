/*
 * Opens the ONNX Runtime shared library, fetches its function table through the exported base
 * function and creates an environment. instance keeps at most two such objects, chosen by the CUDA
 * option alone, and creates them on demand. The constructor closes the library again before it
 * throws, while the getters throw when the pointer they return is null.
 */
#include "inference/ort_library.h"

#include "data/context/v2/context.h"
#include "inference/runtime_error.h"
#include "utils/binary_folder.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>

namespace qel::inference {
namespace {

const char* const kLibraryFile = "onnxruntime.framework/libonnxruntime.so";
const char* const kLegacyLibraryFile = "onnxruntime.framework/libonnxruntime_legacy.so";
const char* const kCudaProviderSymbol = "OrtSessionOptionsAppendExecutionProvider_CUDA";

using CudaProviderFn = OrtStatus* (*)(OrtSessionOptions*, int);

std::string loaderMessage() {
    // dlerror returns null when no error is pending, and reading the text clears it.
    const char* text = dlerror();
    return text ? text : "unknown loader error";
}

struct Slot {
    std::mutex lock;
    std::unique_ptr<OrtLibrary> library;
};

}  // namespace

std::string OrtLibrary::libraryFile(const OrtLibraryOptions& options) {
    const std::string folder = options.library_path.empty() ? utils::engineBinaryFolder() : options.library_path;
    return folder + "/" + (options.use_legacy ? kLegacyLibraryFile : kLibraryFile);
}

void OrtLibrary::openAtLoad() noexcept {
    // If opening throws, the static stays uninitialised and a later call tries again. The catch is
    // needed because an exception leaving a noexcept function would end the process.
    try {
        // Never destroyed, as instance()'s objects.
        static OrtLibrary* const opened = new OrtLibrary(libraryFile(OrtLibraryOptions()), false);
        static_cast<void>(opened);
    } catch (...) {
    }
}

OrtLibrary& OrtLibrary::instance(const OrtLibraryOptions& options) {
    // Never destroyed: adapters held by process-wide caches may outlive static destruction.
    static Slot* const slots = new Slot[2];
    Slot& slot = slots[options.use_cuda ? 1 : 0];
    std::lock_guard<std::mutex> guard(slot.lock);
    // When construction throws, the slot stays empty and the next call tries again, possibly with
    // another path. Once it is filled, the path and the legacy choice are ignored.
    if (!slot.library) slot.library = std::make_unique<OrtLibrary>(libraryFile(options), options.use_legacy);
    return *slot.library;
}

OrtLibrary& OrtLibrary::instance(const data::context::v2::Context& options) {
    OrtLibraryOptions read;
    read.use_cuda = options.get<bool>("use_cuda", false);
    read.use_legacy = options.get<bool>("use_legacy", false);
    read.library_path = options.get<std::string>("library_path", std::string());
    return instance(read);
}

OrtLibrary::OrtLibrary(const std::string& file, bool legacy) {
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of a run; RTLD_LOCAL keeps
    // the library's symbols from resolving those of libraries loaded later.
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) failWithRuntimeText("ERROR: " + file + " could not be loaded - " + loaderMessage(), 0x032ad038);
    auto entry = reinterpret_cast<OrtGetApiBaseFn>(dlsym(handle_, ORT_API_BASE_SYMBOL));
    if (!entry) {
        // Read before dlclose, which may replace the pending loader text. The library is closed by
        // hand because the destructor does not run after a throwing constructor.
        const std::string message = loaderMessage();
        dlclose(handle_);
        failWithRuntimeText("ERROR: " + file + " has no API base function - " + message, 0x4a7f85d1);
    }
    // The runtime returns null for a table version it does not support.
    api_ = entry()->GetApi(legacy ? ORT_API_VERSION_LEGACY : ORT_API_VERSION_CURRENT);
    if (!api_) return;  // getApi and getEnv report the missing table
    if (OrtStatus* status = api_->CreateEnv(2, "OnnxRuntime", &env_)) {
        const std::string message = api_->GetErrorMessage(status);
        api_->ReleaseStatus(status);
        dlclose(handle_);
        failWithRuntimeText(message, 0x5e1f0c2a);
    }
}

OrtLibrary::~OrtLibrary() {
    // The environment goes first, since the code that releases it lives in the library being
    // closed.
    if (env_) api_->ReleaseEnv(env_);
    if (handle_) dlclose(handle_);
}

const OrtApi* OrtLibrary::getApi() const {
    if (!api_) failWithRuntimeText("ERROR: uninitialized Runtime", 0xd6d1b198);
    return api_;
}

OrtEnv* OrtLibrary::getEnv() const {
    if (!env_) failWithRuntimeText("ERROR: uninitialized Ort Environment", 0xb3d16198);
    return env_;
}

OrtStatus* OrtLibrary::SessionOptionsAppendExecutionProvider_CUDA(OrtSessionOptions* options, int device) const {
    if (!options)
        failWithRuntimeText("ERROR: null OrtSessionOptions in SessionOptionsAppendExecutionProvider_CUDA", 0xd68fb198);
    if (!handle_) failWithRuntimeText("ERROR: null handle in SessionOptionsAppendExecutionProvider_CUDA", 0xdaaab198);
    // Clears any older loader error, so that a message read below comes from this lookup.
    dlerror();
    auto append = reinterpret_cast<CudaProviderFn>(dlsym(handle_, kCudaProviderSymbol));
    if (!append) failWithRuntimeText(loaderMessage(), 0x9384aad1);
    // The status is passed on unchecked and the caller must release it, as
    // ModelSession::checkStatus does.
    return append(options, device);
}

}  // namespace qel::inference
