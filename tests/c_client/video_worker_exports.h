// The video worker's exports that the exit clients call, resolved from the loaded library, and a
// worker made from the installed configuration files. For C++ clients, after c_check.h.
#pragma once
#include <string>

#include "c_client/c_check.h"

namespace worker_exports {

inline decltype(&VULTEX_FN(VultexService_constructor2)) constructService;
inline decltype(&VULTEX_FN(VultexService_createVideoWorker_sti_age_gender_emotions)) createWorker;
inline decltype(&VULTEX_FN(VideoWorker_setThisVW)) setThisVW;
inline decltype(&VULTEX_FN(VideoWorker_addTrackingCallbackU)) addTrackingCallbackU;
inline decltype(&VULTEX_FN(VideoWorker_addTrackingLostCallbackU)) addTrackingLostCallbackU;
inline decltype(&VULTEX_FN(VideoWorker_addTemplateCreatedCallbackU)) addTemplateCreatedCallbackU;
inline decltype(&VULTEX_FN(VideoWorker_addMatchFoundCallbackU)) addMatchFoundCallbackU;
inline decltype(&VULTEX_FN(VideoWorker_addVideoFrame)) addVideoFrame;
inline decltype(&VULTEX_FN(StructStorage_get_int64)) getInt64;
inline decltype(&VULTEX_FN(StructStorage_get_pointer)) getPointer;

// False, with the missing names printed, when an export is missing.
inline bool load(void* lib) {
#define VULTEX_RESOLVE(var, name) var = reinterpret_cast<decltype(var)>(resolve(lib, VULTEX_FN_NAME(name)))
    VULTEX_RESOLVE(constructService, VultexService_constructor2);
    VULTEX_RESOLVE(createWorker, VultexService_createVideoWorker_sti_age_gender_emotions);
    VULTEX_RESOLVE(setThisVW, VideoWorker_setThisVW);
    VULTEX_RESOLVE(addTrackingCallbackU, VideoWorker_addTrackingCallbackU);
    VULTEX_RESOLVE(addTrackingLostCallbackU, VideoWorker_addTrackingLostCallbackU);
    VULTEX_RESOLVE(addTemplateCreatedCallbackU, VideoWorker_addTemplateCreatedCallbackU);
    VULTEX_RESOLVE(addMatchFoundCallbackU, VideoWorker_addMatchFoundCallbackU);
    VULTEX_RESOLVE(addVideoFrame, VideoWorker_addVideoFrame);
    VULTEX_RESOLVE(getInt64, StructStorage_get_int64);
    VULTEX_RESOLVE(getPointer, StructStorage_get_pointer);
#undef VULTEX_RESOLVE
    return failed == 0;
}

// Loads the library at `library` with the exports above and makes a service on `conf`, the
// installation's conf/vultex/ folder; null, with the failure printed or counted, when either fails.
inline void* openService(const char* library, const std::string& conf) {
    void* lib = open_library(library);
    if (!lib || !load(lib)) return nullptr;
    void* ex = nullptr;
    void* service = constructService(conf.c_str(), "", "", &ex);
    CHECK(service && code_of(ex) == 0);
    return service;
}

// The trampolines of the four kinds a worker requires.
struct Trampolines {
    vultex_tracking_trampoline tracking;
    vultex_template_created_trampoline template_created;
    vultex_match_found_trampoline match_found;
    vultex_tracking_lost_trampoline tracking_lost;
};

// Trampolines of a worker whose events no callback receives.
inline void ignoreEvent(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                        void* const*) {}
inline void ignoreMatch(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                        void* const*, int32_t, void* const*, void* const*) {}
constexpr Trampolines kIgnoringTrampolines{ignoreEvent, ignoreEvent, ignoreMatch, ignoreEvent};

// A worker of the installed ULD and mesh tracking file with recognition method 6v5, `streams`
// streams, with a processing and a matching thread when `processing`, and an age-and-gender and an
// emotions thread as well when `estimators`. `conf` is the installation's conf/vultex/ folder.
inline void* makeWorker(void* service, const std::string& conf, const Trampolines& t, int32_t streams,
                        bool processing, bool estimators, void** ex) {
    const int32_t processing_threads = processing ? 1 : 0;
    const int32_t estimator_threads = processing && estimators ? 1 : 0;
    return createWorker(service, t.tracking, t.template_created, t.match_found, t.tracking_lost, nullptr,
                        (conf + "video_worker_uld_mesh.xml").c_str(), 0, nullptr, nullptr,
                        (conf + "method6v5_recognizer.xml").c_str(), 0.f, 0.f, 0, nullptr, nullptr, streams,
                        processing_threads, processing_threads, 0, estimator_threads, estimator_threads, ex);
}

}  // namespace worker_exports
