// The bounds of the samples waiting for processing and of a matching batch. The stage is held on
// its first task while more tasks than the bound queue behind it; once it lets go, the queue is
// cut to 90 % of the bound, and every sample or template cut is counted, reported under its code
// and given back by its track. The installed file and a file without the key bound both queues;
// 0 written out, or stable results, keep every task.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "recognizer/buffered_template.h"
#include "recognizer/method_params.h"
#include "recognizer/template_chunk.h"
#include "support/deadline.h"
#include "support/engine_error.h"
#include "video_worker/identification.h"
#include "video_worker/identification_events.h"
#include "video_worker/worker_samples.h"
#include "video_worker/worker_tree.h"

namespace {

using namespace murn::vultex;
using namespace murn::vultex::libkoravideoworker;

constexpr std::int32_t kQueued = 40;  // queued behind the held task
constexpr std::uint32_t kTaskFault = 0x0bad0003;
constexpr auto kPatience = std::chrono::seconds(60);

struct Case {
    const char* what;
    bool key_removed;  // from the worker file
    std::vector<const char*> keys;
    std::vector<double> values;
    std::size_t left_out;
};

// The cases of one stage, its limit's key named `key`, the worker's bound `bound` (the installed
// file's as well): those cut by a bound, or those that keep every task. Each case makes a worker,
// which takes seconds under the thread sanitizer: a suite runs two.
std::vector<Case> casesOf(const char* key, std::int32_t bound, bool bounded) {
    const std::size_t by_bound = kQueued - keptByLimit(bound);
    if (bounded) {
        return {
            {"the installed file", false, {}, {}, by_bound},
            {"a file without the key: the worker's bound", true, {}, {}, by_bound},
        };
    }
    return {
        {"0 written out: no limit", false, {key}, {0}, 0},
        {"stable results: no limit", false, {"need_stable_results"}, {1}, 0},
    };
}

// The worker of a case: one stream, one processing and one matching thread.
std::unique_ptr<LibkoraVideoWorker> workerOf(const video_worker_test::WorkerTree& tree,
                                             video_worker_test::IdEvents& events, const Case& c, const char* key) {
    std::string worker_file = tree.confPath("video_worker_uld_mesh.xml");
    if (c.key_removed) {
        std::ifstream in(worker_file);
        std::stringstream text;
        text << in.rdbuf();
        const std::string without =
            std::regex_replace(text.str(), std::regex("<" + std::string(key) + ">[^<]*</[a-z_]+>"), "");
        EXPECT_NE(without, text.str());
        worker_file = tree.confPath("worker_without_limit.xml");
        std::ofstream(worker_file) << without;
    }
    auto a = events.arguments(worker_file, tree.confPath("method6_recognizer.xml"));
    a.processing_threads_count = 1;
    a.matching_threads_count = 1;
    return video_worker_test::attachedWorker(events, a, c.keys, c.values);
}

cv::Ptr<TrackedFace> queuedFace(std::int32_t track_id) {
    auto face = cv::makePtr<TrackedFace>();
    face->track_id = track_id;
    return face;
}

// A stage function that holds its first call until released, counting every call.
class HeldStage {
public:
    void operator()() {
        if (calls_.fetch_add(1) == 0) {
            entered_.set_value();
            released_.wait();
        }
    }
    void waitEntered() { ASSERT_EQ(entered_.get_future().wait_for(kPatience), std::future_status::ready); }
    void release() { release_.set_value(); }
    int calls() const { return calls_.load(); }

private:
    std::atomic<int> calls_{0};
    std::promise<void> entered_, release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

// The counts the worker reported under `code`, summed, and the number of other errors (`other`).
std::pair<std::size_t, int> reported(LibkoraVideoWorker& worker, std::uint32_t code, std::uint32_t other) {
    std::size_t counted = 0;
    int others = 0;
    for (;;) {
        const vultex_test::EngineError e = vultex_test::errorOf([&] { worker.checkExceptions(); });
        if (!e.raised) return {counted, others};
        if (e.code == code) {
            counted += static_cast<std::size_t>(std::atoll(e.message.c_str() + std::string("VideoWorker: ").size()));
        } else {
            EXPECT_EQ(e.code, other) << e.message;
            ++others;
        }
    }
}

void checkProcessing(bool bounded) {
    const video_worker_test::WorkerTree tree;
    for (const Case& c :
         casesOf("processing_queue_size_limit", LibkoraVideoWorker::kDefaultProcessingQueueSizeLimit, bounded)) {
        SCOPED_TRACE(c.what);
        video_worker_test::IdEvents events;
        auto worker = workerOf(tree, events, c, "processing_queue_size_limit");
        HeldStage stage;
        // Every task fails once taken: no template is built, its face's count is given back.
        worker->faults_for_tests.processing = [&](const ProcessingTask&) {
            stage();
            throw qel::utils::rassert::Error(kTaskFault, "task taken");
        };
        std::vector<cv::Ptr<TrackedFace>> faces;
        auto push = [&](std::int32_t count) {
            std::vector<ProcessingTask> tasks;
            for (std::int32_t i = 0; i < count; ++i) {
                const auto id = static_cast<std::int32_t>(faces.size());
                faces.push_back(queuedFace(id));
                ++faces.back()->in_template_processing;
                ProcessingTask t;
                t.stream_id = 0;
                t.frame_id = id;
                t.quality = 1;
                t.sample = video_worker_test::sampleWithId(id);
                t.this_is_best_quality = t.ready = true;
                t.tracked_face = faces.back();
                tasks.push_back(std::move(t));
            }
            std::size_t handed = 0;
            worker->pushProcessingTasks(0, tasks, {}, handed);
        };
        push(1);
        stage.waitEntered();
        push(kQueued);
        stage.release();
        const int taken = 1 + kQueued - static_cast<int>(c.left_out);
        EXPECT_TRUE(vultex_test::holdsWithin(kPatience, [&] { return stage.calls() >= taken; }));
        // What is left is taken at once: a queue cut too far would be a fault as well.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(stage.calls(), taken);
        EXPECT_EQ(reported(*worker, VideoWorker::kSamplesLeftOutCode, kTaskFault), std::make_pair(c.left_out, taken));
        std::size_t skipped = 0;
        for (const auto& face : faces) {
            EXPECT_EQ(face->in_template_processing.load(), 0) << face->track_id;
            skipped += face->samples_skipped ? 1 : 0;
        }
        EXPECT_EQ(skipped, c.left_out);
    }
}

void checkMatching(bool bounded) {
    const video_worker_test::WorkerTree tree;
    const MethodParams& method = *findMethod("method6");
    TemplateChunkAllocator allocator(method);
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    auto randomTemplate = [&] {
        std::vector<float> f(method.feature_size + method.small_feature_size);
        for (float& v : f) v = normal(random);
        return std::make_shared<BufferedTemplate>(method, f.data(), f.data() + method.feature_size, allocator);
    };
    const auto enrolled = randomTemplate();
    for (const Case& c :
         casesOf("matching_queue_size_limit", LibkoraVideoWorker::kDefaultMatchingQueueSizeLimit, bounded)) {
        SCOPED_TRACE(c.what);
        video_worker_test::IdEvents events;
        auto worker = workerOf(tree, events, c, "matching_queue_size_limit");
        const std::uint64_t id = 1;
        const float threshold = 1e9f;
        const Template* database[] = {enrolled.get()};
        worker->setDatabase(0, 1, &id, &id, database, &threshold);
        HeldStage stage;
        worker->faults_for_tests.search = [&](const MatchingTask&) { stage(); };
        std::vector<cv::Ptr<TrackedFace>> faces;
        auto push = [&](std::int32_t count) {
            for (std::int32_t i = 0; i < count; ++i) {
                const auto track = static_cast<std::int32_t>(faces.size());
                faces.push_back(queuedFace(track));
                ++faces.back()->in_matching;
                MatchingTask t;
                t.stream_id = 0;
                t.frame_id = track;
                t.quality = 1;
                t.sample = video_worker_test::sampleWithId(track);
                t.face_template = randomTemplate();
                t.tracked_face = faces.back();
                worker->pushMatchingTask(std::move(t));
            }
        };
        push(1);
        stage.waitEntered();
        push(kQueued);
        stage.release();
        const int searched = 1 + kQueued - static_cast<int>(c.left_out);
        // Every task ends by giving its count back: one match of three needed reports nothing.
        const auto settled = [&] {
            for (const auto& face : faces) {
                if (face->in_matching.load() != 0) return false;
            }
            return true;
        };
        EXPECT_TRUE(vultex_test::holdsWithin(kPatience, settled));
        EXPECT_EQ(stage.calls(), searched);
        EXPECT_EQ(reported(*worker, VideoWorker::kTemplatesLeftOutCode, 0), std::make_pair(c.left_out, 0));
    }
}

TEST(QueueLimitsProcessingThreaded, SamplesWaitingPastTheBoundAreLeftOutCountedAndReported) { checkProcessing(true); }

TEST(QueueLimitsProcessingUnboundedThreaded, ZeroWrittenOutOrStableResultsKeepEverySample) { checkProcessing(false); }

TEST(QueueLimitsMatchingThreaded, TemplatesOfABatchPastTheBoundAreLeftOutCountedAndReported) { checkMatching(true); }

TEST(QueueLimitsMatchingUnboundedThreaded, ZeroWrittenOutOrStableResultsKeepEveryTemplate) { checkMatching(false); }

}  // namespace
