// The liveness estimators' exports and the service's creation of them (the tracked-sample
// estimator without a configuration).
#include "api/components/factory_frame.h"
#include "api_base/frame.h"
#include "api/handle_kinds.h"
#include "api/service.h"
#include "liveness/liveness_estimator.h"
#include "liveness/liveness_factories.h"
#include "raw_sample/raw_sample.h"
#include "vultex/vultex.h"

using namespace murn::vultex;

namespace {

// Shared body of the service's creation exports. The service handle is checked first, then the
// callable builds the estimator, and its address goes back as the handle. Both steps run inside
// the factory frame, under the wrap code of the export that called.
template <class Create>
void* created(std::uint32_t wrap, void* service, void** out, Create&& create) {
    return runFactory(wrap, out, "liveness estimator", [&] {
        // The returned reference is dropped: the call is here for its check of the handle, and the
        // estimator takes nothing from the service object.
        fromHandle<VultexService>(service, kServiceHandle);
        // release() gives up the temporary unique_ptr's ownership. With get() the estimator would
        // be destroyed at the end of this statement and the caller would hold a dangling handle.
        return toHandle(create().release());
    });
}

}  // namespace

extern "C" {

VULTEX_API void* VULTEX_FN(VultexService_createDepthLivenessEstimator)(void* service, const char* ini_file,
                                                                      void** out) {
    // Count 0 with null arrays means no overrides. The wrap code is the same as in the E form
    // below, so the code does not tell the two apart.
    return created(0x44076bb6, service, out,
                   [&] { return createDepthLivenessEstimator(ini_file, 0, nullptr, nullptr); });
}

VULTEX_API void* VULTEX_FN(VultexService_createDepthLivenessEstimatorE)(void* service, const char* ini_file,
                                                                       int32_t count, const char* const* keys,
                                                                       const double* values, void** out) {
    return created(0x44076bb6, service, out,
                   [&] { return createDepthLivenessEstimator(ini_file, count, keys, values); });
}

VULTEX_API void* VULTEX_FN(VultexService_createIRLivenessEstimatorE)(void* service, const char* ini_file,
                                                                    int32_t count, const char* const* keys,
                                                                    const double* values, void** out) {
    // Capturing the parameters by reference is sound because the callable runs before created
    // returns.
    return created(0xc13772f1, service, out, [&] { return createIRLivenessEstimator(ini_file, count, keys, values); });
}

VULTEX_API void* VULTEX_FN(VultexService_createLiveness2DEstimatorE)(void* service, const char* ini_file,
                                                                    int32_t count, const char* const* keys,
                                                                    const double* values, void** out) {
    return created(0x4dc56626, service, out, [&] { return createLiveness2DEstimator(ini_file, count, keys, values); });
}

VULTEX_API int32_t VULTEX_FN(DepthLivenessEstimator_estimateLiveness)(
    void* estimator, void* sample, int32_t rows, int32_t cols, float offset_x, float offset_y, float scale_x,
    float scale_y, float horizontal_fov, float vertical_fov, float depth_unit_in_millimeters, const uint16_t* data,
    int32_t stride_in_bytes, void** out) {
    // A named local, so the call object lives until the function returns and spans the whole
    // estimate.
    const ObjectCall<DepthLivenessEstimator> e{estimator, kDepthLivenessHandle, 0x92633481, out};
    if (!e) return 0;
    return e->estimateLiveness(sampleImplOf(sample), rows, cols, offset_x, offset_y, scale_x, scale_y, horizontal_fov,
                               vertical_fov, depth_unit_in_millimeters, data, stride_in_bytes, out);
}

// The six unnamed floats and the unnamed integer after data are ignored, and just rows, cols and
// data reach the estimator. They must stay in the signature, because C callers pass their
// arguments by position.
VULTEX_API int32_t VULTEX_FN(IRLivenessEstimator_estimateLiveness)(void* estimator, void* sample, int32_t rows,
                                                                  int32_t cols, float, float, float, float, float,
                                                                  float, const void* data, int32_t, void** out) {
    const ObjectCall<IRLivenessEstimator> e{estimator, kIRLivenessHandle, 0x92633481, out};
    return e ? e->estimateLiveness(sampleImplOf(sample), rows, cols, data, out) : 0;
}

VULTEX_API void VULTEX_FN(Liveness2DEstimator_estimateLiveness)(void* estimator, void* sample, int32_t* verdict,
                                                               float* score, void** out) {
    const ObjectCall<Liveness2DEstimatorImpl> e{estimator, kLiveness2DHandle, 0xb9d3bf4c, out};
    // A refused handle still gives a defined verdict, 0, when there is a place for it. The score
    // is not written on that path.
    if (e)
        e->estimateLiveness(sampleImplOf(sample), verdict, score, out);
    else if (verdict)
        *verdict = 0;
}

VULTEX_API void* VULTEX_FN(VultexService_createLivenessEstimator)(void* service, void** out) {
    return created(0x44112df0, service, out, [] { return std::make_unique<LivenessEstimator>(); });
}

VULTEX_API void VULTEX_FN(LivenessEstimator_addSample)(void* estimator, void* sample, void** out) {
    // Declared in the condition, the call object lasts through the addSample call. With a refused
    // handle no sample is added.
    if (const ObjectCall<LivenessEstimator> e{estimator, kLivenessHandle, 0x9964e6fc, out})
        e->addSample(sampleImplOf(sample), out);
}

VULTEX_API int32_t VULTEX_FN(LivenessEstimator_estimateLiveness)(void* estimator, void** out) {
    const ObjectCall<LivenessEstimator> e{estimator, kLivenessHandle, 0xf5294100, out};
    // The value for a refused handle is -1 here, while the depth and IR exports return 0, so
    // callers cannot share one test.
    return e ? e->estimateLiveness(out) : -1;
}

}  // extern "C"
