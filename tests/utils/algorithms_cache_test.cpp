#include "utils/algorithms_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace qel::utils;

namespace {

// A miniature model cache that follows the registry's contract: a released model with
// no users is freed unless the keep flag is set; the clear callback frees unused models.
class ModelCache {
public:
    void acquire(int id) {
        std::lock_guard<std::mutex> guard(lock_);
        registerAlgorithmsCache(this, [this] { clearUnused(); });  // under the cache's own lock
        auto& model = models_[id];
        ++model.users;
        model.loaded = true;
    }
    void release(int id) {
        std::lock_guard<std::mutex> guard(lock_);
        auto& model = models_[id];
        if (--model.users <= 0 && !isAlgorithmsCacheKept()) models_.erase(id);
    }
    bool cached(int id) {
        std::lock_guard<std::mutex> guard(lock_);
        return models_.count(id) != 0;
    }
    int clears() const { return clears_; }

private:
    struct Model {
        int users = 0;
        bool loaded = false;
    };
    void clearUnused() {
        std::lock_guard<std::mutex> guard(lock_);
        ++clears_;
        for (auto it = models_.begin(); it != models_.end();)
            it = it->second.users <= 0 ? models_.erase(it) : std::next(it);
    }

    std::mutex lock_;
    std::map<int, Model> models_;
    std::atomic<int> clears_{0};
};

// Entries live until the process ends, so caches used by tests live as long.
ModelCache& freshCache() {
    static std::vector<std::unique_ptr<ModelCache>> caches;
    return *caches.emplace_back(std::make_unique<ModelCache>());
}

}  // namespace

TEST(AlgorithmsCache, ClearResetsTheFlag) {
    keepAlgorithmsCache();
    EXPECT_TRUE(isAlgorithmsCacheKept());
    clearAlgorithmsCache();
    EXPECT_FALSE(isAlgorithmsCacheKept());
}

TEST(AlgorithmsCache, ModelLifecycleFollowsTheKeepFlag) {
    auto& cache = freshCache();
    clearAlgorithmsCache();
    cache.acquire(1);
    cache.release(1);
    EXPECT_FALSE(cache.cached(1)) << "freed at last release when not kept";

    keepAlgorithmsCache();
    cache.acquire(2);
    cache.acquire(3);
    cache.release(2);
    EXPECT_TRUE(cache.cached(2)) << "kept after last release";
    clearAlgorithmsCache();
    EXPECT_FALSE(cache.cached(2)) << "a clear frees unused models";
    EXPECT_TRUE(cache.cached(3)) << "a model in use survives a clear";
    cache.release(3);
    EXPECT_FALSE(cache.cached(3)) << "and is freed by its last release";
}

TEST(AlgorithmsCache, OneRegistrationPerCache) {
    auto& cache = freshCache();
    for (int i = 0; i < 10; ++i) cache.acquire(i);
    const int before = cache.clears();
    clearAlgorithmsCache();
    EXPECT_EQ(cache.clears(), before + 1);
}

TEST(AlgorithmsCache, EmptyCallbackStopsTheClear) {
    // Entries are never removed, so the broken registry lives in a child process.
    EXPECT_EXIT(
        {
            auto& before = freshCache();
            before.acquire(1);
            registerAlgorithmsCache(&before + 1, {});
            auto& after = freshCache();
            after.acquire(1);
            keepAlgorithmsCache();
            bool raised = false;
            try {
                clearAlgorithmsCache();
            } catch (const std::bad_function_call&) {
                raised = true;
            }
            std::exit(raised && before.clears() == 1 && after.clears() == 0 && !isAlgorithmsCacheKept() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// One cache that registers again, under its own lock, on every use while clears call its
// callback, which takes that lock: a registry that called the callbacks under its own lock would
// deadlock here. A deadlock ends the test after a deadline.
TEST(AlgorithmsCacheThreaded, RegistrationAndClearDoNotDeadlock) {
    auto& cache = freshCache();
    std::atomic<bool> stop{false};
    std::thread clearer([&] {
        while (!stop) {
            keepAlgorithmsCache();
            clearAlgorithmsCache();
        }
    });
    std::promise<void> done;
    std::thread user([&] {
        // Enough rounds, overlapping enough clears even when the two threads share one core.
        for (int round = 0; round < 100000 || cache.clears() < 5000; ++round) {
            cache.acquire(round);
            cache.release(round);
        }
        done.set_value();
    });
    if (done.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::timeout) {
        std::fprintf(stderr, "registration and clear wait on each other\n");
        std::abort();
    }
    stop = true;
    user.join();
    clearer.join();
}

TEST(AlgorithmsCacheThreaded, StressUsersRegistrationsKeepsAndClears) {
    constexpr int kUsers = 6;
    constexpr int kCaches = 24;
    constexpr int kRounds = 300;
    std::vector<ModelCache*> caches;  // made before the threads start: freshCache is not thread-safe
    for (int c = 0; c < kCaches; ++c) caches.push_back(&freshCache());

    std::atomic<bool> stop{false};
    std::atomic<int> lost_in_use{0};
    std::thread clearer([&] {
        for (int i = 0; !stop; ++i) {
            if (i % 2 == 0) keepAlgorithmsCache();
            clearAlgorithmsCache();
        }
    });
    std::vector<std::thread> users;
    for (int user = 0; user < kUsers; ++user)
        users.emplace_back([&, user] {
            // Caches are shared by all users; each user has a model id of its own in each.
            for (int round = 0; round < kRounds; ++round) {
                auto& cache = *caches[(user + round) % kCaches];  // first use registers, racing the clears
                cache.acquire(user);
                if (!cache.cached(user)) ++lost_in_use;
                cache.release(user);
            }
        });
    for (auto& user : users) user.join();
    stop = true;
    clearer.join();

    EXPECT_EQ(lost_in_use, 0) << "a clear freed a model in use";
    std::vector<int> before;
    for (auto* cache : caches) before.push_back(cache->clears());
    clearAlgorithmsCache();
    for (int c = 0; c < kCaches; ++c) {
        EXPECT_EQ(caches[c]->clears(), before[c] + 1) << "each cache registered once";
        for (int user = 0; user < kUsers; ++user) EXPECT_FALSE(caches[c]->cached(user)) << "unused models freed";
    }
    EXPECT_FALSE(isAlgorithmsCacheKept());
}
