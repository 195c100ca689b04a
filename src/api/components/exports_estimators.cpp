// The estimators' exports and the service's estimator creation.
#include "api_base/frame.h"
#include "api/service.h"
#include "estimators/attributes_estimator.h"
#include "estimators/estimator_factories.h"
#include "raw_sample/raw_sample.h"
#include "vultex/vultex.h"

using namespace murn::vultex;

namespace {

// A null estimator handle is reported through the frame of the operation's wrap code.
bool reportedNull(void* estimator, WrapCode wrap, void** out) {
    if (estimator) return false;
    runFrame(wrap, out, [] { failNullHandle(); });
    return true;
}

FaceAttributesEstimator& attributesOf(void* estimator) {
    return static_cast<FaceAttributesEstimator&>(fromHandle<FaceAttributesEstimatorImpl>(estimator));
}

}  // namespace

extern "C" {

VULTEX_API void* VULTEX_FN(VultexService_createAgeGenderEstimator)(void* service, const char* ini_file, void** out) {
    return runFrame<void*>(0x8ed54cc7, out, [&] {
        fromHandle<VultexService>(service);
        return toHandle(createAgeGenderEstimator(ini_file).release());
    });
}

VULTEX_API void* VULTEX_FN(VultexService_createEmotionsEstimator)(void* service, const char* ini_file, void** out) {
    return runFrame<void*>(0x8b488828, out, [&] {
        fromHandle<VultexService>(service);
        return toHandle(createEmotionsEstimator(ini_file).release());
    });
}

VULTEX_API void* VULTEX_FN(VultexService_createQualityEstimator)(void* service, const char* ini_file, void** out) {
    return runFrame<void*>(0xddf87638, out, [&] {
        fromHandle<VultexService>(service);
        return toHandle(createQualityEstimator(ini_file).release());
    });
}

VULTEX_API void* VULTEX_FN(VultexService_createFaceQualityEstimator)(void* service, const char* ini_file, void** out) {
    return runFrame<void*>(0xd4f5c8c1, out, [&] {
        fromHandle<VultexService>(service);
        return toHandle(createFaceQualityEstimator(ini_file).release());
    });
}

VULTEX_API void* VULTEX_FN(VultexService_createFaceAttributesEstimator)(void* service, const char* ini_file,
                                                                      int32_t overridden_count,
                                                                      const char* const* overridden_keys,
                                                                      const double* overridden_values, void** out) {
    return runFrame<void*>(0x9ffca5fc, out, [&] {
        fromHandle<VultexService>(service);
        return toHandle(
            createFaceAttributesEstimator(ini_file, overridden_count, overridden_keys, overridden_values).release());
    });
}

VULTEX_API void VULTEX_FN(FaceAttributesEstimator_getTaskName)(void* estimator, void* stream,
                                                              vultex_write_func write_func, void** out) {
    if (reportedNull(estimator, 0xd6767a8a, out)) return;
    attributesOf(estimator).getTaskName(stream, write_func, out);
}

VULTEX_API void VULTEX_FN(FaceAttributesEstimator_estimateMaskedFace)(void* estimator, void* sample, int32_t* verdict,
                                                                     float* score, void** out) {
    if (reportedNull(estimator, 0x9784237a, out)) return;
    attributesOf(estimator).estimateMaskedFace(sampleImplOf(sample), verdict, score, out);
}

VULTEX_API void VULTEX_FN(FaceAttributesEstimator_estimateEyesOpenness)(void* estimator, void* sample,
                                                                       int32_t* left_verdict, int32_t* right_verdict,
                                                                       float* left_score, float* right_score,
                                                                       void** out) {
    if (reportedNull(estimator, 0x9bedcc14, out)) return;
    attributesOf(estimator).estimateEyesOpenness(sampleImplOf(sample), left_verdict, right_verdict, left_score,
                                                 right_score, out);
}

VULTEX_API void VULTEX_FN(QualityEstimator_estimateQuality)(void* estimator, void* sample, int32_t* lighting,
                                                           int32_t* noise, int32_t* blur, int32_t* flare,
                                                           void** out) {
    if (reportedNull(estimator, 0x72f64e15, out)) return;
    static_cast<QualityEstimator&>(fromHandle<QualityEstimatorImpl>(estimator))
        .estimateQuality(sampleImplOf(sample), lighting, noise, blur, flare, out);
}

VULTEX_API float VULTEX_FN(FaceQualityEstimator_estimateQuality)(void* estimator, void* sample, void** out) {
    if (reportedNull(estimator, 0xd015be11, out)) return 0.0f;
    return static_cast<FaceQualityEstimator&>(fromHandle<FaceQualityEstimatorImpl>(estimator))
        .estimateQuality(sampleImplOf(sample), out);
}

VULTEX_API void VULTEX_FN(AgeGenderEstimator_estimateAgeGender)(void* estimator, void* sample, int32_t* age,
                                                               int32_t* gender, float* age_years, void** out) {
    if (reportedNull(estimator, 0xf598f521, out)) return;
    static_cast<AgeGenderEstimator&>(fromHandle<AgeGenderEstimatorImpl>(estimator))
        .estimateAgeGender(sampleImplOf(sample), age, gender, age_years, out);
}

VULTEX_API int32_t VULTEX_FN(EmotionsEstimator_estimateEmotions)(void* estimator, void* sample, void* stream,
                                                                vultex_write_func write_func, void** out) {
    if (reportedNull(estimator, 0x6e9b43c0, out)) return 0;
    return static_cast<EmotionsEstimator&>(fromHandle<EmotionsEstimatorImpl>(estimator))
        .estimateEmotions(sampleImplOf(sample), stream, write_func, out);
}

}  // extern "C"
