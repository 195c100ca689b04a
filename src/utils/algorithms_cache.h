#pragma once
// The process-wide algorithm-cache registry. Model caches register a clear callback once
// (keyed by the address of their storage); the keep flag tells them whether to keep a model
// after its last user lets go. Any thread may keep, clear, register or read the flag.
//
// Lock order: a cache may register while holding its own lock, and its clear callback takes
// that lock. Clearing therefore calls the callbacks on a copy of the list, outside the
// registry lock (clears are serialised by a lock of their own), so that a registration and a
// clear never wait on each other.
#include <functional>

namespace qel::utils {

void keepAlgorithmsCache();
// Resets the keep flag, then calls every callback in registration order. An empty callback
// raises std::bad_function_call; the callbacks after a failing one do not run.
void clearAlgorithmsCache();
void registerAlgorithmsCache(const void* owner, std::function<void()> clear);
bool isAlgorithmsCacheKept();

}  // namespace qel::utils
