#pragma once
// Runs one call on several threads that start it together, for the tests of concurrent calls.
#include <atomic>
#include <thread>
#include <vector>

namespace test_support {

template <class Call>
void onThreadsAtOnce(int threads, const Call& call) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> running;
    for (int k = 0; k < threads; ++k) {
        running.emplace_back([&] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            call();
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    go.store(true);
    for (std::thread& t : running) t.join();
}

}  // namespace test_support
