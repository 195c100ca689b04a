// The recognizer's exports and the service's recognizer creation. Each export checks the
// handle (and wraps the caller's stream) in the frame of the operation's wrap code, then calls
// the operation, which runs its own frame.
#include "api/components/factory_frame.h"
#include "api_base/frame.h"
#include "api/handle_kinds.h"
#include "api/service.h"
#include "api_base/streams.h"
#include "raw_sample/raw_sample.h"
#include "recognizer/recognizer.h"
#include "recognizer/recognizer_factory.h"
#include "utils/rassert/error.h"
#include "vultex/vultex.h"

using namespace murn::vultex;

namespace {

// Gives a reference to the caller's recognizer without taking ownership. The exports call it
// inside their frames, so a refused handle is reported under the operation's wrap code.
Recognizer& recognizerOf(void* handle) { return fromHandle<Recognizer>(handle, kRecognizerHandle); }

// A template given to a recognizer operation: null is left to the operation's own check, any
// other handle must be a live template.
const apiObject* templateObjectOf(void* handle) {
    // The null test comes first so that an absent template reaches the operation as a null pointer
    // instead of being refused as a bad handle.
    return handle ? &fromHandle<Template>(handle, kTemplateHandle) : nullptr;
}

// The caller's array of templates, each checked as templateObjectOf does. A null array, and a
// count the operations refuse before they read the array, are left to the operation.
template <class Count>
const apiObject* const* templatesOf(void* const* handles, Count count) {
    // Runs for counts from 1 to 2^31 - 1. With count 3, handles[0] to handles[2] are checked; with
    // 0, -1 or 2147483648 the array is not read here. The bound keeps an oversized 64-bit count
    // from walking far past the caller's array. The returned pointers are dropped, as the loop is
    // there for the check, and null entries pass it.
    if (handles && count > 0 && static_cast<std::uint64_t>(count) < (std::uint64_t(1) << 31))
        for (Count i = 0; i < count; ++i) templateObjectOf(handles[i]);
    // The caller's array is reinterpreted in place, not copied. This holds only while a template's
    // handle is the address of its apiObject part; if handles came to be encoded otherwise, a
    // converted array would be needed. The caller must also keep the array alive and unchanged
    // during the call.
    return reinterpret_cast<const apiObject* const*>(handles);
}

// The same rule as for templates: null goes through to the operation, and any other handle must be
// an index. The pointer is not const, unlike the one for templates.
apiObject* indexObjectOf(void* handle) { return handle ? &fromHandle<TemplatesIndex>(handle, kIndexHandle) : nullptr; }

using RocQuery = void (Recognizer::*)(double, double*, double*, double*, double*, void**) const;

// A ROC query. The forms without a score (`score` is kDropScore) pass a place of their own.
double* const kDropScore = nullptr;
// Shared body of the ROC exports; the member pointer picks the query and value is its threshold or
// desired rate. keeps_score decides where the score goes, not whether score is null. So a null
// score from a _v2 caller reaches the query as null, while the forms without a score hand it the
// local variable.
void rocPoint(void* recognizer, WrapCode wrap, RocQuery query, double value, double* distance, double* fa_r,
              double* fr_r, bool keeps_score, double* score, void** out) {
    // Gives the query a valid address to write to; the value is discarded on return.
    double dropped = 0;
    runFrame(wrap, out, [&] {
        (recognizerOf(recognizer).*query)(value, distance, fa_r, fr_r, keeps_score ? score : &dropped, out);
    });
}

}  // namespace

extern "C" {

VULTEX_API void* VULTEX_FN(VultexService_createRecognizer2)(void* service, const char* ini_file,
                                                           int32_t overridden_count,
                                                           const char* const* overridden_keys,
                                                           const double* overridden_values, int32_t processing,
                                                           int32_t matching,
                                                           int32_t processing_less_memory_consumption, void** out) {
    return runFactory(0x0d33c4f6, out, "Recognizer", [&] {
        // Called for its check alone: the recognizer below is built from the ini file, the
        // overrides and the flags, with nothing taken from the service.
        fromHandle<VultexService>(service, kServiceHandle);
        // Each C integer becomes a bool by its comparison with 0, so any nonzero value switches an
        // option on, and the three are then combined into one flags word.
        const std::uint32_t flags =
            recognizerFlags(processing != 0, matching != 0, processing_less_memory_consumption != 0);
        // release() passes ownership from the factory's smart pointer to the returned handle;
        // without it the recognizer would be destroyed at the end of this statement.
        return toHandle(createRecognizer(ini_file, overridden_count, overridden_keys, overridden_values, flags).release());
    });
}

VULTEX_API void VULTEX_FN(Recognizer_getMethodName)(void* recognizer, void* stream, vultex_write_func write_func,
                                                    void** out) {
    runFrame(0x83a5300b, out, [&] {
        // The handle is checked before the stream is wrapped, so a bad recognizer handle is
        // refused before the caller's write callback can be used.
        Recognizer& r = recognizerOf(recognizer);
        FunctionalWrapOStream wrapper(stream, write_func);
        // The name leaves through the write callback, so this export has no return value. The same
        // out goes to the frame and to the operation.
        r.getMethodName(wrapper, out);
    });
}

VULTEX_API void* VULTEX_FN(Recognizer_processing)(void* recognizer, void* sample, void** out) {
    // Both handles are resolved inside the factory frame, before processing is entered. The
    // template it returns becomes a new handle, separate from the sample's.
    return runFactory(0x98864ff8, out, "Template",
                      [&] { return toHandle(recognizerOf(recognizer).processing(sampleImplOf(sample), out)); });
}

VULTEX_API void* VULTEX_FN(Recognizer_loadTemplate)(void* recognizer, void* stream, vultex_read_func read_func,
                                                    void** out) {
    return runFactory(0xbed5e953, out, "Template", [&] {
        Recognizer& r = recognizerOf(recognizer);
        // The wrapper ends with this frame, so loadTemplate has to finish reading from the
        // caller's stream before it returns; a template cannot go on reading from it later.
        FunctionalWrapIStream wrapper(stream, read_func);
        return toHandle(r.loadTemplate(wrapper, out));
    });
}

VULTEX_API void VULTEX_FN(Recognizer_verifyMatch)(void* recognizer, void* template1, void* template2,
                                                  double* distance, double* fa_r, double* fr_r, void** out) {
    // Takes the score that verifyMatch writes, because this form has no parameter for it. The
    // value is dropped on return.
    double score = 0;
    runFrame(0xec9182cb, out, [&] {
        // C++ does not fix the order in which the two templates are checked, so when both handles
        // are bad, either one may be the one reported.
        recognizerOf(recognizer).verifyMatch(templateObjectOf(template1), templateObjectOf(template2), distance, fa_r, fr_r,
                                             &score, out);
    });
}

VULTEX_API void VULTEX_FN(Recognizer_verifyMatch_v2)(void* recognizer, void* template1, void* template2,
                                                     double* distance, double* fa_r, double* fr_r, double* score,
                                                     void** out) {
    // The wrap code matches the form without a score, so the code does not tell which of the two
    // was called.
    runFrame(0xec9182cb, out, [&] {
        recognizerOf(recognizer).verifyMatch(templateObjectOf(template1), templateObjectOf(template2), distance, fa_r, fr_r,
                                             score, out);
    });
}

VULTEX_API void* VULTEX_FN(Recognizer_createIndex)(void* recognizer, uint64_t templates_count, void* const* templates,
                                                   int32_t search_threads_count, void** out) {
    return runFactory(0x24aa467a, out, "TemplatesIndex", [&] {
        // The count is unsigned 64-bit here, so the upper bound in templatesOf matters: from 2^31
        // upwards the handles are left unread and createIndex receives the count as it came.
        return toHandle(recognizerOf(recognizer).createIndex(templates_count, templatesOf(templates, templates_count),
                                                             search_threads_count, out));
    });
}

VULTEX_API void* VULTEX_FN(Recognizer_createResizableIndex)(void* recognizer, uint64_t templates_count,
                                                            int32_t search_threads_count, void** out) {
    // This wrap code is a named constant defined outside this file, where the neighbouring exports
    // use literals, so change it at its definition.
    return runFactory(kCreateResizableIndexWrap, out, "TemplatesIndex", [&] {
        return toHandle(recognizerOf(recognizer).createResizableIndex(templates_count, search_threads_count, out));
    });
}

VULTEX_API void VULTEX_FN(Recognizer_search)(void* recognizer, int32_t acceleration, int32_t queries_count,
                                             void* const* queries, void* templates_index, uint64_t k,
                                             int64_t* result_index, float* result_distance, float* result_fa_r,
                                             float* result_fr_r, void** out) {
    runFrame(0xac20607a, out, [&] {
        // The braces gather the output addresses in the order index, distance, fa_r, fr_r, score.
        // The last is null because this form returns no scores. The float arrays share one type,
        // so swapping two of them would compile without complaint.
        recognizerOf(recognizer).search(acceleration, queries_count, templatesOf(queries, queries_count),
                                        indexObjectOf(templates_index), k,
                                        {result_index, result_distance, result_fa_r, result_fr_r, nullptr}, out);
    });
}

VULTEX_API void VULTEX_FN(Recognizer_search_v2)(void* recognizer, int32_t acceleration, int32_t queries_count,
                                                void* const* queries, void* templates_index, uint64_t k,
                                                int64_t* result_index, float* result_distance, float* result_fa_r,
                                                float* result_fr_r, float* result_score, void** out) {
    runFrame(0xac20607a, out, [&] {
        // Differs from the form above just in the last output address, which is the caller's score
        // array instead of null.
        recognizerOf(recognizer).search(acceleration, queries_count, templatesOf(queries, queries_count),
                                        indexObjectOf(templates_index), k,
                                        {result_index, result_distance, result_fa_r, result_fr_r, result_score}, out);
    });
}

VULTEX_API void VULTEX_FN(Recognizer_getROCCurvePointByDistanceThreshold)(void* recognizer, double distance_threshold,
                                                                         double* distance, double* fa_r, double* fr_r,
                                                                         void** out) {
    // false sends the score to the local variable in rocPoint, and kDropScore merely fills the
    // parameter. The _v2 form runs the same query under the same wrap code.
    rocPoint(recognizer, 0x321e886c, &Recognizer::getROCCurvePointByDistanceThreshold, distance_threshold, distance,
             fa_r, fr_r, false, kDropScore, out);
}

VULTEX_API void VULTEX_FN(Recognizer_getROCCurvePointByDistanceThreshold_v2)(void* recognizer,
                                                                            double distance_threshold,
                                                                            double* distance, double* fa_r,
                                                                            double* fr_r, double* score, void** out) {
    // true makes rocPoint pass the caller's score address on as it is, even if it is null.
    rocPoint(recognizer, 0x321e886c, &Recognizer::getROCCurvePointByDistanceThreshold, distance_threshold, distance,
             fa_r, fr_r, true, score, out);
}

VULTEX_API void VULTEX_FN(Recognizer_getROCCurvePointByFAR)(void* recognizer, double desired_far, double* distance,
                                                           double* fa_r, double* fr_r, void** out) {
    rocPoint(recognizer, 0x01b8477c, &Recognizer::getROCCurvePointByFAR, desired_far, distance, fa_r, fr_r, false,
             kDropScore, out);
}

VULTEX_API void VULTEX_FN(Recognizer_getROCCurvePointByFAR_v2)(void* recognizer, double desired_far, double* distance,
                                                              double* fa_r, double* fr_r, double* score, void** out) {
    // Keep the wrap code and member pointer in step with the form above: the two exports should
    // differ only in what happens to the score.
    rocPoint(recognizer, 0x01b8477c, &Recognizer::getROCCurvePointByFAR, desired_far, distance, fa_r, fr_r, true,
             score, out);
}

VULTEX_API void VULTEX_FN(Recognizer_getROCCurvePointByFRR)(void* recognizer, double desired_frr, double* distance,
                                                           double* fa_r, double* fr_r, void** out) {
    rocPoint(recognizer, 0xb072bf51, &Recognizer::getROCCurvePointByFRR, desired_frr, distance, fa_r, fr_r, false,
             kDropScore, out);
}

VULTEX_API void VULTEX_FN(Recognizer_getROCCurvePointByFRR_v2)(void* recognizer, double desired_frr, double* distance,
                                                              double* fa_r, double* fr_r, double* score, void** out) {
    // desired_frr travels as rocPoint's generic value argument, so the member pointer alone makes
    // this a query by FRR.
    rocPoint(recognizer, 0xb072bf51, &Recognizer::getROCCurvePointByFRR, desired_frr, distance, fa_r, fr_r, true,
             score, out);
}

VULTEX_API void VULTEX_FN(Recognizer_getROCCurvePointByScoreThreshold)(void* recognizer, double score_threshold,
                                                                      double* distance, double* fa_r, double* fr_r,
                                                                      double* score, void** out) {
    // This query has a single form, which returns the score although its name has no _v2, hence
    // true here.
    rocPoint(recognizer, 0x18b877be, &Recognizer::getROCCurvePointByScoreThreshold, score_threshold, distance, fa_r,
             fr_r, true, score, out);
}

VULTEX_API void VULTEX_FN(Recognizer_chooseRepresentativeTemplatesSet)(void* recognizer, void* const* templates,
                                                                      const uint8_t* templates_inviolable_flags,
                                                                      int32_t templates_count,
                                                                      int32_t* choosen_set_indexes_out,
                                                                      int32_t set_size, void** out) {
    runFrame(0x0eb10708, out, [&] {
        // Of the arguments, the recognizer and the template handles are checked here. The flags,
        // the output array and set_size go to the operation as given. templates_count is signed,
        // so with zero or a negative count templatesOf reads no handles.
        recognizerOf(recognizer).chooseRepresentativeTemplatesSet(templatesOf(templates, templates_count), templates_inviolable_flags,
                                                                  templates_count, choosen_set_indexes_out, set_size,
                                                                  out);
    });
}

}  // extern "C"
