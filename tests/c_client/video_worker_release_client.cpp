// A program that exits while a video worker of the installed libvultex.so (opened with dlopen) may
// still be working, through the C interface, in one of these scenarios:
// - "release-tenth" and "release-first": the worker is released from inside its own tracking
//   callback (on the tenth event with a face, or on the first event); three streams of the group
//   photo are fed from three threads (a frame each 2 ms, or 25 frames a second) until the handle is
//   refused, with a processing, a matching and (with the model set) an age-and-gender and an
//   emotions thread. Checked: no event of any kind arrives after the release, every feeder is
//   refused with the "wrong video worker" error and nothing else; then the program calls exit(0)
//   at once, while the teardown after the callback may still be running.
// - "leave-one" and "leave-four", each with the suffix "-return" or "-exit": the worker is never
//   released. One stream of face-less frames without processing, or four streams of the group photo
//   with processing (and the estimators as above), fed from a thread each at 24 frames a second for
//   3 s and until events have arrived; the callbacks only count and release what they receive.
//   Checked: events arrived; then the program returns from main or calls exit(0) with the worker
//   still working.
// - "callback-exit": as "leave-four", but the tracking callback of the tenth event with a face stops
//   the feeders, waits until none is in a call and calls exit(0), the worker still working.
// - "feeder-exit" and "bystander-exit": as "leave-four", but once events have arrived and the
//   streams have been fed for 3 s, the feeder of stream 0, or a thread that never called the
//   library, stops the (other) feeders, waits until none is in a call and calls exit(0), the worker
//   still working. Checked: events arrived, no feeder was refused.
// A crash at exit is the failure this program is run for; scripts loop it (check_release_exit.cmake).
// Usage: video_worker_release_client LIBVULTEX PREFIX PHOTO WITH_ESTIMATORS (0 or 1) SCENARIO.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "c_client/video_worker_exports.h"

namespace {

using namespace worker_exports;

constexpr int32_t kBgr = 2;
constexpr uint32_t kWrongWorkerCode = 0x3f5a9c61;

// What a run does; see the head of this file.
struct Scenario {
    const char* name;
    int32_t streams;
    bool processing;
    bool faces;               // the group photo, else a face-less frame
    int frames_per_second;    // of each stream
    int release_on_event;     // the tracking event the worker is released on (10: the tenth with a face); 0 never
    bool exit_call;           // exit(0), else a return from main
    bool exit_in_callback;    // exit(0) in the tracking callback of the tenth event with a face
    bool exit_on_feeder = false;     // exit(0) from the feeder of stream 0, once fed long enough
    bool exit_on_bystander = false;  // exit(0) from a thread that never called the library, as above
};
constexpr Scenario kScenarios[] = {
    {"release-tenth", 3, true, true, 500, 10, true, false},
    {"release-first", 3, true, true, 25, 1, true, false},
    {"leave-one-return", 1, false, false, 24, 0, false, false},
    {"leave-one-exit", 1, false, false, 24, 0, true, false},
    {"leave-four-return", 4, true, true, 24, 0, false, false},
    {"leave-four-exit", 4, true, true, 24, 0, true, false},
    {"callback-exit", 4, true, true, 24, 0, true, true},
    {"feeder-exit", 4, true, true, 24, 0, true, false, true, false},
    {"bystander-exit", 4, true, true, 24, 0, true, false, false, true},
};
constexpr int kFaceEventsBeforeExit = 10;
constexpr int kLeftWorkingSeconds = 3;
constexpr int kEventsBeforeLeaving = 5;

// The caller's side of the worker, shared by the trampolines and the feeders.
struct Caller {
    const Scenario* scenario = nullptr;
    void* worker = nullptr;
    std::atomic<int> tracking_events{0};
    std::atomic<int> face_events{0};
    std::atomic<bool> released{false};  // the release returned
    std::atomic<int> after_release{0};  // trampoline calls after that
    std::atomic<int> events{0};
    std::atomic<bool> stop_feeding{false};
    std::atomic<int> feeding{0};  // feeders not yet stopped
    std::atomic<int> refused_feeders{0};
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

// Whether this tracking event is the one the scenario releases the worker on.
bool releaseOn(int64_t faces) {
    const int on = caller.scenario->release_on_event;
    if (on == 1) return ++caller.tracking_events == 1;
    return on > 1 && faces > 0 && ++caller.face_events == on;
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
    if (releaseOn(n)) {
        destroy(caller.worker);
        caller.released = true;
    }
    if (caller.scenario->exit_in_callback && n > 0 && ++caller.face_events == kFaceEventsBeforeExit) {
        caller.stop_feeding = true;
        while (caller.feeding > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        exit(0);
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

// Whether the worker has been working long enough to be left so.
bool workedEnough(std::chrono::steady_clock::time_point started) {
    return caller.events >= kEventsBeforeLeaving &&
           std::chrono::steady_clock::now() - started >= std::chrono::seconds(kLeftWorkingSeconds);
}

// Whether a worker left working has been fed long enough.
bool fedEnough(std::chrono::steady_clock::time_point started) {
    const Scenario& scenario = *caller.scenario;
    return scenario.release_on_event == 0 && !scenario.exit_in_callback && !scenario.exit_on_feeder &&
           !scenario.exit_on_bystander && workedEnough(started);
}

// "feeder-exit" and "bystander-exit": stops the other feeders, waits until none is in a call (each
// counts itself out once its last call has returned) and exits with the worker still working.
[[noreturn]] void exitWithWorkerWorking(int own_feeders) {
    caller.stop_feeding = true;
    while (caller.feeding > own_feeders) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CHECK(caller.events >= kEventsBeforeLeaving);
    CHECK(caller.refused_feeders == 0);
    printf("%s: %d events; %d checks passed, %d failed\n", caller.scenario->name, caller.events.load(), passed,
           failed);
    fflush(stdout);
    exit(failed ? 1 : 0);
}

// Adds the frame to the stream at the scenario's rate until the handle is refused, the callback
// stops the feeders or a worker left working has been fed long enough; the refusal's code (0 for
// none; two minutes at most).
uint32_t feed(const cv::Mat& frame, int32_t stream) {
    const auto period = std::chrono::microseconds(1000000 / caller.scenario->frames_per_second);
    const auto started = std::chrono::steady_clock::now();
    const auto end = started + std::chrono::minutes(2);
    uint32_t refusal = 0;
    for (auto next = started; !refusal && !caller.stop_feeding && !fedEnough(started) &&
                              std::chrono::steady_clock::now() < end;
         next += period) {
        void* ex = nullptr;
        addVideoFrame(caller.worker, frame.data, frame.cols, frame.rows, kBgr, stream, &ex);
        refusal = code_of(ex);
        if (caller.scenario->exit_on_feeder && stream == 0 && !refusal && workedEnough(started)) {
            exitWithWorkerWorking(1);
        }
        std::this_thread::sleep_until(next + period);
    }
    if (refusal) caller.refused_feeders++;
    caller.feeding--;
    return refusal;
}

const Scenario* scenarioNamed(const char* name) {
    for (const Scenario& s : kScenarios) {
        if (strcmp(s.name, name) == 0) return &s;
    }
    return nullptr;
}

// A frame of the camera's size with no face: a soft horizontal gradient.
cv::Mat faceless() {
    cv::Mat frame(528, 720, CV_8UC3);
    for (int y = 0; y < frame.rows; ++y) frame.row(y).setTo(cv::Scalar(60 + y / 8, 80 + y / 10, 70 + y / 12));
    return frame;
}

}  // namespace

int main(int argc, char** argv) {
    caller.scenario = argc == 6 ? scenarioNamed(argv[5]) : nullptr;
    if (!caller.scenario) {
        fprintf(stderr, "usage: %s LIBVULTEX PREFIX PHOTO WITH_ESTIMATORS SCENARIO\n", argv[0]);
        return 2;
    }
    const Scenario& scenario = *caller.scenario;
    const std::string conf = std::string(argv[2]) + "/conf/vultex/";
    void* service = openService(argv[1], conf);
    if (!service) return 1;
    const cv::Mat frame = scenario.faces ? cv::imread(argv[3]) : faceless();
    if (frame.empty()) {
        fprintf(stderr, "cannot read %s\n", argv[3]);
        return 1;
    }

    void* ex = nullptr;
    caller.worker = makeWorker(service, conf, {tracking, templateOrLost, matchFound, templateOrLost},
                               scenario.streams, scenario.processing, strcmp(argv[4], "1") == 0, &ex);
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

    std::vector<uint32_t> refusals(scenario.streams, 0);
    std::vector<std::thread> feeders;
    caller.feeding = scenario.streams;
    for (int32_t s = 0; s < scenario.streams; ++s) feeders.emplace_back([&, s] { refusals[s] = feed(frame, s); });
    if (scenario.exit_on_bystander) {
        const auto started = std::chrono::steady_clock::now();
        std::thread([started] {
            while (!workedEnough(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            exitWithWorkerWorking(0);
        }).detach();
    }
    for (std::thread& feeder : feeders) feeder.join();
    if (scenario.exit_in_callback) {
        // The callback's exit ends the process meanwhile.
        std::this_thread::sleep_for(std::chrono::seconds(60));
        fprintf(stderr, "no callback called exit\n");
        return 1;
    }
    if (scenario.exit_on_feeder || scenario.exit_on_bystander) {
        // The feeder's or the other thread's exit ends the process meanwhile.
        std::this_thread::sleep_for(std::chrono::seconds(60));
        fprintf(stderr, "no thread called exit\n");
        return 1;
    }
    CHECK(caller.events >= (scenario.release_on_event > 0 ? 1 : kEventsBeforeLeaving));
    CHECK(caller.after_release == 0);
    const uint32_t refused = scenario.release_on_event > 0 ? kWrongWorkerCode : 0;
    for (const uint32_t code : refusals) CHECK(code == refused);
    if (scenario.release_on_event > 0) destroy(service);
    printf("%s: %d events, %d after the release; %d checks passed, %d failed\n", scenario.name, caller.events.load(),
           caller.after_release.load(), passed, failed);
    fflush(stdout);
    // The worker may still be working (left open, or its teardown under way): the exit stops it.
    if (scenario.exit_call) exit(failed ? 1 : 0);
    return failed ? 1 : 0;
}
