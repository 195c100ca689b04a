// The estimators' exports and the service's estimator creation.
#include "api/components/factory_frame.h"
#include "api_base/frame.h"
#include "api/handle_kinds.h"
#include "api/service.h"
#include "estimators/attributes_estimator.h"
#include "estimators/estimator_factories.h"
#include "raw_sample/raw_sample.h"
#include "vultex/vultex.h"

using namespace murn::vultex;

namespace {

// The estimator behind a handle, held while the operation runs; a null or wrong handle is reported
// through the frame of the operation's wrap code.
ObjectCall<FaceAttributesEstimator> attributesOf(void* estimator, WrapCode wrap, void** out) {
    // The braces construct the ObjectCall directly in the caller's variable, with no copy or move
    // of the object that holds the estimator.
    return {estimator, kFaceAttributesHandle, wrap, out};
}

}  // namespace

extern "C" {

// The service handle is checked before the ini file is used, so a bad service is the error
// reported even when the file is bad too. Nothing else is taken from the service.
VULTEX_API void* VULTEX_FN(VultexService_createAgeGenderEstimator)(void* service, const char* ini_file, void** out) {
    return runFactory(0x8ed54cc7, out, "AgeGenderEstimator", [&] {
        fromHandle<VultexService>(service, kServiceHandle);
        // release() hands ownership from the unique_ptr to the handle; without it the estimator
        // would be deleted at the end of this statement and the handle would dangle.
        return toHandle(createAgeGenderEstimator(ini_file).release());
    });
}

VULTEX_API void* VULTEX_FN(VultexService_createEmotionsEstimator)(void* service, const char* ini_file, void** out) {
    return runFactory(0x8b488828, out, "EmotionsEstimator", [&] {
        fromHandle<VultexService>(service, kServiceHandle);
        return toHandle(createEmotionsEstimator(ini_file).release());
    });
}

// Makes the estimator that reports lighting, noise, blur and flare separately; the face quality
// one below gives a single float. Their handles are of different kinds and cannot stand in for
// each other.
VULTEX_API void* VULTEX_FN(VultexService_createQualityEstimator)(void* service, const char* ini_file, void** out) {
    return runFactory(0xddf87638, out, "QualityEstimator", [&] {
        fromHandle<VultexService>(service, kServiceHandle);
        return toHandle(createQualityEstimator(ini_file).release());
    });
}

VULTEX_API void* VULTEX_FN(VultexService_createFaceQualityEstimator)(void* service, const char* ini_file, void** out) {
    return runFactory(0xd4f5c8c1, out, "FaceQualityEstimator", [&] {
        fromHandle<VultexService>(service, kServiceHandle);
        return toHandle(createFaceQualityEstimator(ini_file).release());
    });
}

// Unlike the other makers this one takes overrides. The count and both arrays go to the factory as
// given, with no test here, so they must agree in length.
VULTEX_API void* VULTEX_FN(VultexService_createFaceAttributesEstimator)(void* service, const char* ini_file,
                                                                      int32_t overridden_count,
                                                                      const char* const* overridden_keys,
                                                                      const double* overridden_values, void** out) {
    return runFactory(0x9ffca5fc, out, "FaceAttributesEstimator", [&] {
        fromHandle<VultexService>(service, kServiceHandle);
        return toHandle(
            createFaceAttributesEstimator(ini_file, overridden_count, overridden_keys, overridden_values).release());
    });
}

VULTEX_API void VULTEX_FN(FaceAttributesEstimator_getTaskName)(void* estimator, void* stream,
                                                              vultex_write_func write_func, void** out) {
    // The variable declared in the condition lives until the end of the if, which keeps the
    // estimator held throughout the call, write_func included. It tests false for a bad handle,
    // whose error is already in `out`.
    if (const auto e = attributesOf(estimator, 0xd6767a8a, out)) e->getTaskName(stream, write_func, out);
}

VULTEX_API void VULTEX_FN(FaceAttributesEstimator_estimateMaskedFace)(void* estimator, void* sample, int32_t* verdict,
                                                                     float* score, void** out) {
    // The sample is looked up only once the estimator is known to be good. With a bad estimator
    // handle, verdict and score are left unwritten, so callers must look at `out` before reading
    // them.
    if (const auto e = attributesOf(estimator, 0x9784237a, out)) e->estimateMaskedFace(sampleImplOf(sample), verdict, score, out);
}

VULTEX_API void VULTEX_FN(FaceAttributesEstimator_estimateEyesOpenness)(void* estimator, void* sample,
                                                                       int32_t* left_verdict, int32_t* right_verdict,
                                                                       float* left_score, float* right_score,
                                                                       void** out) {
    // The argument order is both verdicts, then both scores, left before right in each pair; the
    // pairs share a type, so swapping two would still compile.
    if (const auto e = attributesOf(estimator, 0x9bedcc14, out))
        e->estimateEyesOpenness(sampleImplOf(sample), left_verdict, right_verdict, left_score, right_score, out);
}

VULTEX_API void VULTEX_FN(QualityEstimator_estimateQuality)(void* estimator, void* sample, int32_t* lighting,
                                                           int32_t* noise, int32_t* blur, int32_t* flare,
                                                           void** out) {
    // Names its ObjectCall type directly, as attributesOf serves only FaceAttributesEstimator; the
    // kind constant must match the type named beside it.
    if (const ObjectCall<QualityEstimator> e{estimator, kQualityHandle, 0x72f64e15, out})
        e->estimateQuality(sampleImplOf(sample), lighting, noise, blur, flare, out);
}

VULTEX_API float VULTEX_FN(FaceQualityEstimator_estimateQuality)(void* estimator, void* sample, void** out) {
    const ObjectCall<FaceQualityEstimator> e{estimator, kFaceQualityHandle, 0xd015be11, out};
    // The 0.0f only fills the return value when the handle is bad. It cannot be told from a score
    // by its value, so the error in `out` decides.
    return e ? e->estimateQuality(sampleImplOf(sample), out) : 0.0f;
}

VULTEX_API void VULTEX_FN(AgeGenderEstimator_estimateAgeGender)(void* estimator, void* sample, int32_t* age,
                                                               int32_t* gender, float* age_years, void** out) {
    // Three results come back through pointers: age and gender as integers and age_years as a
    // float. None is written when the estimator handle is bad.
    if (const ObjectCall<AgeGenderEstimator> e{estimator, kAgeGenderHandle, 0xf598f521, out})
        e->estimateAgeGender(sampleImplOf(sample), age, gender, age_years, out);
}

VULTEX_API int32_t VULTEX_FN(EmotionsEstimator_estimateEmotions)(void* estimator, void* sample, void* stream,
                                                                vultex_write_func write_func, void** out) {
    const ObjectCall<EmotionsEstimator> e{estimator, kEmotionsHandle, 0x6e9b43c0, out};
    // The stream and write_func go into the estimator's own method, so the estimator is still held
    // while the caller's function runs. A bad handle returns 0 with nothing written to the stream.
    return e ? e->estimateEmotions(sampleImplOf(sample), stream, write_func, out) : 0;
}

}  // extern "C"
