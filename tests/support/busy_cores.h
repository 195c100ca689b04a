#pragma once
// Other work on some of the cores a program runs on: one thread per core spinning, pinned to it,
// until the object is destroyed. Thread benchmarks use it to see what threads gain (or lose)
// when they share cores with work that does not wait for them.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

namespace test_support {

class BusyCores {
public:
    // Spins on the last `count` cores of the calling thread's set (fewer if it has fewer).
    explicit BusyCores(int count) {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        std::vector<int> cores;
        for (int core = 0; core < CPU_SETSIZE; ++core)
            if (CPU_ISSET(core, &set)) cores.push_back(core);
        for (int i = 0; i < count && i < static_cast<int>(cores.size()); ++i) {
            const int core = cores[cores.size() - 1 - static_cast<std::size_t>(i)];
            threads_.emplace_back([this, core] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(core, &one);
                pthread_setaffinity_np(pthread_self(), sizeof one, &one);
                volatile unsigned spins = 0;
                while (!stop_.load(std::memory_order_relaxed)) spins = spins + 1;
            });
            cores_.push_back(core);
        }
    }
    ~BusyCores() {
        stop_.store(true);
        for (std::thread& thread : threads_) thread.join();
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

    const std::vector<int>& cores() const { return cores_; }

private:
    std::atomic<bool> stop_{false};
    std::vector<int> cores_;
    std::vector<std::thread> threads_;
};

}  // namespace test_support
