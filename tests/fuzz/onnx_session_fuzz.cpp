// ONNX model bytes through the runtime library's table: session creation, then one run with
// zero-filled inputs of the declared shapes (dynamic dimensions as 1) when the inputs are small.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "onnx_runtime/ort_api.h"

extern "C" const OrtApiBase* QelOrtGetApiBase(void);

namespace {

constexpr std::int64_t kMaxInputElements = 1 << 16;

// The table is fetched on the first call and kept for the life of the process.
const OrtApi& api() {
    static const OrtApi* table = QelOrtGetApiBase()->GetApi(ORT_API_VERSION_CURRENT);
    return *table;
}

// A null status means success. Any other status is owned by the caller, so it is released here and
// its message dropped; every call that returns a status goes through this function to avoid a
// leak.
bool ok(OrtStatus* status) {
    if (!status) return true;
    api().ReleaseStatus(status);
    return false;
}

// A zero tensor of the input's declared shape, or null when its type or size does not suit.
OrtValue* zeroInput(OrtSession* session, std::size_t index, OrtAllocator* allocator) {
    OrtTypeInfo* type = nullptr;
    if (!ok(api().SessionGetInputTypeInfo(session, index, &type))) return nullptr;
    const OrtTensorTypeAndShapeInfo* info = nullptr;
    OrtElementType element = ORT_ELEMENT_UNDEFINED;
    std::size_t rank = 0;
    std::vector<std::int64_t> dims;
    // The chain stops at the first failure, so later calls never see results that were not filled
    // in. The rank limit is checked before dims is sized from it.
    bool usable = ok(api().CastTypeInfoToTensorInfo(type, &info)) && ok(api().GetTensorElementType(info, &element)) &&
                  ok(api().GetDimensionsCount(info, &rank)) && rank <= 8;
    if (usable) {
        dims.resize(rank);
        usable = ok(api().GetDimensions(info, dims.data(), rank));
    }
    // The tensor info is a view into this type info, so the release has to wait until the
    // dimensions are copied out.
    api().ReleaseTypeInfo(type);
    std::int64_t elements = 1;
    for (std::int64_t& d : dims) {
        if (d < 0) d = 1;
        // Dimensions of -1, 3, 224, 224 count as 1 * 3 * 224 * 224 = 150528, above 65536, so that
        // input is not usable. A scalar has no dimensions and counts as 1 element.
        if (d > kMaxInputElements || (elements *= d) > kMaxInputElements) usable = false;
    }
    OrtValue* value = nullptr;
    if (usable && !ok(api().CreateTensorAsOrtValue(allocator, dims.data(), dims.size(), element, &value))) value = nullptr;
    return value;
}

void runOnce(OrtSession* session) {
    OrtAllocator* allocator = nullptr;
    std::size_t inputs = 0, outputs = 0;
    if (!ok(api().GetAllocatorWithDefaultOptions(&allocator)) || !ok(api().SessionGetInputCount(session, &inputs)) ||
        !ok(api().SessionGetOutputCount(session, &outputs)) || inputs > 16 || outputs > 16 || outputs == 0)
        return;
    std::vector<char*> input_names(inputs, nullptr), output_names(outputs, nullptr);
    std::vector<OrtValue*> values(inputs, nullptr), results(outputs, nullptr);
    bool ready = true;
    for (std::size_t i = 0; i < inputs; ++i) {
        // The call stands before "&& ready" so that it is made even after an earlier failure; the
        // other order would skip it.
        ready = ok(api().SessionGetInputName(session, i, allocator, &input_names[i])) && ready;
        values[i] = zeroInput(session, i, allocator);
        ready = ready && values[i];
    }
    for (std::size_t i = 0; i < outputs; ++i)
        ready = ok(api().SessionGetOutputName(session, i, allocator, &output_names[i])) && ready;
    // A failed run is an accepted outcome: ok() only releases its status, and the result is
    // ignored.
    if (ready)
        ok(api().Run(session, nullptr, input_names.data(), values.data(), inputs, output_names.data(), outputs,
                     results.data()));
    // Cleanup is reached whether or not the run took place. Slots start as null, so those never
    // filled are still null here. Names were allocated by the session through this allocator and
    // must go back to it.
    for (OrtValue* v : results) api().ReleaseValue(v);
    for (OrtValue* v : values) api().ReleaseValue(v);
    for (char* name : input_names) ok(api().AllocatorFree(allocator, name));
    for (char* name : output_names) ok(api().AllocatorFree(allocator, name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Environment and options are made once and shared by all inputs; only the session is made
    // anew for each one.
    static OrtEnv* env = [] {
        OrtEnv* e = nullptr;
        ok(api().CreateEnv(3, "fuzz", &e));
        return e;
    }();
    static OrtSessionOptions* options = [] {
        OrtSessionOptions* o = nullptr;
        ok(api().CreateSessionOptions(&o));
        ok(api().SetIntraOpNumThreads(o, 1));
        return o;
    }();
    OrtSession* session = nullptr;
    // A model the runtime rejects ends here without a run, with its status already released by
    // ok().
    if (ok(api().CreateSessionFromArray(env, data, size, options, &session))) runOnce(session);
    api().ReleaseSession(session);
    return 0;
}
