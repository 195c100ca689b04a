// Invokes that use several threads give the single-thread results; the worker pool runs every
// task of every run once.
#include "cnn/tflite/interpreter/test_support.h"
#include "cnn/tflite/interpreter/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace qel::tflite;
using namespace qel::tflite::testing;

namespace {

TEST(TfliteThreaded, WorkerPoolRunsEveryTaskOnce) {
    WorkerPool pool(4);
    EXPECT_EQ(pool.threads(), 4);
    for (int count : {0, 1, 3, 64, 1000}) {
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
        pool.run(count, [&](int i) { ++hits[static_cast<std::size_t>(i)]; });
        for (const auto& h : hits) ASSERT_EQ(h.load(), 1) << count;
    }
}

TEST(TfliteThreaded, WorkerPoolKeepsBackToBackRunsApart) {
    // Workers still leaving one run must not take tasks of the next with the wrong function.
    WorkerPool pool(4);
    std::vector<std::atomic<int>> hits(8);
    for (int run = 0; run < 5000; ++run) {
        const int count = 1 + run % 8;
        pool.run(count, [&, run](int i) { hits[static_cast<std::size_t>(i)].fetch_add(run + 1); });
        for (int i = 0; i < count; ++i) ASSERT_EQ(hits[static_cast<std::size_t>(i)].exchange(0), run + 1) << run;
    }
}

// Runs use the threads the pool is set to, the caller's among them; the workers left out wait
// for the count to rise again.
TEST(TfliteThreaded, WorkerPoolRunsOnTheThreadsItIsSetTo) {
    WorkerPool pool(4);
    const auto caller = std::this_thread::get_id();
    for (int threads : {2, 1, 4, 0, 9, 3}) {
        pool.setThreads(threads);
        const int expected = std::clamp(threads, 1, 4);
        EXPECT_EQ(pool.threads(), expected);
        EXPECT_EQ(pool.capacity(), 4);
        std::mutex lock;
        std::set<std::thread::id> used;
        pool.run(64, [&](int) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard<std::mutex> guard(lock);
            used.insert(std::this_thread::get_id());
        });
        EXPECT_LE(static_cast<int>(used.size()), expected) << threads;
        EXPECT_EQ(used.count(caller), 1u) << threads;
    }
}

// Tasks that throw: on a pool every task still runs and the lowest-numbered failure is raised;
// without a pool the tasks run in order on the caller's thread up to the first failure.
TEST(TfliteThreaded, RunEachRaisesTheFirstFailingTask) {
    WorkerPool pool(4);
    for (WorkerPool* on : {&pool, static_cast<WorkerPool*>(nullptr)}) {
        SCOPED_TRACE(on ? "pool" : "caller");
        std::vector<std::atomic<int>> hits(64);
        std::atomic<bool> other_thread{false};
        const auto caller = std::this_thread::get_id();
        const auto task = [&](int i) {
            ++hits[static_cast<std::size_t>(i)];
            if (std::this_thread::get_id() != caller) other_thread = true;
            if (i == 60 || i == 17 || i == 40) throw std::runtime_error("task " + std::to_string(i));
        };
        std::string raised;
        try {
            runEach(on, 64, task);
        } catch (const std::runtime_error& e) {
            raised = e.what();
        }
        EXPECT_EQ(raised, "task 17");
        int ran = 0;
        for (const auto& h : hits) ran += h.load();
        EXPECT_EQ(ran, on ? 64 : 18);
        if (!on) {
            EXPECT_FALSE(other_thread);
        }
    }
    std::atomic<int> sum{0};
    runEach(&pool, 100, [&](int i) { sum += i; });
    EXPECT_EQ(sum.load(), 4950);
}

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

TEST(TfliteThreaded, ThreadCountIsCappedAtTheMachinesCores) {
    LoadedModel m;
    ASSERT_TRUE(m.load(readFile(sharedDir() + "/models/mediapipe/face_detection_front.tflite")));
    m.interpreter->SetNumThreads(2147483647);
    EXPECT_EQ(m.interpreter->num_threads(), cores());
}

TEST(TfliteThreaded, ThreadsGiveTheSingleThreadResults) {
    for (const char* file : {"face_detection_front.tflite", "face_landmark.tflite"}) {
        std::vector<std::vector<float>> results;
        for (int threads : {1, 4}) {
            LoadedModel m;
            ASSERT_TRUE(m.load(readFile(sharedDir() + "/models/mediapipe/" + file)));
            m.interpreter->SetNumThreads(threads);
            EXPECT_EQ(m.interpreter->num_threads(), std::min(threads, cores()));
            Tensor* in = m.interpreter->tensor(m.interpreter->inputs()[0]);
            for (std::size_t i = 0; i < in->elementCount(); ++i) in->dataAs<float>()[i] = float(i % 97) / 48.0f - 1.0f;
            ASSERT_EQ(m.interpreter->Invoke(), kOk);
            results.push_back(m.output(0));
            // Fewer threads for a run and back again.
            for (int fewer : threads > 1 ? std::vector<int>{1, threads} : std::vector<int>{}) {
                m.interpreter->SetNumThreads(fewer);
                EXPECT_EQ(m.interpreter->num_threads(), std::min(fewer, cores()));
                ASSERT_EQ(m.interpreter->Invoke(), kOk);
                EXPECT_EQ(m.output(0), results.back()) << file << ", " << threads << " then " << fewer;
            }
        }
        EXPECT_EQ(results[0], results[1]) << file;
    }
}

}  // namespace
