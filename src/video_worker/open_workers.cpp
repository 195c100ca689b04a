#include "video_worker/open_workers.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "video_worker/video_worker.h"

namespace murn::vultex::open_workers {
namespace {

struct Entry {
    VideoWorker* worker = nullptr;
    int calls = 0;
    bool closed = false;
    bool destroyed_later = false;
    std::thread::id closing_thread;
};

// Keyed by the address of a worker's object base, which is its handle.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;  // a call left a closed worker, or a closed worker was destroyed
    std::unordered_map<const void*, Entry> entries;
    // Set by each new worker, whose making may have built statics that its destruction uses: the
    // next late destruction registers the exit wait again, to run before those statics go.
    bool exit_wait_due = true;
};

// Never destroyed: a worker may be released while the process exits.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

const void* handleOf(const VideoWorker& worker) { return static_cast<const apiObject*>(&worker); }

// Run at exit: waits until every worker destroyed later is destroyed, but for those whose
// destruction is the exiting thread's own.
void waitForLateDestructions() {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    const std::thread::id self = std::this_thread::get_id();
    r.changed.wait_for(lock, std::chrono::seconds(kExitWaitSeconds), [&] {
        for (const auto& [handle, entry] : r.entries) {
            if (entry.destroyed_later && entry.closing_thread != self) return false;
        }
        return true;
    });
}

}  // namespace

void open(VideoWorker& worker) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Entry entry;
    entry.worker = &worker;
    r.entries[handleOf(worker)] = entry;
    r.exit_wait_due = true;
}

VideoWorker* enter(const void* handle) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.entries.find(handle);
    if (found == r.entries.end() || found->second.closed) return nullptr;
    ++found->second.calls;
    return found->second.worker;
}

void leave(const VideoWorker& worker) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto found = r.entries.find(handleOf(worker));
    if (found == r.entries.end()) return;
    if (--found->second.calls == 0 && found->second.closed) r.changed.notify_all();
}

void close(const VideoWorker& worker, bool destroyed_later) {
    Registry& r = registry();
    const void* handle = handleOf(worker);
    std::unique_lock<std::mutex> lock(r.mutex);
    const auto found = r.entries.find(handle);
    if (found == r.entries.end()) return;
    Entry& entry = found->second;
    entry.closed = true;
    entry.destroyed_later = destroyed_later;
    entry.closing_thread = std::this_thread::get_id();
    if (destroyed_later && r.exit_wait_due) {
        r.exit_wait_due = false;
        std::atexit(waitForLateDestructions);
    }
    // Other workers opened meanwhile may move the entries: the entry is looked up each time.
    r.changed.wait(lock, [&] { return r.entries.at(handle).calls == 0; });
}

void forget(const VideoWorker& worker) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.entries.erase(handleOf(worker)) > 0) r.changed.notify_all();
}

}  // namespace murn::vultex::open_workers
