// The video worker on the made clip (tests/support/made_clip.h, frames in memory) with the installed
// worker file and the build's face-quality model, against the FDA-tracker capturer of the installed
// tracking file (video_capturer_uld_mesh.xml: the same tracker, detector and fitter):
// - BM_TrackingCapturer: the capturer's frames a second, the clip's frames one after another;
// each of these three also gives the processor time a frame (the process's, in milliseconds,
// over all its threads) and the processors it used on average;
// - BM_WorkerOneStream: one stream's frames a second through the worker, nothing dropped (a frame
//   is added once the event of the frame eight before it has arrived, so that the queue never
//   runs dry nor grows without end);
// - BM_WorkerFourStreams: four streams fed so from four threads, each from another shot; the
//   counters give each stream's frames a second (compare with one stream's);
// - BM_WorkerOneStreamEstimatorsAndLivenessOn: one stream as above with one age-gender and one
//   emotions thread and active liveness (the installed file) on (compare with BM_WorkerOneStream);
// - BM_WorkerLatencyAtClipRate: one stream at 30 frames a second with the installed queue size (a
//   late queue drops frames); for the frames with an event, the time from adding frame f to its
//   tracking event, and from adding frame f + 2 (the worker reports a frame once two later frames
//   of its stream arrived), median and 90th percentile in milliseconds;
// - BM_QualityStageOfAFace: what the quality stage computes for one face, the face-quality score
//   and the light-and-blur test, on the portrait's face.
// Run pinned, for example: taskset -c 0-7 build/release/bench_video_worker
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "api_base/struct_storage.h"
#include "capturer/capturer_factory.h"
#include "estimators/quality/face_quality_model.h"
#include "image/image_builders.h"
#include "image/raw_image_format.h"
#include "support/benchmark_once.h"
#include "support/made_clip.h"
#include "raw_sample/raw_sample.h"
#include "video_worker/libkora_video_worker.h"
#include "video_worker/worker_tree.h"

namespace {

using Clock = std::chrono::steady_clock;
using murn::vultex::libkoravideoworker::LibkoraVideoWorker;

// The processor time of the whole process so far, in seconds.
double processorSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Processor and real time of the timed parts of a benchmark's iterations.
struct ProcessorUse {
    double processor = 0, real = 0;
    double processor_start = 0;
    Clock::time_point real_start;

    void start() {
        processor_start = processorSeconds();
        real_start = Clock::now();
    }
    void stop() {
        processor += processorSeconds() - processor_start;
        real += std::chrono::duration<double>(Clock::now() - real_start).count();
    }
    void report(benchmark::State& state, double frames) const {
        state.counters["processor_ms_per_frame"] = 1e3 * processor / frames;
        state.counters["processors_used"] = processor / real;
    }
};

const vultex_test::MadeClip* clip() {
    static const std::unique_ptr<vultex_test::MadeClip> made = []() -> std::unique_ptr<vultex_test::MadeClip> {
        const char* demo = std::getenv("VULTEX_GROUP_PHOTOS");
        if (!demo) return nullptr;
        return std::make_unique<vultex_test::MadeClip>(VULTEX_SHARED_DIR, demo);
    }();
    return made.get();
}

// The clip's frames; run once, its first two seconds.
const std::vector<cv::Mat>& frames() {
    static const std::vector<cv::Mat> all = [] {
        std::vector<cv::Mat> out;
        if (!clip()) return out;
        const auto count = bench_once::size(clip()->frames(), 2 * vultex_test::MadeClip::kFps);
        for (int k = 0; k < count; ++k) out.push_back(clip()->frame(k));
        return out;
    }();
    return all;
}

const video_worker_test::WorkerTree& tree() {
    static const video_worker_test::WorkerTree made(true);
    return made;
}

// Arrival times of the tracking events per stream and frame id; a feeder waits for an event.
class EventTimes {
public:
    explicit EventTimes(int streams, std::size_t frames) : times_(streams, std::vector<Clock::time_point>(frames)) {}

    static void tracking(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                         void* const*, void* const*) {
        auto& e = *static_cast<EventTimes*>(this_vw);
        const auto now = Clock::now();
        const auto& record = *static_cast<const murn::vultex::StructStorage*>(data);
        auto** samples = static_cast<murn::vultex::RawSample**>(record.get_pointer(3));
        for (std::int64_t i = 0; i < record.get_int64(2); ++i) delete samples[i];
        const auto stream = static_cast<std::size_t>(record.get_int64(0));
        const auto frame = static_cast<std::size_t>(record.get_int64(1));
        std::lock_guard<std::mutex> lock(e.mutex_);
        if (frame < e.times_[stream].size()) e.times_[stream][frame] = now;
        e.arrived_.notify_all();
    }
    static void lost(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
                     void* const*) {
        delete static_cast<murn::vultex::RawSample*>(
            static_cast<const murn::vultex::StructStorage*>(data)->get_pointer(3));
    }
    static void unused(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                       void* const*) {}
    static void unusedMatch(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                            void* const*, int32_t, void* const*, void* const*) {}

    void waitFor(int stream, std::size_t frame) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait(lock, [&] { return times_[stream][frame] != Clock::time_point(); });
    }
    Clock::time_point at(int stream, std::size_t frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_[stream][frame];
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::vector<Clock::time_point>> times_;
};

// `keep_every_frame`: no frame is dropped from a late queue (else the installed queue size holds).
// `estimators`: one age-gender and one emotions thread, and active liveness on.
std::unique_ptr<LibkoraVideoWorker> makeWorker(EventTimes& events, int streams, bool keep_every_frame = true,
                                               bool estimators = false) {
    murn::vultex::libkoravideoworker::VideoWorkerArguments a;
    a.tracking = EventTimes::tracking;
    a.template_created = EventTimes::unused;
    a.match_found = EventTimes::unusedMatch;
    a.tracking_lost = EventTimes::lost;
    static const std::string worker_file = tree().confPath("video_worker_uld_mesh.xml");
    static const std::string recognizer_file = tree().confPath("method6v5_recognizer.xml");
    a.video_worker_ini_file = worker_file.c_str();
    a.recognizer_ini_file = recognizer_file.c_str();
    a.streams_count = streams;
    std::vector<const char*> keys;
    std::vector<double> values;
    if (keep_every_frame) keys.push_back("max_frames_queue_size"), values.push_back(1e9);  // nothing dropped
    if (estimators) {
        a.age_gender_threads_count = a.emotions_threads_count = 1;
        std::filesystem::copy_file(VULTEX_SOURCE_DIR "/conf/emotions_estimator.xml",
                                   tree().confPath("emotions_estimator.xml"),
                                   std::filesystem::copy_options::overwrite_existing);
        keys.push_back("enable_active_liveness"), values.push_back(1);
    }
    a.overridden_count = static_cast<std::int32_t>(keys.size());
    a.overridden_keys = keys.data();
    a.overridden_values = values.data();
    auto worker = murn::vultex::libkoravideoworker::createVideoWorker(a);
    worker->setThisVW(&events);
    worker->addCallback(murn::vultex::VideoWorker::TRACKING, murn::vultex::VideoWorker::U, nullptr, nullptr);
    worker->addCallback(murn::vultex::VideoWorker::TRACKING_LOST, murn::vultex::VideoWorker::U, nullptr, nullptr);
    return worker;
}

std::shared_ptr<imaget::ImageT> image(const cv::Mat& bgr) { return imaget::fromMat(bgr.clone(), false, false); }

// Feeds the whole clip from shot `first_shot` on (wrapping round), then two blank frames, each frame
// once the event of the frame `ahead` before it has arrived; returns when the clip's last event has.
void feedClip(LibkoraVideoWorker& worker, EventTimes& events, int stream, int first_shot, std::size_t ahead) {
    const std::size_t n = frames().size();
    const std::size_t first = static_cast<std::size_t>(clip()->shotStart(first_shot));
    const cv::Mat blank = cv::Mat::zeros(frames()[0].size(), CV_8UC3);
    for (std::size_t k = 0; k < n + 2; ++k) {
        if (k >= ahead) events.waitFor(stream, k - ahead);
        worker.addVideoFrame(image(k < n ? frames()[(first + k) % n] : blank), stream, ~std::uint64_t(0));
    }
    events.waitFor(stream, n - 1);
}

void BM_TrackingCapturer(benchmark::State& state) {
    if (frames().empty()) return state.SkipWithError("VULTEX_GROUP_PHOTOS not set (scripts/fetch_test_data.sh)");
    long count = 0;
    ProcessorUse use;
    for (auto _ : state) {
        state.PauseTiming();
        auto capturer = murn::vultex::createCapturer(tree().confPath("video_capturer_uld_mesh.xml").c_str(), 0,
                                                     nullptr, nullptr);
        state.ResumeTiming();
        use.start();
        for (const cv::Mat& frame : frames()) {
            std::vector<void*> samples;
            const murn::vultex::RawImageArgs raw{frame.data, frame.cols, frame.rows, irawimage::FORMAT_BGR, false, 0, 0, 0, 0};
            capturer->capture(raw, &samples, [](void* out, void** s, std::uint64_t n) {
                static_cast<std::vector<void*>*>(out)->assign(s, s + n);
            });
            for (void* s : samples) delete static_cast<murn::vultex::apiObject*>(s);
            ++count;
        }
        use.stop();
        state.PauseTiming();
        capturer.reset();
        state.ResumeTiming();
    }
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
    use.report(state, static_cast<double>(count));
}

void BM_WorkerStreams(benchmark::State& state) {
    if (frames().empty()) return state.SkipWithError("VULTEX_GROUP_PHOTOS not set (scripts/fetch_test_data.sh)");
    const int streams = static_cast<int>(state.range(0));
    const bool estimators = state.range(1) != 0;
    std::vector<double> seconds(streams, 0);
    ProcessorUse use;
    for (auto _ : state) {
        state.PauseTiming();
        EventTimes events(streams, frames().size() + 2);
        auto worker = makeWorker(events, streams, true, estimators);
        state.ResumeTiming();
        use.start();
        std::vector<std::thread> feeders;
        for (int s = 0; s < streams; ++s) {
            feeders.emplace_back([&, s] {
                const auto start = Clock::now();
                feedClip(*worker, events, s, s, 8);
                seconds[s] += std::chrono::duration<double>(Clock::now() - start).count();
            });
        }
        for (auto& f : feeders) f.join();
        use.stop();
        state.PauseTiming();
        worker.reset();
        state.ResumeTiming();
    }
    const double per_stream = static_cast<double>(frames().size()) * static_cast<double>(state.iterations());
    for (int s = 0; s < streams; ++s) state.counters["stream" + std::to_string(s) + "_fps"] = per_stream / seconds[s];
    use.report(state, per_stream * streams);
}

void BM_WorkerLatencyAtClipRate(benchmark::State& state) {
    if (frames().empty()) return state.SkipWithError("VULTEX_GROUP_PHOTOS not set (scripts/fetch_test_data.sh)");
    std::vector<double> from_add, from_second_later;
    for (auto _ : state) {
        const std::size_t n = frames().size();
        EventTimes events(1, n + 2);
        auto worker = makeWorker(events, 1, false);
        std::vector<Clock::time_point> added(n + 2);
        const auto start = Clock::now();
        for (std::size_t k = 0; k < n + 2; ++k) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(k * 1000000 / vultex_test::MadeClip::kFps));
            added[k] = Clock::now();
            worker->addVideoFrame(image(frames()[std::min(k, n - 1)]), 0, ~std::uint64_t(0));
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        for (std::size_t k = 0; k < n; ++k) {
            if (events.at(0, k) == Clock::time_point()) continue;  // dropped from a late queue
            from_add.push_back(std::chrono::duration<double, std::milli>(events.at(0, k) - added[k]).count());
            from_second_later.push_back(
                std::chrono::duration<double, std::milli>(events.at(0, k) - added[k + 2]).count());
        }
    }
    state.counters["frames_with_an_event"] = static_cast<double>(from_add.size()) / state.iterations();
    if (from_add.empty()) return state.SkipWithError("no event");
    const auto quantile = [](std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v[static_cast<std::size_t>(q * (v.size() - 1))];
    };
    state.counters["latency_median_ms"] = quantile(from_add, 0.5);
    state.counters["latency_p90_ms"] = quantile(from_add, 0.9);
    state.counters["after_f+2_median_ms"] = quantile(from_second_later, 0.5);
    state.counters["after_f+2_p90_ms"] = quantile(from_second_later, 0.9);
}

void BM_QualityStageOfAFace(benchmark::State& state) {
    const cv::Mat portrait = cv::imread(VULTEX_SHARED_DIR "/data/photos/portrait.jpg");
    if (portrait.empty()) return state.SkipWithError("shared data not found");
    auto capturer = murn::vultex::createCapturer(tree().confPath("common_capturer_uld_mesh.xml").c_str(), 0, nullptr,
                                                 nullptr);
    std::vector<void*> samples;
    const murn::vultex::RawImageArgs raw{portrait.data, portrait.cols, portrait.rows, irawimage::FORMAT_BGR, false, 0, 0, 0, 0};
    capturer->capture(raw, &samples, [](void* out, void** s, std::uint64_t n) {
        static_cast<std::vector<void*>*>(out)->assign(s, s + n);
    });
    if (samples.size() != 1) return state.SkipWithError("not one face in the portrait");
    const std::unique_ptr<murn::vultex::RawSample> sample(
        dynamic_cast<murn::vultex::RawSample*>(static_cast<murn::vultex::apiObject*>(samples[0])));
    qel::FaceQualityModel model;
    std::ifstream file(tree().path() / "share/vultex/models/face_quality.fqm", std::ios::binary);
    model.load(file);
    const qel::fitter::QelKeyPoints keypoints = sample->keypoints();
    for (auto _ : state) {
        benchmark::DoNotOptimize(model.score(sample->image(), keypoints));
        benchmark::DoNotOptimize(murn::vultex::libkoravideoworker::isGoodLightAndBlur(
            sample->image(), keypoints, 40, 40, false, nullptr, nullptr, nullptr, 0.24f));
    }
}

}  // namespace

BENCHMARK(BM_QualityStageOfAFace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrackingCapturer)->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(2))->UseRealTime();
BENCHMARK(BM_WorkerStreams)->Name("BM_WorkerOneStream")->Args({1, 0})->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(2))->UseRealTime();
BENCHMARK(BM_WorkerStreams)->Name("BM_WorkerFourStreams")->Args({4, 0})->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(2))->UseRealTime();
BENCHMARK(BM_WorkerStreams)
    ->Name("BM_WorkerOneStreamEstimatorsAndLivenessOn")
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench_once::iterations(2))
    ->UseRealTime();
BENCHMARK(BM_WorkerLatencyAtClipRate)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
