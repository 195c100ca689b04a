#pragma once
// Waiting with a time limit. A call that must return within a time limit: a hang fails the
// test instead of stopping the run. The call runs on a thread of its own; one still running at
// the limit is left behind (detached), so it must hold what it uses by value (shared pointers),
// never by reference to the test's stack.
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace vultex_test {

// True when `work` returned within `limit`; an exception it raised is rethrown here.
inline bool returnsWithin(std::chrono::milliseconds limit, std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    // The work and what it holds are released before the caller is woken.
    std::thread([work = std::move(work), done]() mutable {
        try {
            work();
            work = nullptr;
            done->set_value();
        } catch (...) {
            work = nullptr;
            done->set_exception(std::current_exception());
        }
    }).detach();
    if (result.wait_for(limit) != std::future_status::ready) return false;
    result.get();
    return true;
}

// Polls `condition` every 20 ms until it holds or `limit` has passed; true when it held. For
// results of work that runs behind (a loaded machine runs the video worker seconds late).
template <class Condition>
bool holdsWithin(std::chrono::milliseconds limit, Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace vultex_test
