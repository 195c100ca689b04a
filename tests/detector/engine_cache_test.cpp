/*
 * Exercises the cache that lets handles with equal keys share one loaded engine. A fake engine
 * counts its living instances and a fake loader counts the loads per path, which shows when an
 * engine is shared, loaded again or freed. These counters and the cache are global to the process.
 * The load counts are never reset, so each test uses path names of its own, and TearDown checks
 * that nothing stays loaded for the next test.
 */
#include "detector/engine_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "support/engine_error.h"

namespace qel::detector {
namespace {

std::atomic<int> engines_alive{0};
std::mutex loads_lock;
std::map<std::string, int> loads;  // loads per path

struct FakeEngine {
    FakeEngine() { ++engines_alive; }
    ~FakeEngine() { --engines_alive; }
    // The threaded test holds this lock while it raises runs, a plain int that several handles
    // reach through one shared engine.
    std::mutex run_lock;
    int runs = 0;
};

int loadsOf(const std::string& path) {
    std::lock_guard<std::mutex> guard(loads_lock);
    // operator[] inserts a zero for a path not loaded yet, so even this read can change the map
    // and needs the lock.
    return loads[path];
}

// "null..." paths load nothing; "flaky..." paths fail their first load.
cv::Ptr<FakeEngine> loadFake(const EngineKey& key) {
    int attempt;
    {
        // The lock covers the count alone and is free again before an engine is made or an error
        // thrown. The local attempt stays fixed even when another thread raises the count right
        // after.
        std::lock_guard<std::mutex> guard(loads_lock);
        attempt = ++loads[key.path];
    }
    // rfind with position 0 can match only at the start of the string, which makes it a prefix
    // test.
    if (key.path.rfind("null", 0) == 0) return {};
    if (key.path.rfind("flaky", 0) == 0 && attempt == 1) throw utils::rassert::Error(0x77, "cannot read");
    return cv::makePtr<FakeEngine>();
}

// The loader is a template argument of the handle, so each key type needs a function with its own
// signature.
cv::Ptr<FakeEngine> loadFakeUnique(const UniqueEngineKey& key) { return loadFake(key); }

using SharedHandle = EngineHandle<FakeEngine, EngineKey, &loadFake>;
using OwnHandle = EngineHandle<FakeEngine, UniqueEngineKey, &loadFakeUnique>;

// Keys with sharing settings (no_advanced_multithreading) are equal whenever their
// options are; others only to copies of the same settings.
EngineKey key(const std::string& path, const std::string& key_id = "id", bool sharing = true) {
    EngineKey k{path, key_id, {}};
    k.settings.no_advanced_multithreading = sharing;
    return k;
}

class EngineCacheTest : public testing::Test {
protected:
    // A handle still alive here would keep its engine through the clear, so the handles of a test
    // must end within its body.
    void TearDown() override {
        utils::clearAlgorithmsCache();
        EXPECT_EQ(SharedHandle::loadedCount(), 0u);
        EXPECT_EQ(OwnHandle::loadedCount(), 0u);
        EXPECT_EQ(engines_alive.load(), 0);
    }
};

TEST_F(EngineCacheTest, EqualKeysShareOneEngineFreedWithTheLastHandle) {
    {
        SharedHandle first(key("shared"));
        SharedHandle second(key("shared"));
        EXPECT_EQ(first.engine(), second.engine());
        EXPECT_EQ(loadsOf("shared"), 1);

        SharedHandle other_id(key("shared", "other"));
        EXPECT_NE(other_id.engine(), first.engine());
        // One differing setting is enough for a separate engine, although path and id are the
        // same.
        EngineKey more_threads = key("shared");
        more_threads.settings.num_threads = 2;
        SharedHandle other_options(more_threads);
        EXPECT_NE(other_options.engine(), first.engine());

        const EngineKey private_settings = key("private", "id", false);
        SharedHandle own(private_settings);
        SharedHandle same_instance(private_settings);
        SharedHandle other_instance(key("private", "id", false));
        EXPECT_EQ(own.engine(), same_instance.engine());
        EXPECT_NE(own.engine(), other_instance.engine());
        // first and second share one load, and the other id and the other thread count took one
        // each, which makes three. With the two private engines the cache holds five.
        EXPECT_EQ(loadsOf("shared"), 3);
        EXPECT_EQ(SharedHandle::loadedCount(), 5u);
    }
    EXPECT_EQ(SharedHandle::loadedCount(), 0u);
    EXPECT_EQ(engines_alive.load(), 0);
}

TEST_F(EngineCacheTest, KeptEnginesStayUntilClearAll) {
    utils::keepAlgorithmsCache();
    { SharedHandle handle(key("kept")); }
    // No handle is left, yet the engine lives on, and the next handle takes it without a second
    // load.
    EXPECT_EQ(engines_alive.load(), 1);
    { SharedHandle again(key("kept")); }
    EXPECT_EQ(loadsOf("kept"), 1);
    utils::clearAlgorithmsCache();
    EXPECT_EQ(engines_alive.load(), 0);
    utils::clearAlgorithmsCache();  // nothing left to free
    EXPECT_EQ(SharedHandle::loadedCount(), 0u);
}

TEST_F(EngineCacheTest, ClearAllSparesEnginesInUse) {
    SharedHandle used(key("used"));
    utils::keepAlgorithmsCache();
    { SharedHandle kept(key("unused")); }
    utils::clearAlgorithmsCache();
    EXPECT_EQ(SharedHandle::loadedCount(), 1u);
    EXPECT_EQ(engines_alive.load(), 1);
    EXPECT_TRUE(used.engine());
}

TEST_F(EngineCacheTest, UniqueKeysNeverShareAndLeaveNoEntry) {
    const UniqueEngineKey unique(key("unique"));
    EXPECT_TRUE(unique == UniqueEngineKey(unique));
    EXPECT_FALSE(unique == UniqueEngineKey(key("unique")));
    {
        OwnHandle first{UniqueEngineKey(key("unique"))};
        OwnHandle second{UniqueEngineKey(key("unique"))};
        EXPECT_NE(first.engine(), second.engine());
        EXPECT_EQ(OwnHandle::loadedCount(), 2u);
    }
    // In the default test order, earlier tests switched keeping on and then cleared the cache, so
    // this count also relies on clearing to end the keeping.
    EXPECT_EQ(OwnHandle::loadedCount(), 0u);

    utils::keepAlgorithmsCache();
    { OwnHandle kept{UniqueEngineKey(key("unique"))}; }
    // The key was a temporary and no copy of it is left to build a matching handle from, so the
    // kept engine waits for the clear.
    EXPECT_EQ(OwnHandle::loadedCount(), 1u);
    utils::clearAlgorithmsCache();
    EXPECT_EQ(OwnHandle::loadedCount(), 0u);
}

TEST_F(EngineCacheTest, FailedLoadsLeaveNothingAndAreRetried) {
    EXPECT_EQ(vultex_test::errorOf([] { SharedHandle handle(key("flaky")); }), (vultex_test::EngineError{0x77, "cannot read"}));
    // An entry left behind by the failed load would show in this count and could stop the next
    // handle from loading again.
    EXPECT_EQ(SharedHandle::loadedCount(), 0u);
    {
        SharedHandle retried(key("flaky"));
        EXPECT_TRUE(retried.engine());
        EXPECT_EQ(loadsOf("flaky"), 2);
    }
    // A loader that returns null counts as an error, so a caller never gets a handle with an empty
    // engine from it.
    EXPECT_EQ(vultex_test::errorOf([] { SharedHandle handle(key("null")); }),
              (vultex_test::EngineError{0x5ed24527, "Assertion failed, error code: 0x5ed24527."}));
    EXPECT_EQ(SharedHandle::loadedCount(), 0u);
}

TEST_F(EngineCacheTest, ThreadedHandlesAndClearsFinish) {
    std::atomic<bool> stop{false};
    const auto work = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    SharedHandle handle(key("threaded"));
                    OwnHandle own{UniqueEngineKey(key("threaded-own"))};
                    // guard is declared last and so unlocks first. If handle went first, it could
                    // free the engine together with a mutex that is still locked.
                    std::lock_guard<std::mutex> guard(handle.engine()->run_lock);
                    ++handle.engine()->runs;
                }
            });
        std::thread toggler([&] {
            for (int i = 0; !stop; ++i) {
                if (i % 2) utils::keepAlgorithmsCache();
                else utils::clearAlgorithmsCache();
                std::this_thread::yield();
            }
        });
        for (auto& thread : threads) thread.join();
        // Set only after the workers have joined, so keeping and clearing go on for their whole
        // run.
        stop = true;
        toggler.join();
    });
    ASSERT_EQ(work.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // How often the shared engine is freed and loaded again depends on timing, so only one load is
    // certain. Unique keys load on each turn: 4 threads of 2000 turns make 8000.
    EXPECT_GE(loadsOf("threaded"), 1);
    EXPECT_EQ(loadsOf("threaded-own"), 8000);
}

}  // namespace
}  // namespace qel::detector
