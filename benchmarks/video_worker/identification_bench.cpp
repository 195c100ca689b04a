// The video worker's identification threads against the recognizer doing the same work alone,
// each pair timed in alternating rounds (tests/support/paired_timing.h):
// - BM_WorkerTemplates/threads: templates a second through the worker's processing threads (one
//   and four; the installed worker file and "method6"), 120 samples a round (three of each of the
//   40 tracks of an ORL clip of s1-s40, found by the installed tracking capturer) handed to the
//   processing queue as a frame's bookkeeping hands them, until their 120 template-created events
//   have arrived; against as many threads each with a recognizer of its own making the templates
//   of an equal share of the same samples;
// - BM_WorkerMatching: 1,000 tasks through the worker's matching thread over a database of 10^5
//   "method6" templates (saved forms written from random unit descriptors, loaded through the
//   recognizer), until every task was counted; against the same 1,000 queries searched straight
//   on an index of the same templates in one call, and one query per call. Run once: 10 tasks
//   over 1,000 templates.
// Counters: each side's rate and the worker's over the recognizer's (median of the rounds).
// Run pinned, for example: taskset -c 0-5 build/release/bench_video_worker --benchmark_filter=Worker[TM]
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "api_base/struct_storage.h"
#include "capturer/capturer_factory.h"
#include "raw_sample/raw_sample.h"
#include "recognizer/buffered_template.h"
#include "recognizer/method_params.h"
#include "recognizer/recognizer_factory.h"
#include "recognizer/recognizer_internals.h"
#include "recognizer/template_chunk.h"
#include "support/benchmark_once.h"
#include "support/made_clip.h"
#include "support/paired_timing.h"
#include "support/template_streams.h"
#include "video_worker/libkora_video_worker.h"
#include "video_worker/worker_tree.h"

namespace identification_bench {

using murn::vultex::RawSample;
using murn::vultex::Recognizer;
using murn::vultex::RecognizerInternals;
using murn::vultex::libkoravideoworker::LibkoraVideoWorker;
using murn::vultex::libkoravideoworker::MatchingTask;
using murn::vultex::libkoravideoworker::ProcessingTask;
using murn::vultex::libkoravideoworker::TrackedFace;

constexpr int kSamplesPerTrack = 3;  // a track's task limit with the installed count of matches in a row

const video_worker_test::WorkerTree& tree() {
    static const video_worker_test::WorkerTree made(true);
    return made;
}

// The environment variable, read at run time, takes precedence over the path compiled in through
// the macro of the same name.
std::string orlDirectory() {
    const char* shared = std::getenv("VULTEX_SHARED_DIR");
    return std::string(shared ? shared : VULTEX_SHARED_DIR) + "/data/orl-faces";
}

// Three samples of each track of an ORL clip of s1-s40 (image 1): the installed tracking
// capturer over the first ten frames of each shot, the samples of frames 5 to 7.
const std::vector<std::unique_ptr<RawSample>>& clipSamples() {
    // Built on the first call and kept until the process ends, so the one-thread and four-thread
    // runs work on the same samples and capturing stays out of the timed rounds.
    static const std::vector<std::unique_ptr<RawSample>> samples = [] {
        std::vector<vultex_test::MadeClip::OrlFace> faces;
        for (int p = 1; p <= bench_once::size(40, 2); ++p) faces.push_back({p, 1});
        const vultex_test::MadeClip clip = vultex_test::MadeClip::orl(orlDirectory(), faces);
        // One capturer goes through all the shots in order, so its tracking state carries over
        // from one shot to the next.
        auto capturer = murn::vultex::createCapturer(tree().confPath("video_capturer_uld_mesh.xml").c_str(), 0,
                                                     nullptr, nullptr);
        std::vector<std::unique_ptr<RawSample>> out;
        for (int shot = 0; shot < clip.shots(); ++shot) {
            for (int k = 0; k < 10; ++k) {
                // Jumps to the start of a shot and takes only its first ten frames; the rest of
                // the shot is never given to the capturer.
                const cv::Mat frame = clip.frame(shot * vultex_test::MadeClip::kOrlShotFrames + k);
                std::vector<void*> found;
                // Holds a bare pointer to the frame's pixels, so the frame has to stay alive until
                // capture returns.
                const murn::vultex::RawImageArgs raw{frame.data, frame.cols, frame.rows, irawimage::FORMAT_BGR,
                                                     false, 0, 0, 0, 0};
                // The lambda captures nothing so that it can serve as a plain function pointer.
                // The vector to fill comes back through the opaque first argument, and the sample
                // pointers are copied out of the callback's array.
                capturer->capture(raw, &found, [](void* o, void** s, std::uint64_t n) {
                    static_cast<std::vector<void*>*>(o)->assign(s, s + n);
                });
                for (void* s : found) {
                    // The void pointer is first turned back into the base type and only then cast
                    // down with a check. The unique_ptr takes ownership, so samples of frames
                    // outside 5 to 7 are freed at the end of this pass.
                    std::unique_ptr<RawSample> sample(
                        dynamic_cast<RawSample*>(static_cast<murn::vultex::apiObject*>(s)));
                    if (sample && k >= 5 && k < 5 + kSamplesPerTrack) out.push_back(std::move(sample));
                }
            }
        }
        return out;
    }();
    return samples;
}

// Counts the template-created events and releases the caller's copies.
struct TemplateEvents {
    // Atomic because the benchmark thread polls it while the worker's callbacks raise it. It is
    // never reset, so a waiter must compare against the value it read before handing over work.
    std::atomic<long> count{0};
    // this_vw is the TemplateEvents object registered in makeWorker. The count goes up only after
    // both objects are deleted, so a waiter that sees its target reached knows that these copies
    // have been released.
    static void created(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                        void* const*, void* const*) {
        const auto& r = *static_cast<const murn::vultex::StructStorage*>(data);
        delete static_cast<murn::vultex::apiObject*>(r.get_pointer(3));
        delete static_cast<murn::vultex::apiObject*>(r.get_pointer(7));
        ++static_cast<TemplateEvents*>(this_vw)->count;
    }
    // Despite its name this callback has work to do: it owns the samples it is given. Field 2
    // holds their number and field 3 the array of pointers; the samples are deleted, the array
    // itself is not.
    static void unused(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
                       void* const*) {
        const auto& r = *static_cast<const murn::vultex::StructStorage*>(data);
        auto** samples = static_cast<murn::vultex::apiObject**>(r.get_pointer(3));
        for (std::int64_t i = 0; i < r.get_int64(2); ++i) delete samples[i];
    }
    // Frees the same two fields as the template-created callback but leaves the count alone, so
    // lost tracks cannot end a wait for templates early.
    static void lost(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
                     void* const*) {
        const auto& r = *static_cast<const murn::vultex::StructStorage*>(data);
        delete static_cast<murn::vultex::apiObject*>(r.get_pointer(3));
        delete static_cast<murn::vultex::apiObject*>(r.get_pointer(7));
    }
    static void match(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
                      void* const*, int32_t, void* const*, void* const*) {
        const auto& r = *static_cast<const murn::vultex::StructStorage*>(data);
        delete static_cast<murn::vultex::apiObject*>(r.get_pointer(3));
        delete static_cast<murn::vultex::apiObject*>(r.get_pointer(7));
    }
};

// Builds a one-stream worker with the given thread counts. The worker keeps a pointer to events
// for its callbacks, so events must outlive it; both benchmarks ensure this by declaring events
// first, which destroys it last.
std::unique_ptr<LibkoraVideoWorker> makeWorker(TemplateEvents& events, std::int32_t processing, std::int32_t matching) {
    murn::vultex::libkoravideoworker::VideoWorkerArguments a;
    a.tracking = TemplateEvents::unused;
    a.template_created = TemplateEvents::created;
    a.match_found = TemplateEvents::match;
    a.tracking_lost = TemplateEvents::lost;
    // Static, so that the c_str pointers placed in the arguments below stay valid after this
    // function returns.
    static const std::string worker_file = tree().confPath("video_worker_uld_mesh.xml");
    static const std::string recognizer_file = tree().confPath("method6_recognizer.xml");
    a.video_worker_ini_file = worker_file.c_str();
    a.recognizer_ini_file = recognizer_file.c_str();
    a.streams_count = 1;
    a.processing_threads_count = processing;
    a.matching_threads_count = matching;
    auto worker = murn::vultex::libkoravideoworker::createVideoWorker(a);
    worker->setThisVW(&events);
    worker->addCallback(murn::vultex::VideoWorker::TEMPLATE_CREATED, murn::vultex::VideoWorker::U, nullptr, nullptr);
    return worker;
}

// Each call creates a separate recognizer; only the path of its settings file is shared.
std::unique_ptr<Recognizer> recognizer(bool processing, bool matching) {
    static const std::string file = tree().confPath("method6_recognizer.xml");
    return murn::vultex::createRecognizer(file.c_str(), 0, nullptr, nullptr,
                                          murn::vultex::recognizerFlags(processing, matching, false));
}

// The tasks of one round: each track's samples on one face, counted as the bookkeeping counts them.
std::vector<ProcessingTask> processingTasks() {
    // Groups the samples by id, so that samples of one track point to the same face. The map is
    // local, so every round starts with fresh faces and counters.
    std::map<std::int32_t, cv::Ptr<TrackedFace>> faces;
    std::vector<ProcessingTask> tasks;
    for (const auto& sample : clipSamples()) {
        cv::Ptr<TrackedFace>& face = faces[sample->id()];
        if (!face) {
            face = cv::makePtr<TrackedFace>();
            face->track_id = sample->id();
            face->in_tracking = true;
            face->best_quality_init = true;
        }
        // Raised once per task before anything is queued: a track with three samples enters the
        // queue with a count of 3.
        ++face->in_template_processing;
        ProcessingTask t;
        t.stream_id = 0;
        t.frame_id = 0;
        t.sample = *sample;
        t.need_more_matches = true;
        t.enough_samples = true;
        t.tracked_face = face;
        tasks.push_back(std::move(t));
    }
    return tasks;
}

void BM_WorkerTemplates(benchmark::State& state) {
    const auto threads = static_cast<std::int32_t>(state.range(0));
    if (clipSamples().empty()) return state.SkipWithError("no ORL sample (shared data)");
    TemplateEvents events;
    auto worker = makeWorker(events, threads, 0);
    std::vector<std::unique_ptr<Recognizer>> own;
    // Each comparison thread gets its own recognizer, made before the rounds so that loading is
    // not timed.
    for (std::int32_t i = 0; i < threads; ++i) own.push_back(recognizer(true, false));
    const auto n = static_cast<long>(clipSamples().size());
    test_support::PairedTiming timing;
    for (auto _ : state) {
        // Prepared outside the two timed functions, so building the tasks counts for neither side.
        const std::vector<ProcessingTask> tasks = processingTasks();
        timing.round(
            [&] {
                // The event count runs on over the rounds. With 120 samples the first round waits
                // for 120 and the second for 240.
                const long target = events.count.load() + n;
                std::size_t handed = 0;
                worker->pushProcessingTasks(0, tasks, {}, handed);
                while (events.count.load() < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
            },
            [&] {
                std::vector<std::thread> workers;
                for (std::int32_t i = 0; i < threads; ++i) {
                    workers.emplace_back([&, i] {
                        // Deals the samples out in turn: with 120 samples and four threads, thread
                        // 1 takes 1, 5, 9 and so on up to 117, which makes 30 for each thread.
                        // Starting and joining the threads is part of this side's time.
                        for (long j = i; j < n; j += threads) {
                            benchmark::DoNotOptimize(
                                RecognizerInternals::processing(*own[static_cast<std::size_t>(i)],
                                                                *clipSamples()[static_cast<std::size_t>(j)]));
                        }
                    });
                }
                for (auto& w : workers) w.join();
            });
    }
    // The timings are in milliseconds, hence the factor 1000: 120 templates in 60 ms give 2,000
    // per second.
    state.counters["worker_templates_per_s"] = 1000.0 * static_cast<double>(n) / timing.firstMs();
    state.counters["recognizer_templates_per_s"] = 1000.0 * static_cast<double>(n) / timing.secondMs();
    // Both sides do the same amount of work, so the ratio of rates is the inverse of the ratio of
    // times. A worker needing 1.25 times as long gives 0.8.
    state.counters["worker_over_recognizer"] = 1.0 / timing.firstOverSecond();
}

// 10^5 "method6" templates of random unit descriptors (10^3 run once), saved and loaded through
// the recognizer.
struct Database {
    // Owns the templates. The two pointer lists below refer to the same objects in the same order,
    // one typed for setDatabase and one for createIndex. They stay valid while this vector grows,
    // because only the unique_ptrs move.
    std::vector<std::unique_ptr<murn::vultex::Template>> templates;
    std::vector<const murn::vultex::Template*> pointers;
    std::vector<const murn::vultex::apiObject*> objects;
    std::vector<std::uint64_t> ids;
    std::vector<float> thresholds;
};

const Database& database() {
    static const Database made = [] {
        Database d;
        const murn::vultex::MethodParams& method = *murn::vultex::findMethod("method6");
        murn::vultex::TemplateChunkAllocator allocator(method);
        auto loader = recognizer(false, true);
        // The fixed seed gives the same descriptors on every run, so results can be compared.
        cv::RNG rng(6);
        cv::Mat row(1, static_cast<int>(method.feature_size), CV_32F);
        for (std::int64_t i = 0; i < bench_once::size(100000, 1000); ++i) {
            rng.fill(row, cv::RNG::NORMAL, 0.0, 1.0);
            // Scales the row to length 1, as (3, 4) would become (0.6, 0.8). Starting from
            // normally distributed values makes every direction equally likely.
            row /= cv::norm(row);
            // The row is overwritten on the next pass, so the template is saved and loaded again
            // within this one. What enters the database is the loaded copy, not this temporary.
            const murn::vultex::BufferedTemplate t(method, row.ptr<float>(), nullptr, allocator);
            test_support::RecordingStream saved;
            t.save(saved);
            test_support::BytesStream stream(saved.bytes());
            void* e = nullptr;
            d.templates.emplace_back(loader->loadTemplate(stream, &e));
            // Stops the whole setup on a failed load, because a gap would put the templates, ids
            // and thresholds out of step.
            if (e || !d.templates.back()) throw std::runtime_error("a saved template was refused");
            d.pointers.push_back(d.templates.back().get());
            d.objects.push_back(d.templates.back().get());
            d.ids.push_back(static_cast<std::uint64_t>(i));
            d.thresholds.push_back(0.25f);
        }
        return d;
    }();
    return made;
}

void BM_WorkerMatching(benchmark::State& state) {
    const auto task_count = static_cast<int>(bench_once::size(1000, 10));
    const Database& db = database();
    TemplateEvents events;
    auto worker = makeWorker(events, 1, 1);
    // The id list is passed for both id arguments, so each template has the same number in both
    // roles.
    worker->setDatabase(0, static_cast<std::int32_t>(db.templates.size()), db.ids.data(), db.ids.data(),
                        db.pointers.data(), db.thresholds.data());
    auto direct = recognizer(false, true);
    // Built from the same templates in the same order as the worker's database, so both sides
    // search equal data.
    const std::unique_ptr<murn::vultex::TemplatesIndex> index = RecognizerInternals::createIndex(
        *direct, 1, db.templates.size(), db.objects.data());
    // Queries: templates of the database's first thousand, so that the searches find them.
    std::vector<murn::vultex::TemplatePtr> queries;
    std::vector<const murn::vultex::apiObject*> query_pointers;
    for (int i = 0; i < task_count; ++i) {
        // Takes every 97th template, which spreads the queries over the database. The last of
        // 1,000 queries uses template 96,903 of 100,000, and the last of 10 uses 873 of 1,000, so
        // the index stays in range. A larger task count or a smaller database needs this checked
        // again.
        const murn::vultex::Template& t = *db.templates[static_cast<std::size_t>(i) * 97];
        queries.emplace_back(worker->copyTemplate(t));
        query_pointers.push_back(queries.back().get());
    }
    const std::uint64_t k = 1;
    std::vector<std::int64_t> positions(task_count * k);
    std::vector<float> distances(task_count * k), fars(task_count * k), frrs(task_count * k), scores(task_count * k);
    // Only borrows the vectors' memory, so they must not be resized while the rounds run.
    const Recognizer::SearchResultPtrs results{positions.data(), distances.data(), fars.data(), frrs.data(),
                                               scores.data()};
    test_support::PairedTiming batched, one_by_one;
    for (auto _ : state) {
        std::vector<cv::Ptr<TrackedFace>> faces;
        std::vector<MatchingTask> tasks;
        for (int i = 0; i < task_count; ++i) {
            faces.push_back(cv::makePtr<TrackedFace>());
            // Set before the task is pushed, since the wait below takes a value of 0 to mean that
            // the task is finished.
            faces.back()->in_matching = 1;
            MatchingTask t;
            t.stream_id = 0;
            t.frame_id = 0;
            t.face_template = queries[static_cast<std::size_t>(i)];
            t.tracked_face = faces.back();
            tasks.push_back(std::move(t));
        }
        const auto through_worker = [&] {
            for (MatchingTask& t : tasks) worker->pushMatchingTask(t);
            // Waiting for the faces one after another is enough, whatever order they finish in:
            // the loop ends once the slowest has reached 0. The 200 microsecond sleep limits how
            // finely the end of the worker's time is seen.
            for (const auto& face : faces) {
                while (face->in_matching.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        };
        batched.round(through_worker, [&] {
            RecognizerInternals::search(*direct, false, task_count, query_pointers.data(), *index, k, results);
        });
        // The first round left these counters at 0. Without setting them again the second wait
        // would return at once and time only the pushes.
        for (auto& face : faces) face->in_matching = 1;
        one_by_one.round(through_worker, [&] {
            for (int i = 0; i < task_count; ++i) {
                // Query i writes its result to slot i of each array. This fits only because k is
                // 1; with more results per query the offset would have to be i * k.
                RecognizerInternals::search(*direct, false, 1, &query_pointers[static_cast<std::size_t>(i)], *index, k,
                                            {&positions[static_cast<std::size_t>(i)], &distances[static_cast<std::size_t>(i)],
                                             &fars[static_cast<std::size_t>(i)], &frrs[static_cast<std::size_t>(i)],
                                             &scores[static_cast<std::size_t>(i)]});
            }
        });
    }
    // Taken from the batched rounds alone. The worker is also timed in the one-by-one rounds, but
    // that time only enters the last ratio below.
    state.counters["worker_tasks_per_s"] = 1000.0 * task_count / batched.firstMs();
    state.counters["index_batched_per_s"] = 1000.0 * task_count / batched.secondMs();
    state.counters["index_one_by_one_per_s"] = 1000.0 * task_count / one_by_one.secondMs();
    state.counters["worker_over_batched"] = 1.0 / batched.firstOverSecond();
    state.counters["worker_over_one_by_one"] = 1.0 / one_by_one.firstOverSecond();
}

}  // namespace identification_bench

// Real time is used because the work runs on other threads, which the benchmark thread's own CPU
// time would miss. The iteration count is fixed, so the number of paired rounds does not depend on
// the speed measured.
BENCHMARK(identification_bench::BM_WorkerTemplates)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(8))->UseRealTime();
BENCHMARK(identification_bench::BM_WorkerMatching)->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(4))->UseRealTime();
