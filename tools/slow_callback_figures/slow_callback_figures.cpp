// Measures what a slow tracking callback costs the video worker, through the C interface of an
// installed libvultex.so: one stream gets a video's frames at the video's rate, the video played
// again and again, while the tracking callback takes a set time per event (and releases the samples
// it receives, as a caller must). Every second it prints the process's resident memory, the
// tracking events delivered so far and how late the newest was; at the end the resident memory of
// the first second, the largest after it and the difference, and the tracking events the worker
// reported as dropped through VideoWorker_checkExceptions.
// Usage: slow_callback_figures PREFIX VIDEO [--seconds S] [--callback-ms M] [--stable 0|1] [--check]
//   PREFIX the installation (its conf/vultex/video_worker_uld_mesh.xml), S the seconds of feeding
//   (60), M the callback's time (100), --stable the worker file's need_stable_results (0); --check
//   exits with status 1 when the memory grew by more than 100 MiB over the first second's, or,
//   without stable results, when no dropped events were reported.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "vultex/vultex.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBgr = 2;
constexpr std::int32_t kDroppedEventsCode = 0x6c3d81a7;
constexpr double kAllowedGrowthMiB = 100;

double residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

// The caller's side of the worker: the callback's pace and what it saw.
struct Caller {
    int callback_ms = 100;
    Clock::time_point start;
    std::atomic<long> tracking_events{0};
    std::atomic<long> newest_frame{-1};
    std::atomic<long> newest_frame_at_ms{0};  // when the newest frame's event arrived

    static Caller& of(void* this_vw) { return *static_cast<Caller*>(this_vw); }
    static void tracking(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                         void* const*, void* const*) {
        Caller& c = of(this_vw);
        void* e = nullptr;
        void* record = const_cast<void*>(data);
        const std::int64_t n = VULTEX_FN(StructStorage_get_int64)(record, 2, &e);
        auto** samples = static_cast<void**>(VULTEX_FN(StructStorage_get_pointer)(record, 3, &e));
        for (std::int64_t i = 0; i < n; ++i) VULTEX_FN(apiObject_destructor)(samples[i]);
        c.newest_frame = static_cast<long>(VULTEX_FN(StructStorage_get_int64)(record, 1, &e));
        c.newest_frame_at_ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - c.start).count());
        ++c.tracking_events;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.callback_ms));
    }
    static void lost(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
                     void* const*) {
        void* e = nullptr;
        void* record = const_cast<void*>(data);
        VULTEX_FN(apiObject_destructor)(VULTEX_FN(StructStorage_get_pointer)(record, 3, &e));
        VULTEX_FN(apiObject_destructor)(VULTEX_FN(StructStorage_get_pointer)(record, 7, &e));
    }
    static void unused(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                       void* const*) {}
    static void unusedMatch(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                            void* const*, int32_t, void* const*, void* const*) {}
};

// Fails the program with the error's text, releasing it.
void check(void*& exception, const char* what) {
    if (!exception) return;
    std::fprintf(stderr, "%s: %s\n", what, VULTEX_FN(apiException_what)(exception));
    std::exit(2);
}

// The errors the worker has stored: the sum of the dropped counts; other errors are printed.
long droppedReported(void* worker) {
    long dropped = 0;
    for (;;) {
        void* e = nullptr;
        VULTEX_FN(VideoWorker_checkExceptions)(worker, &e);
        if (!e) return dropped;
        const std::string message = VULTEX_FN(apiException_what)(e);
        if (VULTEX_FN(apiException_code)(e) == kDroppedEventsCode) {
            dropped += std::atol(message.c_str() + std::strlen("VideoWorker: "));
        } else {
            std::printf("worker error: %s\n", message.c_str());
        }
        VULTEX_FN(apiObject_destructor)(e);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PREFIX VIDEO [--seconds S] [--callback-ms M] [--stable 0|1] [--check]\n",
                     argv[0]);
        return 2;
    }
    const std::string prefix = argv[1];
    const std::string video = argv[2];
    int seconds = 60;
    bool stable = false, check_figures = false;
    Caller caller;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--check") {
            check_figures = true;
        } else if (i + 1 < argc && arg == "--seconds") {
            seconds = std::atoi(argv[++i]);
        } else if (i + 1 < argc && arg == "--callback-ms") {
            caller.callback_ms = std::atoi(argv[++i]);
        } else if (i + 1 < argc && arg == "--stable") {
            stable = std::atoi(argv[++i]) != 0;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    cv::VideoCapture clip(video);
    if (!clip.isOpened()) {
        std::fprintf(stderr, "cannot open %s\n", video.c_str());
        return 2;
    }
    const double fps = clip.get(cv::CAP_PROP_FPS) > 0 ? clip.get(cv::CAP_PROP_FPS) : 25;

    void* exception = nullptr;
    const std::string conf = prefix + "/conf/vultex";
    void* service = VULTEX_FN(VultexService_constructor2)(conf.c_str(), nullptr, nullptr, &exception);
    check(exception, "service");
    const char* keys[] = {"need_stable_results"};
    const double values[] = {stable ? 1.0 : 0.0};
    void* worker = VULTEX_FN(VultexService_createVideoWorker)(
        service, Caller::tracking, Caller::unused, Caller::unusedMatch, Caller::lost,
        (conf + "/video_worker_uld_mesh.xml").c_str(), 1, keys, values, (conf + "/method6_recognizer.xml").c_str(), 1,
        0, 0, &exception);
    check(exception, "video worker");
    VULTEX_FN(VideoWorker_setThisVW)(worker, &caller, &exception);
    check(exception, "setThisVW");
    VULTEX_FN(VideoWorker_addTrackingCallbackU)(worker, nullptr, nullptr, &exception);
    check(exception, "addTrackingCallbackU");
    VULTEX_FN(VideoWorker_addTrackingLostCallbackU)(worker, nullptr, nullptr, &exception);
    check(exception, "addTrackingLostCallbackU");

    std::printf("%s at %.1f frames a second for %d s, callback %d ms, need_stable_results %d\n", video.c_str(), fps,
                seconds, caller.callback_ms, stable ? 1 : 0);
    std::printf("%6s %10s %8s %15s %10s\n", "second", "rss MiB", "frames", "tracking events", "late s");
    caller.start = Clock::now();
    const auto frame_period = std::chrono::duration<double>(1.0 / fps);
    double first_second_mib = 0, largest_mib = 0;
    long frames = 0;
    cv::Mat frame;
    for (int second = 1; second <= seconds; ++second) {
        for (; frames < static_cast<long>(second * fps); ++frames) {
            std::this_thread::sleep_until(caller.start +
                                          std::chrono::duration_cast<Clock::duration>(frame_period * frames));
            if (!clip.read(frame)) {
                clip.set(cv::CAP_PROP_POS_FRAMES, 0);
                if (!clip.read(frame)) return 2;
            }
            VULTEX_FN(VideoWorker_addVideoFrame)(worker, frame.data, frame.cols, frame.rows, kBgr, 0, &exception);
            check(exception, "addVideoFrame");
        }
        const double mib = residentMiB();
        if (second == 1) first_second_mib = mib;
        largest_mib = std::max(largest_mib, mib);
        const long newest = caller.newest_frame;
        const double late = newest < 0 ? 0 : caller.newest_frame_at_ms / 1000.0 - newest / fps;
        std::printf("%6d %10.1f %8ld %15ld %10.2f\n", second, mib, frames, caller.tracking_events.load(), late);
        std::fflush(stdout);
    }
    // The callbacks catch up with the last frames; the burst's count is stored then.
    long dropped = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        dropped += droppedReported(worker);
    }
    const double growth = largest_mib - first_second_mib;
    std::printf("first second %.1f MiB, largest after it %.1f MiB, growth %.1f MiB (allowed %.0f)\n", first_second_mib,
                largest_mib, growth, kAllowedGrowthMiB);
    std::printf("frames added %ld, tracking events delivered %ld, reported dropped %ld\n", frames,
                caller.tracking_events.load(), dropped);
    VULTEX_FN(apiObject_destructor)(worker);
    VULTEX_FN(apiObject_destructor)(service);
    const bool passed = growth <= kAllowedGrowthMiB && (stable || dropped > 0);
    return check_figures && !passed ? 1 : 0;
}
