#pragma once
// A team of threads that run one call together, round after round, for the tests of concurrent
// calls. The threads are started once: a thread's start and end cost far more than a round under
// the thread sanitizer, and with a team made per round the rounds took most of a suite's time.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

class ThreadsAtOnce {
public:
    explicit ThreadsAtOnce(int threads) : size_(threads) {
        for (int k = 0; k < threads; ++k) team_.emplace_back([this] { serve(); });
    }
    ~ThreadsAtOnce() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        started_.notify_all();
        for (std::thread& t : team_) t.join();
    }
    ThreadsAtOnce(const ThreadsAtOnce&) = delete;
    ThreadsAtOnce& operator=(const ThreadsAtOnce&) = delete;

    // Runs `call` once on every thread of the team; they start it once all of them are awake, and
    // this returns when every one has returned.
    void run(const std::function<void()>& call) {
        std::unique_lock<std::mutex> lock(mutex_);
        call_ = &call;
        arrived_.store(0);
        finished_ = 0;
        ++round_;
        started_.notify_all();
        ended_.wait(lock, [&] { return finished_ == size_; });
        call_ = nullptr;
    }

private:
    void serve() {
        unsigned long served = 0;
        for (;;) {
            const std::function<void()>* call = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                started_.wait(lock, [&] { return closing_ || round_ != served; });
                if (closing_) return;
                served = round_;
                call = call_;
            }
            arrived_.fetch_add(1);
            while (arrived_.load() < size_) std::this_thread::yield();
            (*call)();
            std::lock_guard<std::mutex> lock(mutex_);
            if (++finished_ == size_) ended_.notify_one();
        }
    }

    const int size_;
    std::mutex mutex_;
    std::condition_variable started_, ended_;
    const std::function<void()>* call_ = nullptr;
    unsigned long round_ = 0;
    int finished_ = 0;
    bool closing_ = false;
    std::atomic<int> arrived_{0};
    std::vector<std::thread> team_;
};

}  // namespace test_support
