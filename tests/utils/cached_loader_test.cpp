/*
 * Checks that loaders built with equal keys share one object, loaded once and freed with its last
 * user unless the cache is told to keep it. Loads<Tag> stands in for the real load function: its
 * static counter and switches are separate for each tag, and Loader<Tag> passes it to CachedLoader
 * as a template argument. The tests watch lifetimes through weak pointers, which do not hold the
 * object themselves.
 */
#include "utils/cached_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/engine_error.h"

using qel::utils::CachedLoader;
using vultex_test::EngineError;
using vultex_test::errorOf;

namespace {

struct Engine {
    std::string path;
};

// Each test instantiates its own cache through its own tag, so counts never mix.
template <int Tag>
struct Loads {
    // Atomic because the threaded test may enter load from several threads.
    static inline std::atomic<int> count{0};
    static inline bool fail = false;
    static inline bool give_null = false;
    static cv::Ptr<Engine> load(const std::string& path) {
        ++count;
        if (Tag == 5) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a slow load, for racers
        if (fail) throw std::runtime_error("cannot read " + path);
        if (give_null) return {};
        return cv::makePtr<Engine>(Engine{path});
    }
};

template <int Tag>
using Loader = CachedLoader<Engine, std::string, &Loads<Tag>::load>;

class CachedLoaderTest : public ::testing::Test {
protected:
    // Runs even when a test stops early, so a keep it switched on does not reach the next test.
    void TearDown() override { qel::utils::clearAlgorithmsCache(); }
};

TEST_F(CachedLoaderTest, LoadersOfOneKeyShareOneLoadFreedWithTheLast) {
    std::weak_ptr<Engine> engine;
    {
        // Held by pointer so that it can be destroyed before second, which must then keep the
        // object alive alone.
        auto first = std::make_unique<Loader<1>>("/m/a.bin");
        Loader<1> second("/m/a.bin");
        EXPECT_EQ(first->get(), second.get());
        EXPECT_EQ(Loads<1>::count, 1);
        engine = first->get();
        first.reset();
        EXPECT_FALSE(engine.expired());
    }
    EXPECT_TRUE(engine.expired());
    // Keys are compared as text: another spelling of the same file loads again.
    Loader<1> a("/m/a.bin"), b("/m//a.bin");
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(b.get()->path, "/m//a.bin");
    // One load for the shared object, which was freed at the end of the block, and one each for a
    // and b.
    EXPECT_EQ(Loads<1>::count, 3);
}

TEST_F(CachedLoaderTest, KeptObjectOutlivesItsLoadersUntilTheCacheIsCleared) {
    qel::utils::keepAlgorithmsCache();
    // The temporary loader dies at the end of this statement, so from here only the cache can be
    // holding the object.
    std::weak_ptr<Engine> engine = std::make_unique<Loader<2>>("k")->get();
    EXPECT_FALSE(engine.expired());
    {
        Loader<2> again("k");
        EXPECT_EQ(again.get(), engine.lock());
        EXPECT_EQ(Loads<2>::count, 1);
    }
    EXPECT_FALSE(engine.expired());
    qel::utils::clearAlgorithmsCache();
    EXPECT_TRUE(engine.expired());
}

TEST_F(CachedLoaderTest, ClearingSparesObjectsInUseAndEndsTheKeep) {
    qel::utils::keepAlgorithmsCache();
    auto loader = std::make_unique<Loader<3>>("k");
    std::weak_ptr<Engine> engine = loader->get();
    qel::utils::clearAlgorithmsCache();
    EXPECT_FALSE(engine.expired());
    // The loader was the last holder. Had the keep survived the clearing, the object would still
    // be alive after this.
    loader.reset();
    EXPECT_TRUE(engine.expired());
}

TEST_F(CachedLoaderTest, FailedLoadLeavesNothingAndTheNextLoaderTriesAgain) {
    Loads<4>::fail = true;
    EXPECT_THROW(Loader<4>("missing"), std::runtime_error);
    Loads<4>::fail = false;
    Loads<4>::give_null = true;
    EXPECT_EQ(errorOf([] { Loader<4>("missing"); }), (EngineError{0x5ed24527, "Assertion failed, error code: 0x5ed24527."}));
    Loads<4>::give_null = false;
    Loader<4> loader("missing");
    EXPECT_EQ(loader.get()->path, "missing");
    // The throwing, the null and the successful attempt each entered load once.
    EXPECT_EQ(Loads<4>::count, 3);
}

TEST(CachedLoaderThreaded, FourThreadsBuildingOneKeyLoadOnce) {
    std::vector<cv::Ptr<Engine>> seen(4);
    std::atomic<int> built{0};
    std::vector<std::thread> threads;
    // Each thread writes only its own element of seen, so no lock is needed; i is captured by
    // value because the loop goes on changing it.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            Loader<5> loader("shared");
            seen[i] = loader.get();
            ++built;
            while (built < 4) std::this_thread::yield();  // all four hold the object at once
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(Loads<5>::count, 1);
    for (const cv::Ptr<Engine>& engine : seen) EXPECT_EQ(engine, seen[0]);
}

}  // namespace
