#pragma once
// Holds a call that runs on another thread: the call reports that it has started, then waits
// until the test releases it.
#include <functional>
#include <future>

namespace test_support {

struct HeldCall {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();

    // The action the held call runs.
    std::function<void()> action() {
        return [this] {
            entered.set_value();
            released.wait();
        };
    }
};

}  // namespace test_support
