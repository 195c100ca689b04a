/*
 * Checks how jobs are divided among workers and how a pool runs one batch of work items, one item
 * per thread. Calling run blocks until the batch is done, so the tests read plain variables
 * written by the workers right after it returns. Failures inside items come back to the caller as
 * one error, except in a pool of one, which runs the item directly. The last tests cover repeated
 * batches, destruction and threads that fail to start.
 */
#include "modules/recognition/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_error.h"

namespace {

using qel::modules::jobRange;
using qel::modules::ThreadPool;
using vultex_test::EngineError;
using vultex_test::errorOf;
using Work = std::vector<std::function<void()>>;

TEST(ThreadPool, SplitsJobsIntoConsecutiveRanges) {
    struct Case {
        std::int64_t total;
        std::int32_t workers;
        std::vector<std::int64_t> sizes;
    };
    // The remainder goes to the first workers, one job each: 10 over 4 is 2 each with 2 left,
    // hence 3, 3, 2, 2. With fewer jobs than workers the last ranges are empty, begin equal to
    // end.
    const Case cases[] = {{10, 4, {3, 3, 2, 2}}, {3, 4, {1, 1, 1, 0}}, {8, 4, {2, 2, 2, 2}}, {5, 1, {5}}};
    for (const Case& c : cases) {
        // next carries the end of the previous range, so a gap or an overlap shows at the worker
        // where it occurs.
        std::int64_t next = 0;
        for (std::int32_t w = 0; w < c.workers; ++w) {
            const auto range = jobRange(c.total, c.workers, w);
            EXPECT_EQ(range.begin, next) << c.total << " over " << c.workers << ", worker " << w;
            EXPECT_EQ(range.end - range.begin, c.sizes[w]) << c.total << " over " << c.workers << ", worker " << w;
            next = range.end;
        }
        EXPECT_EQ(next, c.total);
    }
}

TEST(ThreadPool, OneThreadRunsOnTheCallerUnwrapped) {
    ThreadPool pool(1);
    std::thread::id ran_on;
    pool.run({[&] { ran_on = std::this_thread::get_id(); }});
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    // With no worker thread in between, the error keeps its own code and words and is not put into
    // a gathered list.
    EXPECT_EQ(errorOf([&] { pool.run({[] { throw qel::utils::rassert::Error(0x1234, "own words"); }}); }),
              (EngineError{0x1234, "own words"}));
}

TEST(ThreadPool, BadSizesAreRefused) {
    EXPECT_EQ(errorOf([] { ThreadPool(0); }),
              (EngineError{0x9127a5c4, "Assertion '_threads_count > 0' failed, error code: 0x9127a5c4."}));
    EXPECT_EQ(errorOf([] { ThreadPool(-3); }), (EngineError{0x9127a5c4, ""}));
    ThreadPool pool(1);
    EXPECT_EQ(errorOf([&] { pool.run({}); }),
              (EngineError{0x999a41c8, "Assertion 'work.size() == _threads_count' failed, error code: 0x999a41c8."}));
}

TEST(ThreadPoolThreaded, ItemsRunOnTheirOwnWorkersAndFailuresAreGathered) {
    ThreadPool pool(4);
    std::atomic<int> started{0};
    // Three items for four threads are refused before any of them starts, which the counter
    // confirms.
    Work wrong(3, [&] { ++started; });
    EXPECT_EQ(errorOf([&] { pool.run(wrong); }), (EngineError{0x999a41c8, ""}));
    EXPECT_EQ(started.load(), 0);

    // Sized before the batch so that each item writes an element of its own and no lock is needed.
    std::vector<std::thread::id> ids(4);
    Work record;
    for (int i = 0; i < 4; ++i) record.push_back([&, i] { ids[i] = std::this_thread::get_id(); });
    pool.run(record);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(ids[i], std::this_thread::get_id());
        for (int j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
    }

    // Items 1 and 3 fail: entries are numbered by their place in the list, whichever of the two
    // was caught first.
    Work failing{[] {}, [] { throw std::runtime_error("bad row"); }, [] {},
                 [] { throw qel::utils::rassert::Error(0x0badc0de, "Assertion failed, error code: 0x0badc0de."); }};
    const std::string row = "0xd27a763e 'std::exception: 'bad row'' ";
    // The code in front is printed without its leading zero, while the quoted message keeps the
    // text it was thrown with.
    const std::string engine = "0xbadc0de 'Assertion failed, error code: 0x0badc0de.' ";
    const EngineError raised = errorOf([&] { pool.run(failing); });
    const std::string head = "Error 'Exceptions (2) in 4 threads: ";
    const std::string tail = "', error code: 0x8c558697.";
    EXPECT_TRUE(raised == (EngineError{0x8c558697, head + "0: " + row + "1: " + engine + tail}) ||
                raised == (EngineError{0x8c558697, head + "0: " + engine + "1: " + row + tail}))
        << raised.message;

    // An int is no std::exception and has no text to quote, so the entry carries a fixed code and
    // a fixed phrase.
    Work odd{[] { throw 7; }, [] {}, [] {}, [] {}};
    EXPECT_EQ(errorOf([&] { pool.run(odd); }),
              (EngineError{0x8c558697,
                           "Error 'Exceptions (1) in 4 threads: 0: 0x91f326ed 'exception ...' ', error code: 0x8c558697."}));

    // After failures the pool is idle and the next batch starts with an empty list.
    std::atomic<int> done{0};
    pool.run(Work(4, [&] { ++done; }));
    EXPECT_EQ(done.load(), 4);
}

TEST(ThreadPoolThreaded, ManyBatchesAndDestructionWriteNothing) {
    testing::internal::CaptureStdout();
    {
        // The inner scope destroys the pool while stdout is still captured, so output from
        // stopping the workers would be seen too.
        ThreadPool pool(3);
        std::vector<int> sums(3, 0);
        for (int batch = 0; batch < 200; ++batch) {
            Work work;
            // Item i adds i + 1 to its own element in each batch, so 200 batches give 200, 400 and
            // 600. A batch skipped or run twice would change a sum.
            for (int i = 0; i < 3; ++i) work.push_back([&sums, i] { sums[i] += i + 1; });
            pool.run(work);
        }
        EXPECT_EQ(sums, (std::vector<int>{200, 400, 600}));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Workers the system cannot start: the started ones are stopped and joined, and the pool fails
// with an engine error that says how many started; pools made afterwards start as usual.
TEST(ThreadPoolThreaded, AWorkerThatCannotStartStopsTheStartedOnes) {
    // Starts are counted from 0: 0, 1 and 2 succeed and the one numbered 3 fails, which gives "3
    // of 8 started".
    ThreadPool::failThreadStartsFromForTesting(3);
    const EngineError failed = errorOf([] { ThreadPool pool(8); });
    // The setting belongs to the class, not to one pool, so it is switched off before the next
    // pool is made.
    ThreadPool::failThreadStartsFromForTesting(-1);
    EXPECT_EQ(failed.code, 0x9127a5c5u);
    EXPECT_NE(failed.message.find("3 of 8 started"), std::string::npos) << failed.message;
    ThreadPool pool(4);
    std::atomic<int> ran{0};
    pool.run(Work(4, [&] { ++ran; }));
    EXPECT_EQ(ran.load(), 4);
}

}  // namespace
