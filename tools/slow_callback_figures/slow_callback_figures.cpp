// Measures what a slow callback, or a processing stage slower than the streams, costs the video
// worker, through the C interface of an installed libvultex.so: each stream gets a video's
// frames at the video's rate, the video played again and again, while the callback of one kind
// takes a set time per event and the others return at once (each releases the samples and
// templates it receives, as a caller must). The worker runs one processing and one matching
// thread with short-time identification, every search reported, so that every kind of event
// comes; with --processing 0 every stream's processing is switched off. Every second it prints
// the process's resident memory, the events of each kind delivered so far and how late the
// newest tracking event was; at the end the resident memory of the first second, the largest and
// the last, and its least-squares slope over the second half of the run; how late tracking,
// template-created and match-found events came after the first 5 s (the median, the 95th
// percentile and the latest); the share of the frames added that got a tracking event; and the
// drops the worker reported through VideoWorker_checkExceptions: tracking events dropped, frames
// not taken in while events waited (also as a share of the frames added), frames trimmed from
// full frame queues, samples left out of the full processing queue and templates left out of
// full matching batches.
// Usage: slow_callback_figures PREFIX VIDEO [--seconds S] [--streams N] [--slow KIND]
//          [--callback-ms M] [--stable 0|1] [--processing 0|1] [--check]
//   PREFIX the installation (its conf/vultex/video_worker_uld_mesh.xml), S the seconds of feeding
//   (60), N the streams (1), KIND the slow callback (tracking, template, match, lost or sti;
//   tracking), M its time (200; 0 makes every callback fast), --stable the worker file's
//   need_stable_results (0), --processing the streams' processing (1); --check exits with status 1
//   when the memory grew by more than 150 MiB over the first second's, or, without stable results,
//   when a tracking event came more than 3 s late after the first 5 s.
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
    // When the frame of each id was added to the streams, in seconds from the start (the feed
    // falls behind its schedule while the worker's streams start).
    std::unique_ptr<std::atomic<double>[]> added_at;
    long frames_planned = 0;
    std::atomic<long> events[KINDS] = {};
    std::atomic<double> newest_late{0};  // seconds between a tracking event's frame and its arrival
    std::mutex late_mutex;
    // How late each event of a kind came, of the frames after the first 5 s.
    std::vector<double> late_after_5s[KINDS];

    static Caller& of(void* this_vw) { return *static_cast<Caller*>(this_vw); }
    void received(Kind kind) {
        ++events[kind];
        if (kind == slow) std::this_thread::sleep_for(std::chrono::milliseconds(callback_ms));
    }
    // Seconds between the arrival of an event of `kind` and its frame's place in the feed.
    double late(Kind kind, const void* data) {
        const std::int64_t frame_id = intField(data, VULTEX_RECORD_FRAME_ID);
        const double frame_at = static_cast<double>(frame_id) / fps;
        const double late = std::chrono::duration<double>(Clock::now() - start).count() -
                            (frame_id >= 0 && frame_id < frames_planned ? added_at[frame_id].load() : frame_at);
        if (frame_at > 5) {
            std::lock_guard<std::mutex> lock(late_mutex);
            late_after_5s[kind].push_back(late);
        }
        return late;
    }
    static void tracking(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                         void* const*, void* const*) {
        Caller& c = of(this_vw);
        auto** samples = static_cast<void**>(pointerField(data, VULTEX_RECORD_SAMPLE));
        for (std::int64_t i = 0; i < intField(data, VULTEX_RECORD_SAMPLES_COUNT); ++i) release(samples[i]);
        c.newest_late = c.late(TRACKING, data);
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
        of(this_vw).late(TEMPLATE, data);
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
        of(this_vw).late(MATCH, data);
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
    long events = 0, intake = 0, queue = 0, samples = 0, templates = 0;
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
                case VULTEX_VIDEO_WORKER_SAMPLES_LEFT_OUT: samples += count; break;
                case VULTEX_VIDEO_WORKER_TEMPLATES_LEFT_OUT: templates += count; break;
                default: std::printf("worker error: %s\n", message.c_str());
            }
            VULTEX_FN(apiObject_destructor)(e);
        }
    }
};

// The least-squares slope of values taken at times `at`, per second.
double slopePerSecond(const std::vector<double>& at, const std::vector<double>& values) {
    const double n = static_cast<double>(values.size());
    double mean_t = 0, mean = 0;
    for (std::size_t i = 0; i < values.size(); ++i) mean_t += at[i] / n, mean += values[i] / n;
    double covariance = 0, variance = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        covariance += (at[i] - mean_t) * (values[i] - mean);
        variance += (at[i] - mean_t) * (at[i] - mean_t);
    }
    return variance > 0 ? covariance / variance : 0;
}

// The q-quantile of sorted values, 0 without any.
double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0.0;
    return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage =
        "usage: %s PREFIX VIDEO [--seconds S] [--streams N] [--slow tracking|template|match|lost|sti] "
        "[--callback-ms M] [--stable 0|1] [--processing 0|1] [--check]\n";
    if (argc < 3) {
        std::fprintf(stderr, usage, argv[0]);
        return 2;
    }
    const std::string prefix = argv[1];
    const std::string video = argv[2];
    int seconds = 60, streams = 1;
    bool stable = false, processing = true, check_figures = false;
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
        } else if (valued && arg == "--processing") {
            processing = std::atoi(argv[++i]) != 0;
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

    for (std::int32_t s = 0; s < streams && !processing; ++s) {
        VULTEX_FN(VideoWorker_toggleProcessing)(worker, s, 0, &exception);
        check(exception, "toggleProcessing");
    }

    std::printf("%s at %.1f frames a second on %d streams for %d s, %s callback %d ms, need_stable_results %d, "
                "processing %d\n",
                video.c_str(), caller.fps, streams, seconds, kKindNames[caller.slow], caller.callback_ms,
                stable ? 1 : 0, processing ? 1 : 0);
    std::printf("%6s %6s %8s %7s %8s %8s %6s %5s %4s %7s\n", "second", "at s", "rss MiB", "frames", "tracking",
                "template", "match", "lost", "sti", "late s");
    caller.frames_planned = static_cast<long>(seconds * caller.fps) + 1;
    caller.added_at = std::make_unique<std::atomic<double>[]>(static_cast<std::size_t>(caller.frames_planned));
    caller.start = Clock::now();
    const auto frame_period = std::chrono::duration<double>(1.0 / caller.fps);
    double first_second_mib = 0, largest_mib = 0, last_mib = 0;
    std::vector<double> resident, resident_at;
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
            caller.added_at[frames] = std::chrono::duration<double>(Clock::now() - caller.start).count();
            for (std::int32_t s = 0; s < streams; ++s) {
                VULTEX_FN(VideoWorker_addVideoFrame)(worker, frame.data, frame.cols, frame.rows, kBgr, s, &exception);
                check(exception, "addVideoFrame");
            }
        }
        drops.collect(worker);
        last_mib = residentMiB();
        resident.push_back(last_mib);
        resident_at.push_back(std::chrono::duration<double>(Clock::now() - caller.start).count());
        if (second == 1) first_second_mib = last_mib;
        largest_mib = std::max(largest_mib, last_mib);
        const double late = caller.newest_late;
        std::printf("%6d %6.1f %8.1f %7ld %8ld %8ld %6ld %5ld %4ld %7.2f\n", second, resident_at.back(), last_mib,
                    frames,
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
    const double slope = slopePerSecond(std::vector<double>(resident_at.begin() + seconds / 2, resident_at.end()),
                                        std::vector<double>(resident.begin() + seconds / 2, resident.end()));
    std::vector<double> lateness[KINDS];
    {
        std::lock_guard<std::mutex> lock(caller.late_mutex);
        for (int k = 0; k < KINDS; ++k) lateness[k] = caller.late_after_5s[k];
    }
    for (auto& l : lateness) std::sort(l.begin(), l.end());
    const double latest = quantile(lateness[TRACKING], 1);
    std::printf("rss first second %.1f MiB, largest %.1f, last %.1f, growth %.1f MiB (allowed %.0f), slope over the "
                "second half %+.3f MiB/s\n",
                first_second_mib, largest_mib, last_mib, growth, kAllowedGrowthMiB, slope);
    for (const Kind kind : {TRACKING, TEMPLATE, MATCH}) {
        const std::vector<double>& l = lateness[kind];
        std::printf("%s events after the first 5 s late %.2f s (median), %.2f s (95th percentile), at most %.2f s\n",
                    kKindNames[kind], quantile(l, 0.5), quantile(l, 0.95), quantile(l, 1));
    }
    const double added = static_cast<double>(frames) * streams;
    std::printf("frames added %ld a stream; events tracking %ld (%.1f %% of the frames added), template %ld, match "
                "%ld, lost %ld, sti %ld\n",
                frames, caller.events[TRACKING].load(), 100.0 * static_cast<double>(caller.events[TRACKING]) / added,
                caller.events[TEMPLATE].load(), caller.events[MATCH].load(), caller.events[LOST].load(),
                caller.events[STI].load());
    std::printf("reported: tracking events dropped %ld, frames not taken in %ld (%.1f %% of the frames added), frames "
                "trimmed from full queues %ld, samples left out of processing %ld, templates left out of matching "
                "%ld\n",
                drops.events, drops.intake, 100.0 * static_cast<double>(drops.intake) / added, drops.queue,
                drops.samples, drops.templates);
    VULTEX_FN(apiObject_destructor)(worker);
    VULTEX_FN(apiObject_destructor)(service);
    const bool passed = growth <= kAllowedGrowthMiB && (stable || latest <= kAllowedLateSeconds);
    return check_figures && !passed ? 1 : 0;
}
