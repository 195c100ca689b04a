// Measures what a slow callback costs the video worker, through the C interface of an installed
// libvultex.so: each stream gets a video's frames at the video's rate, the video played again and
// again, while the callback of one kind takes a set time per event and the others return at once
// (each releases the samples and templates it receives, as a caller must). The worker runs one
// processing and one matching thread with short-time identification, every search reported, so
// that every kind of event comes. Every second it prints the process's resident memory, the events
// of each kind delivered so far and how late the newest tracking event was; at the end the resident
// memory of the first second, the largest and the last, how late tracking events came after the
// first 5 s (the median, the 95th percentile and the latest of every tracking event), and the
// drops the worker reported through VideoWorker_checkExceptions: tracking events dropped, frames
// not taken in while events waited, frames trimmed from full frame queues.
// Usage: slow_callback_figures PREFIX VIDEO [--seconds S] [--streams N] [--slow KIND]
//          [--callback-ms M] [--stable 0|1] [--check]
//   PREFIX the installation (its conf/vultex/video_worker_uld_mesh.xml), S the seconds of feeding
//   (60), N the streams (1), KIND the slow callback (tracking, template, match, lost or sti;
//   tracking), M its time (200), --stable the worker file's need_stable_results (0); --check exits
//   with status 1 when the memory grew by more than 150 MiB over the first second's, or, without
//   stable results, when a tracking event came more than 3 s late after the first 5 s.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "vultex/vultex.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBgr = 2;
constexpr double kAllowedGrowthMiB = 150;
constexpr double kAllowedLateSeconds = 3;

enum Kind { TRACKING, TEMPLATE, MATCH, LOST, STI, KINDS };
const char* const kKindNames[KINDS] = {"tracking", "template", "match", "lost", "sti"};

double residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

void* pointerField(const void* record, std::int32_t field) {
    void* e = nullptr;
    return VULTEX_FN(StructStorage_get_pointer)(const_cast<void*>(record), field, &e);
}

std::int64_t intField(const void* record, std::int32_t field) {
    void* e = nullptr;
    return VULTEX_FN(StructStorage_get_int64)(const_cast<void*>(record), field, &e);
}

void release(void* object) {
    if (object) VULTEX_FN(apiObject_destructor)(object);
}

// The caller's side of the worker: the slow kind's pace and what the callbacks saw.
struct Caller {
    Kind slow = TRACKING;
    int callback_ms = 200;
    double fps = 25;
    Clock::time_point start;
    std::atomic<long> events[KINDS] = {};
    std::atomic<double> newest_late{0};  // seconds between a tracking event's frame and its arrival
    std::mutex late_mutex;
    std::vector<double> late_after_5s;  // of every tracking event of a frame after the first 5 s

    static Caller& of(void* this_vw) { return *static_cast<Caller*>(this_vw); }
    void received(Kind kind) {
        ++events[kind];
        if (kind == slow) std::this_thread::sleep_for(std::chrono::milliseconds(callback_ms));
    }
    static void tracking(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                         void* const*, void* const*) {
        Caller& c = of(this_vw);
        auto** samples = static_cast<void**>(pointerField(data, VULTEX_RECORD_SAMPLE));
        for (std::int64_t i = 0; i < intField(data, VULTEX_RECORD_SAMPLES_COUNT); ++i) release(samples[i]);
        const double frame_at = static_cast<double>(intField(data, VULTEX_RECORD_FRAME_ID)) / c.fps;
        const double late = std::chrono::duration<double>(Clock::now() - c.start).count() - frame_at;
        c.newest_late = late;
        if (frame_at > 5) {
            std::lock_guard<std::mutex> lock(c.late_mutex);
            c.late_after_5s.push_back(late);
        }
        c.received(TRACKING);
    }
    // Template-created and tracking-lost records hold a sample and a template of the caller's.
    static void withTemplate(const void* data) {
        release(pointerField(data, VULTEX_RECORD_SAMPLE));
        release(pointerField(data, VULTEX_RECORD_TEMPLATE));
    }
    static void templateCreated(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                                void* const*, void* const*) {
        withTemplate(data);
        of(this_vw).received(TEMPLATE);
    }
    static void lost(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                     void* const*, void* const*) {
        withTemplate(data);
        of(this_vw).received(LOST);
    }
    static void match(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                      void* const*, void* const*, int32_t, void* const*, void* const*) {
        withTemplate(data);
        of(this_vw).received(MATCH);
    }
    static void outdated(void*, void* this_vw, const void*, int32_t, void* const*, void* const*) {
        of(this_vw).received(STI);
    }
};

// Fails the program with the error's text.
void check(void*& exception, const char* what) {
    if (!exception) return;
    std::fprintf(stderr, "%s: %s\n", what, VULTEX_FN(apiException_what)(exception));
    std::exit(2);
}

// The drops the worker reported, summed by code from its stored errors; other errors are printed.
struct Drops {
    long events = 0, intake = 0, queue = 0;
    void collect(void* worker) {
        for (;;) {
            void* e = nullptr;
            VULTEX_FN(VideoWorker_checkExceptions)(worker, &e);
            if (!e) return;
            const std::string message = VULTEX_FN(apiException_what)(e);
            const long count = std::atol(message.c_str() + std::strlen("VideoWorker: "));
            switch (VULTEX_FN(apiException_code)(e)) {
                case VULTEX_VIDEO_WORKER_EVENTS_DROPPED: events += count; break;
                case VULTEX_VIDEO_WORKER_FRAMES_NOT_TAKEN_IN: intake += count; break;
                case VULTEX_VIDEO_WORKER_FRAMES_TRIMMED: queue += count; break;
                default: std::printf("worker error: %s\n", message.c_str());
            }
            VULTEX_FN(apiObject_destructor)(e);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    const char* usage =
        "usage: %s PREFIX VIDEO [--seconds S] [--streams N] [--slow tracking|template|match|lost|sti] "
        "[--callback-ms M] [--stable 0|1] [--check]\n";
    if (argc < 3) {
        std::fprintf(stderr, usage, argv[0]);
        return 2;
    }
    const std::string prefix = argv[1];
    const std::string video = argv[2];
    int seconds = 60, streams = 1;
    bool stable = false, check_figures = false;
    Caller caller;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool valued = i + 1 < argc;
        if (arg == "--check") {
            check_figures = true;
        } else if (valued && arg == "--seconds") {
            seconds = std::atoi(argv[++i]);
        } else if (valued && arg == "--streams") {
            streams = std::max(1, std::atoi(argv[++i]));
        } else if (valued && arg == "--callback-ms") {
            caller.callback_ms = std::atoi(argv[++i]);
        } else if (valued && arg == "--stable") {
            stable = std::atoi(argv[++i]) != 0;
        } else if (valued && arg == "--slow") {
            const std::string kind = argv[++i];
            const auto* found = std::find(std::begin(kKindNames), std::end(kKindNames), kind);
            if (found == std::end(kKindNames)) {
                std::fprintf(stderr, usage, argv[0]);
                return 2;
            }
            caller.slow = static_cast<Kind>(found - std::begin(kKindNames));
        } else {
            std::fprintf(stderr, usage, argv[0]);
            return 2;
        }
    }
    cv::VideoCapture clip(video);
    if (!clip.isOpened()) {
        std::fprintf(stderr, "cannot open %s\n", video.c_str());
        return 2;
    }
    caller.fps = clip.get(cv::CAP_PROP_FPS) > 0 ? clip.get(cv::CAP_PROP_FPS) : 25;

    void* exception = nullptr;
    const std::string conf = prefix + "/conf/vultex";
    void* service = VULTEX_FN(VultexService_constructor2)(conf.c_str(), nullptr, nullptr, &exception);
    check(exception, "service");
    const char* keys[] = {"need_stable_results", "report_all_search_results"};
    const double values[] = {stable ? 1.0 : 0.0, 1.0};
    void* worker = VULTEX_FN(VultexService_createVideoWorker_sti_age_gender_emotions)(
        service, Caller::tracking, Caller::templateCreated, Caller::match, Caller::lost, Caller::outdated,
        (conf + "/video_worker_uld_mesh.xml").c_str(), 2, keys, values, (conf + "/method6_recognizer.xml").c_str(),
        0.5f, 1.0f, 0, nullptr, nullptr, streams, 1, 1, 1, 0, 0, &exception);
    check(exception, "video worker");
    VULTEX_FN(VideoWorker_setThisVW)(worker, &caller, &exception);
    check(exception, "setThisVW");
    VULTEX_FN(VideoWorker_addTrackingCallbackU)(worker, nullptr, nullptr, &exception);
    check(exception, "addTrackingCallbackU");
    VULTEX_FN(VideoWorker_addTemplateCreatedCallbackU)(worker, nullptr, nullptr, &exception);
    check(exception, "addTemplateCreatedCallbackU");
    VULTEX_FN(VideoWorker_addMatchFoundCallbackU)(worker, nullptr, nullptr, &exception);
    check(exception, "addMatchFoundCallbackU");
    VULTEX_FN(VideoWorker_addTrackingLostCallbackU)(worker, nullptr, nullptr, &exception);
    check(exception, "addTrackingLostCallbackU");
    VULTEX_FN(VideoWorker_addStiPersonOutdatedCallbackU)(worker, nullptr, nullptr, &exception);
    check(exception, "addStiPersonOutdatedCallbackU");

    std::printf("%s at %.1f frames a second on %d streams for %d s, %s callback %d ms, need_stable_results %d\n",
                video.c_str(), caller.fps, streams, seconds, kKindNames[caller.slow], caller.callback_ms,
                stable ? 1 : 0);
    std::printf("%6s %8s %7s %8s %8s %6s %5s %4s %7s\n", "second", "rss MiB", "frames", "tracking", "template",
                "match", "lost", "sti", "late s");
    caller.start = Clock::now();
    const auto frame_period = std::chrono::duration<double>(1.0 / caller.fps);
    double first_second_mib = 0, largest_mib = 0, last_mib = 0;
    Drops drops;
    long frames = 0;
    cv::Mat frame;
    for (int second = 1; second <= seconds; ++second) {
        for (; frames < static_cast<long>(second * caller.fps); ++frames) {
            std::this_thread::sleep_until(caller.start +
                                          std::chrono::duration_cast<Clock::duration>(frame_period * frames));
            if (!clip.read(frame)) {
                clip.set(cv::CAP_PROP_POS_FRAMES, 0);
                if (!clip.read(frame)) return 2;
            }
            for (std::int32_t s = 0; s < streams; ++s) {
                VULTEX_FN(VideoWorker_addVideoFrame)(worker, frame.data, frame.cols, frame.rows, kBgr, s, &exception);
                check(exception, "addVideoFrame");
            }
        }
        drops.collect(worker);
        last_mib = residentMiB();
        if (second == 1) first_second_mib = last_mib;
        largest_mib = std::max(largest_mib, last_mib);
        const double late = caller.newest_late;
        std::printf("%6d %8.1f %7ld %8ld %8ld %6ld %5ld %4ld %7.2f\n", second, last_mib, frames,
                    caller.events[TRACKING].load(), caller.events[TEMPLATE].load(), caller.events[MATCH].load(),
                    caller.events[LOST].load(), caller.events[STI].load(), late);
        std::fflush(stdout);
    }
    // The callbacks catch up with the last frames; the drops of the last seconds are reported.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        drops.collect(worker);
    }
    const double growth = largest_mib - first_second_mib;
    std::vector<double> lateness;
    {
        std::lock_guard<std::mutex> lock(caller.late_mutex);
        lateness = caller.late_after_5s;
    }
    std::sort(lateness.begin(), lateness.end());
    const auto quantile = [&](double q) {
        if (lateness.empty()) return 0.0;
        return lateness[static_cast<std::size_t>(q * static_cast<double>(lateness.size() - 1))];
    };
    const double latest = quantile(1);
    std::printf("rss first second %.1f MiB, largest %.1f, last %.1f, growth %.1f MiB (allowed %.0f); tracking "
                "events after the first 5 s late %.2f s (median), %.2f s (95th percentile), at most %.2f s\n",
                first_second_mib, largest_mib, last_mib, growth, kAllowedGrowthMiB, quantile(0.5), quantile(0.95),
                latest);
    std::printf("frames added %ld a stream; events tracking %ld, template %ld, match %ld, lost %ld, sti %ld; "
                "reported tracking events dropped %ld, frames not taken in %ld, frames trimmed from full queues %ld\n",
                frames, caller.events[TRACKING].load(), caller.events[TEMPLATE].load(), caller.events[MATCH].load(),
                caller.events[LOST].load(), caller.events[STI].load(), drops.events, drops.intake, drops.queue);
    VULTEX_FN(apiObject_destructor)(worker);
    VULTEX_FN(apiObject_destructor)(service);
    const bool passed = growth <= kAllowedGrowthMiB && (stable || latest <= kAllowedLateSeconds);
    return check_figures && !passed ? 1 : 0;
}
