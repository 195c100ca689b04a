// Invokes that use several threads give the single-thread results; the worker pool runs every
// task of every run once.
#include "cnn/tflite/interpreter/test_support.h"
#include "cnn/tflite/interpreter/worker_pool.h"
#include "support/machine_cores.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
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

// Each thread of a run has a number of its own below the run's threads (the caller's 0), the
// same for all its tasks: data a task keeps in its thread's slot is never shared. A task that
// runs another pool gets its number in its own pool back afterwards.
TEST(TfliteThreaded, WorkerPoolNumbersEachThreadOfARun) {
    WorkerPool outer(4), inner(3);
    const auto caller = std::this_thread::get_id();
    for (int threads : {4, 2}) {
        outer.setThreads(threads);
        std::mutex lock, inner_lock;
        std::map<int, std::set<std::thread::id>> threads_of_number;
        std::vector<std::atomic<bool>> in_use(4);
        outer.run(64, [&](int i) {
            const int number = WorkerPool::currentThread();
            ASSERT_GE(number, 0);
            ASSERT_LT(number, threads);
            EXPECT_FALSE(in_use[static_cast<std::size_t>(number)].exchange(true)) << "number " << number << " twice";
            if (i % 8 == 0) {
                const std::lock_guard<std::mutex> one_caller(inner_lock);
                std::atomic<int> beyond{0};
                inner.run(12, [&](int) { beyond += WorkerPool::currentThread() >= inner.threads(); });
                EXPECT_EQ(beyond.load(), 0);
                EXPECT_EQ(WorkerPool::currentThread(), number);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            in_use[static_cast<std::size_t>(number)].store(false);
            std::lock_guard<std::mutex> guard(lock);
            threads_of_number[number].insert(std::this_thread::get_id());
        });
        for (const auto& [number, ids] : threads_of_number) EXPECT_EQ(ids.size(), 1u) << "number " << number;
        EXPECT_EQ(threads_of_number[0], std::set<std::thread::id>{caller});
    }
    EXPECT_EQ(WorkerPool::currentThread(), 0);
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

// Timed runs: the tasks' time and the runs' thread time since the last take, none when untimed.
TEST(TfliteThreaded, WorkerPoolTimesItsRunsWhenAsked) {
    WorkerPool pool(2);
    const auto sleepingTask = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    pool.run(8, sleepingTask);
    EXPECT_EQ(pool.takeTimes().thread_ms, 0.0);
    pool.setTimed(true);
    pool.run(8, sleepingTask);
    pool.run(4, sleepingTask);
    const WorkerPool::Times times = pool.takeTimes();
    EXPECT_GE(times.task_ms, 12.0);
    EXPECT_LT(times.task_ms, 1000.0);
    // Each run's wall time for both threads: at least the tasks' time.
    EXPECT_GE(times.thread_ms, times.task_ms);
    const WorkerPool::Times again = pool.takeTimes();
    EXPECT_EQ(again.task_ms, 0.0);
    EXPECT_EQ(again.thread_ms, 0.0);
    pool.setTimed(false);
    pool.run(8, sleepingTask);
    EXPECT_EQ(pool.takeTimes().task_ms, 0.0);
}

// A thread done with its own share takes over the end of another's, and the owner keeps the
// front in one piece: over the rows of an operator, each thread goes on writing rows next to
// those it wrote before, instead of every other row of a share. The caller (share 0) and the
// worker (share 1) run the worker's tasks in turn, one each, once the caller is done with its own.
TEST(TfliteThreaded, WorkerPoolTakesOverTheEndOfAnotherThreadsShare) {
    WorkerPool pool(2);
    constexpr int kShare = 8;
    std::vector<int> ran_by(2 * kShare, -1);
    std::atomic<int> turns{0}, started{0};
    std::atomic<bool> worker_came{false};
    // One deadline for every wait: a worker that never comes fails the test in seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto waitUntil = [&](auto done) {
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    };
    pool.run(2 * kShare, [&](int i) {
        const int thread = WorkerPool::currentThread();
        ran_by[static_cast<std::size_t>(i)] = thread;
        if (thread == 1) worker_came = true;
        if (i < kShare) return waitUntil([&] { return worker_came.load(); });
        // Every task of the worker's share claimed: nobody is left to take a turn.
        if (++started == kShare) return;
        waitUntil([&] { return turns.load() % 2 == thread || started.load() == kShare; });
        ++turns;
    });
    std::vector<int> workers;
    for (int i = kShare; i < 2 * kShare; ++i)
        if (ran_by[static_cast<std::size_t>(i)] == 1) workers.push_back(i);
    ASSERT_FALSE(workers.empty());
    EXPECT_EQ(workers.front(), kShare);
    EXPECT_EQ(workers.back() - workers.front() + 1, static_cast<int>(workers.size()))
        << "the worker's tasks are not in one piece";
    EXPECT_LT(static_cast<int>(workers.size()), kShare) << "the caller took over none of the worker's tasks";
}

// The step observer sees every step of each invoke (each reads only what the model's inputs,
// its constants or an earlier observed step hold, and the observed steps write every output)
// with its wall time, and on several threads the time of its tasks; it sees no allocation, and
// turned off, nothing.
TEST(TfliteThreaded, StepObserverSeesEveryStepOfEachInvoke) {
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        LoadedModel m;
        ASSERT_TRUE(m.load(readFile(sharedDir() + "/models/mediapipe/face_detection_front.tflite")));
        Interpreter& interpreter = *m.interpreter;
        interpreter.SetNumThreads(threads);
        std::vector<std::string> names;
        std::set<int> written(interpreter.inputs().begin(), interpreter.inputs().end());
        double wall_ms = 0, task_ms = 0, thread_ms = 0;
        interpreter.SetStepObserverForTesting([&](const Interpreter::Step& step, const Interpreter::StepTime& time) {
            names.push_back(step.name);
            for (int input : step.inputs) {
                if (input >= 0 && !interpreter.tensor(input)->is_constant) {
                    EXPECT_EQ(written.count(input), 1u) << step.name;
                }
            }
            written.insert(step.outputs.begin(), step.outputs.end());
            EXPECT_GE(time.wall_ms, 0.0) << step.name;
            wall_ms += time.wall_ms;
            task_ms += time.task_ms;
            thread_ms += time.thread_ms;
        });
        ASSERT_EQ(interpreter.AllocateTensors(), kOk);
        EXPECT_TRUE(names.empty());
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(interpreter.Invoke(), kOk);
        const double invoke_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        for (int output : interpreter.outputs()) EXPECT_EQ(written.count(output), 1u) << output;
        const std::vector<std::string> first = names;
        EXPECT_GT(wall_ms, 0.0);
        EXPECT_LE(wall_ms, invoke_ms);
        ASSERT_EQ(interpreter.Invoke(), kOk);
        EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<long>(first.size()), names.end()), first);
        if (interpreter.num_threads() > 1) {
            EXPECT_GT(task_ms, 0.0);
            EXPECT_GT(thread_ms, 0.0);
        } else {
            EXPECT_EQ(task_ms, 0.0);
            EXPECT_EQ(thread_ms, 0.0);
        }
        interpreter.SetStepObserverForTesting(nullptr);
        ASSERT_EQ(interpreter.Invoke(), kOk);
        EXPECT_EQ(names.size(), 2 * first.size());
    }
}

TEST(TfliteThreaded, ThreadCountIsCappedAtTheMachinesCores) {
    LoadedModel m;
    ASSERT_TRUE(m.load(readFile(sharedDir() + "/models/mediapipe/face_detection_front.tflite")));
    m.interpreter->SetNumThreads(2147483647);
    EXPECT_EQ(m.interpreter->num_threads(), test_support::machineCores());
}

TEST(TfliteThreaded, ThreadsGiveTheSingleThreadResults) {
    for (const char* file : {"face_detection_front.tflite", "face_landmark.tflite"}) {
        std::vector<std::vector<float>> results;
        for (int threads : {1, 4}) {
            LoadedModel m;
            ASSERT_TRUE(m.load(readFile(sharedDir() + "/models/mediapipe/" + file)));
            m.interpreter->SetNumThreads(threads);
            EXPECT_EQ(m.interpreter->num_threads(), std::min(threads, test_support::machineCores()));
            Tensor* in = m.interpreter->tensor(m.interpreter->inputs()[0]);
            for (std::size_t i = 0; i < in->elementCount(); ++i) in->dataAs<float>()[i] = float(i % 97) / 48.0f - 1.0f;
            ASSERT_EQ(m.interpreter->Invoke(), kOk);
            results.push_back(m.output(0));
            // Fewer threads for a run and back again.
            for (int fewer : threads > 1 ? std::vector<int>{1, threads} : std::vector<int>{}) {
                m.interpreter->SetNumThreads(fewer);
                EXPECT_EQ(m.interpreter->num_threads(), std::min(fewer, test_support::machineCores()));
                ASSERT_EQ(m.interpreter->Invoke(), kOk);
                EXPECT_EQ(m.output(0), results.back()) << file << ", " << threads << " then " << fewer;
            }
        }
        EXPECT_EQ(results[0], results[1]) << file;
    }
}

}  // namespace
