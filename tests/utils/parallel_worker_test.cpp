/*
 * Exercises a worker that runs one work item per thread and returns from run when all are done.
 * One thread means running on the caller, where exceptions pass through unchanged; with more
 * threads, failures are gathered into a single Error with code 0x8c558697. The tests cover the
 * limits on thread count and work size, the fixed pairing of items with threads, the text of the
 * combined error, the release of items, and repeated use under load.
 */
#include "utils/parallel_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/function/function_base.hpp>

#include "support/engine_error.h"

using murn::vultex::util::ParallelWorker;
using qel::utils::rassert::Error;
using Work = std::vector<boost::function<void()>>;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

// Shared by the single-thread and the threaded case, which must refuse with the same code and
// text.
const EngineError kWrongWorkSize{0x999a41c8,
                                 "Assertion 'work.size() == _threads_count' failed, error code: 0x999a41c8."};

TEST(ParallelWorker, RejectsNonPositiveThreadCounts) {
    for (const int count : {0, -3})
        EXPECT_EQ(errorOf([count] { ParallelWorker worker(count); }),
                  (EngineError{0x9127a5c4, "Assertion '_threads_count > 0' failed, error code: 0x9127a5c4."}));
}

// Refused before any thread starts: a huge count would take the machine's threads from every process.
TEST(ParallelWorker, RejectsMoreThanAThousandTwentyFourThreads) {
    // 1025 is the first count over the limit, 2147483647 the largest int.
    for (const int count : {1025, 2147483647})
        EXPECT_EQ(errorOf([count] { ParallelWorker worker(count); }),
                  (EngineError{0x6b2e91d4, "Assertion '_threads_count <= 1024' failed, error code: 0x6b2e91d4."}));
}

TEST(ParallelWorker, OneThreadRunsOnTheCallerAndPassesErrorsUnchanged) {
    ParallelWorker worker(1);
    std::thread::id ran_on;
    worker.run({[&] { ran_on = std::this_thread::get_id(); }});
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // The exception keeps its own type here, whereas a worker with several threads would turn it
    // into an Error.
    EXPECT_THROW(worker.run({[] { throw std::out_of_range("x"); }}), std::out_of_range);
    EXPECT_THROW(worker.run({boost::function<void()>()}), boost::bad_function_call);
}

TEST(ParallelWorker, WorkOfTheWrongSizeRunsNothing) {
    ParallelWorker single(1);
    std::atomic<int> ran{0};
    const auto count = [&] { ++ran; };
    // Both directions are tried, two items and none, as a single thread needs exactly one.
    EXPECT_EQ(errorOf([&] { single.run({count, count}); }), kWrongWorkSize);
    EXPECT_EQ(errorOf([&] { single.run({}); }), kWrongWorkSize);
    EXPECT_EQ(ran, 0);
}

TEST(ParallelWorkerThreaded, WorkOfTheWrongSizeRunsNothing) {
    ParallelWorker worker(4);
    std::atomic<int> ran{0};
    const auto count = [&] { ++ran; };
    EXPECT_EQ(errorOf([&] { worker.run({count, count, count}); }), kWrongWorkSize);
    EXPECT_EQ(ran, 0);
    // The refused run must leave nothing behind that blocks or miscounts the next one.
    worker.run({count, count, count, count});
    EXPECT_EQ(ran, 4) << "still usable";
}

TEST(ParallelWorkerThreaded, ItemIRunsOnThreadIAndThreadsAreReused) {
    constexpr int kThreads = 4;
    ParallelWorker worker(kThreads);
    std::vector<std::thread::id> first(kThreads), second(kThreads);
    // The items hold a reference to ids, so the vector passed in must outlive the run.
    const auto record = [](std::vector<std::thread::id>& ids) {
        Work work;
        for (int i = 0; i < kThreads; ++i) work.push_back([&ids, i] { ids[i] = std::this_thread::get_id(); });
        return work;
    };
    worker.run(record(first));
    worker.run(record(second));
    // Equal ids at each index show both that item i went to the same thread again and that no new
    // threads were started.
    EXPECT_EQ(first, second);
    const std::set<std::thread::id> distinct(first.begin(), first.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
    // With several threads the caller only waits and runs no item itself.
    EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
}

TEST(ParallelWorkerThreaded, FailuresOfARunBecomeOneError) {
    ParallelWorker worker(4);
    const Work all_fail(4, [] { throw std::runtime_error("x"); });
    std::string listed;
    // Entries are expected in item order, whichever thread fails first. Each ends in a space, so
    // for k = 0 it reads "0: 0xd27a763e 'std::exception: 'x'' ".
    for (int k = 0; k < 4; ++k) listed += std::to_string(k) + ": 0xd27a763e 'std::exception: 'x'' ";
    EXPECT_EQ(errorOf([&] { worker.run(all_fail); }),
              (EngineError{0x8c558697, "Error 'Exceptions (4) in 4 threads: " + listed + "', error code: 0x8c558697."}));

    std::atomic<int> ran{0};
    const auto count = [&] { ++ran; };
    EXPECT_NO_THROW(worker.run({count, count, count, count})) << "errors do not outlive their run";
    EXPECT_EQ(ran, 4);
}

TEST(ParallelWorkerThreaded, EveryKindOfFailureIsListedAndOthersStillRun) {
    ParallelWorker worker(5);
    std::atomic<bool> succeeded{false};
    // Items 0 to 3 each fail in their own way: an engine error with code 0, a standard exception,
    // a thrown int and an empty function. Item 4 succeeds, hence 4 exceptions in 5 threads.
    const Work work = {
        [] { throw Error(0, "zero"); },
        [] { throw std::logic_error("std"); },
        [] { throw 42; },
        boost::function<void()>(),
        [&] { succeeded = true; },
    };
    try {
        worker.run(work);
        FAIL() << "nothing raised";
    } catch (const Error& e) {
        const std::string message = e.what();
        EXPECT_EQ(static_cast<std::uint32_t>(e.code), 0x8c558697u);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(message.rfind("Error 'Exceptions (4) in 5 threads: 0: 0x", 0), 0u) << message;
        EXPECT_NE(message.find("3: 0x"), std::string::npos) << message;
        for (const char* entry : {" 0x0 'zero' ", " 0xd27a763e 'std::exception: 'std'' ", " 0x91f326ed 'exception ...' ",
                                  " 0xd27a763e 'std::exception: 'call to empty boost::function'' "})
            EXPECT_NE(message.find(entry), std::string::npos) << entry << " in " << message;
        // The first quote closes the last entry, the space ends that entry, and the second quote
        // closes the whole list.
        const std::string tail = "' ', error code: 0x8c558697.";
        EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
    }
    // Set by item 4 although the other items threw, and readable here because run waits for all
    // items before it raises.
    EXPECT_TRUE(succeeded);
}

TEST(ParallelWorkerThreaded, ItemsAreReleasedAfterTheRun) {
    ParallelWorker worker(3);
    const auto held = std::make_shared<std::atomic<int>>(0);
    Work work(3, [held] { ++*held; });
    worker.run(work);
    work.clear();
    // Clearing work drops the caller's copies while the worker is still alive. A count of 1
    // therefore means that the worker has kept none of its own.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(*held, 3);
}

TEST(ParallelWorkerThreaded, DestroyingAnIdleWorkerReturnsPromptly) {
    const auto start = std::chrono::steady_clock::now();
    {
        // The inner block ends the worker before the clock is read, so the time covers its
        // destructor, which must wake and join threads that never had work.
        ParallelWorker worker(8);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ParallelWorkerThreaded, StressManyRunsWithFailures) {
    constexpr int kThreads = 8;
    constexpr int kRuns = 500;
    ParallelWorker worker(kThreads);
    std::vector<long> per_slot(kThreads, 0);  // item i alone touches slot i
    std::atomic<long> total{0};
    int failed_runs = 0;
    for (int run = 0; run < kRuns; ++run) {
        Work work;
        for (int i = 0; i < kThreads; ++i)
            work.push_back([&, i, run] {
                // Both counters are updated before the throw, so failing items are counted too and
                // the totals below hold for every run.
                ++per_slot[i];
                total += i;
                if ((run + i) % 97 == 0) throw std::runtime_error("planned");
            });
        try {
            worker.run(work);
        } catch (const Error& e) {
            ++failed_runs;
            EXPECT_EQ(static_cast<std::uint32_t>(e.code), 0x8c558697u);
        }
    }
    for (const long count : per_slot) EXPECT_EQ(count, kRuns);
    // Each run adds 0 + 1 + ... + 7 = 28, so 500 runs give 14000.
    EXPECT_EQ(total, static_cast<long>(kRuns) * kThreads * (kThreads - 1) / 2);
    int expected_failed = 0;
    // Repeats the items' failure rule to count the runs in which some item throws. The sums 97,
    // 194, 291, 388 and 485 each occur in 8 runs and the sum 0 only in run 0, which makes 41.
    for (int run = 0; run < kRuns; ++run)
        for (int i = 0; i < kThreads; ++i)
            if ((run + i) % 97 == 0) {
                ++expected_failed;
                break;
            }
    EXPECT_EQ(failed_runs, expected_failed);
}

TEST(ParallelWorkerThreaded, StressCreateRunDestroy) {
    for (int round = 0; round < 20; ++round) {
        // Goes through 2 to 6 threads, four rounds of each.
        const int threads = 2 + round % 5;
        ParallelWorker worker(threads);
        std::atomic<int> ran{0};
        worker.run(Work(static_cast<std::size_t>(threads), [&] { ++ran; }));
        EXPECT_EQ(ran, threads);
    }
}

}  // namespace
