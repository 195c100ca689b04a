// A video worker released from inside its own tracking callback, as a program that then joins its
// feeders and exits would do it, through the C interface of an installed libvultex.so (opened
// with dlopen): three streams of the group photo fed from three threads until the handle is
// refused, a processing, a matching and (with the model set) an age-and-gender and an emotions
// thread, the release on the tenth tracking event with a face. Checked: no event of any kind
// arrives after the release, every feeder is refused with the "wrong video worker" error and
// nothing else; then the program exits at once, while the release or the teardown after its
// callback may still be running. A crash at exit is the failure this program is run for; scripts
// loop it (check_release_exit.cmake).
// Usage: video_worker_release_client LIBVULTEX PREFIX PHOTO WITH_ESTIMATORS (0 or 1).
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "c_client/c_check.h"

namespace {

constexpr int32_t kBgr = 2;
constexpr uint32_t kWrongWorkerCode = 0x3f5a9c61;
constexpr int32_t kStreams = 3;
constexpr int kReleaseOnFaceEvent = 10;

decltype(&VULTEX_FN(VultexService_constructor2)) constructService;
decltype(&VULTEX_FN(VultexService_createVideoWorker_sti_age_gender_emotions)) createWorker;
decltype(&VULTEX_FN(VideoWorker_setThisVW)) setThisVW;
decltype(&VULTEX_FN(VideoWorker_addTrackingCallbackU)) addTrackingCallbackU;
decltype(&VULTEX_FN(VideoWorker_addTrackingLostCallbackU)) addTrackingLostCallbackU;
decltype(&VULTEX_FN(VideoWorker_addTemplateCreatedCallbackU)) addTemplateCreatedCallbackU;
decltype(&VULTEX_FN(VideoWorker_addMatchFoundCallbackU)) addMatchFoundCallbackU;
decltype(&VULTEX_FN(VideoWorker_addVideoFrame)) addVideoFrame;
decltype(&VULTEX_FN(StructStorage_get_int64)) getInt64;
decltype(&VULTEX_FN(StructStorage_get_pointer)) getPointer;

// The caller's side of the worker, shared by the trampolines and the feeders.
struct Caller {
    void* worker = nullptr;
    std::atomic<int> face_events{0};
    std::atomic<bool> released{false};  // the release returned
    std::atomic<int> after_release{0};  // trampoline calls after that
    std::atomic<int> events{0};
};
Caller caller;

// Every caller-owned sample and template of a record is released.
void releaseObjects(const void* data) {
    void* record = const_cast<void*>(data);
    void* ex = nullptr;
    if (void* sample = getPointer(record, 3, &ex)) destroy(sample);
    if (void* templ = getPointer(record, 7, &ex)) destroy(templ);
    code_of(ex);
}

// Counts the call; false when it came after the release.
bool arrived() {
    caller.events++;
    if (!caller.released) return true;
    caller.after_release++;
    return false;
}

void tracking(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
              void* const*) {
    if (!arrived()) return;
    void* record = const_cast<void*>(data);
    void* ex = nullptr;
    const int64_t n = getInt64(record, 2, &ex);
    void** samples = static_cast<void**>(getPointer(record, 3, &ex));
    for (int64_t i = 0; i < n && samples; ++i) destroy(samples[i]);
    CHECK(code_of(ex) == 0);
    if (n > 0 && ++caller.face_events == kReleaseOnFaceEvent) {
        destroy(caller.worker);
        caller.released = true;
    }
}

void templateOrLost(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
                    void* const*) {
    if (arrived()) releaseObjects(data);
}

void matchFound(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
                void* const*, int32_t, void* const*, void* const*) {
    if (arrived()) releaseObjects(data);
}

bool load(void* lib) {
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

// Adds the frame to the stream until the handle is refused; the refusal's code (0 when two minutes
// pass without one).
uint32_t feedUntilRefused(const cv::Mat& frame, int32_t stream) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        void* ex = nullptr;
        addVideoFrame(caller.worker, frame.data, frame.cols, frame.rows, kBgr, stream, &ex);
        if (ex) return code_of(ex);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s LIBVULTEX PREFIX PHOTO WITH_ESTIMATORS\n", argv[0]);
        return 2;
    }
    void* lib = open_library(argv[1]);
    if (!lib || !load(lib)) return 1;
    const std::string conf = std::string(argv[2]) + "/conf/vultex/";
    const int32_t estimator_threads = strcmp(argv[4], "1") == 0 ? 1 : 0;
    cv::Mat frame = cv::imread(argv[3]);
    if (frame.empty()) {
        fprintf(stderr, "cannot read %s\n", argv[3]);
        return 1;
    }

    void* ex = nullptr;
    void* service = constructService(conf.c_str(), "", "", &ex);
    CHECK(service && code_of(ex) == 0);
    if (!service) return 1;
    caller.worker = createWorker(service, tracking, templateOrLost, matchFound, templateOrLost, nullptr,
                                 (conf + "video_worker_uld_mesh.xml").c_str(), 0, nullptr, nullptr,
                                 (conf + "method6v5_recognizer.xml").c_str(), 0.f, 0.f, 0, nullptr, nullptr, kStreams,
                                 1, 1, 0, estimator_threads, estimator_threads, &ex);
    if (ex) fprintf(stderr, "creating the worker: %s\n", exc_what(ex));
    CHECK(caller.worker && code_of(ex) == 0);
    if (!caller.worker) return 1;
    setThisVW(caller.worker, &caller, &ex);
    CHECK(code_of(ex) == 0);
    addTrackingCallbackU(caller.worker, nullptr, nullptr, &ex);
    CHECK(code_of(ex) == 0);
    addTrackingLostCallbackU(caller.worker, nullptr, nullptr, &ex);
    CHECK(code_of(ex) == 0);
    addTemplateCreatedCallbackU(caller.worker, nullptr, nullptr, &ex);
    CHECK(code_of(ex) == 0);
    addMatchFoundCallbackU(caller.worker, nullptr, nullptr, &ex);
    CHECK(code_of(ex) == 0);

    std::vector<uint32_t> refusals(kStreams, 0);
    std::vector<std::thread> feeders;
    for (int32_t s = 0; s < kStreams; ++s) feeders.emplace_back([&, s] { refusals[s] = feedUntilRefused(frame, s); });
    for (std::thread& feeder : feeders) feeder.join();
    CHECK(caller.after_release == 0);
    for (const uint32_t code : refusals) CHECK(code == kWrongWorkerCode);
    destroy(service);
    printf("%d events, %d after the release; %d checks passed, %d failed\n", caller.events.load(),
           caller.after_release.load(), passed, failed);
    return failed ? 1 : 0;
}
