#include "video_worker/open_workers.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "utils/rassert/error.h"
#include "utils/thread_exit_destroyed.h"
#include "video_worker/video_worker.h"

namespace murn::vultex::open_workers {
namespace {

constexpr std::uint32_t kExitingCode = 0x7c2e5a13;

struct Entry {
    VideoWorker* worker = nullptr;
    pid_t process = 0;  // that made it: a forked child leaves its parent's workers alone
    int calls = 0;
    bool made = false;  // built whole: the exit may stop it
    bool closed = false;
    bool stopped_at_exit = false;
    std::thread::id closing_thread;
};

// How far the exit's step has gone: scheduled more than once, it runs once.
enum class ExitStep {
    not_begun,
    waiting_for_makings,  // later makings are refused
    past_makings,         // a making that ends now is refused
};

// Keyed by the address of a worker's object base, which is its handle.
struct Registry {
    std::mutex mutex;
    // A call left a closed worker, a closed worker was destroyed, or a making ended.
    std::condition_variable changed;
    std::unordered_map<const void*, Entry> entries;
    std::vector<pid_t> makings;  // the process of each making under way
    std::uint64_t makings_begun = 0;
    ExitStep exit_step = ExitStep::not_begun;
    // The process that loaded the library, or last opened a worker or began a making, read without
    // the lock: the exit of a forked child that made none takes no lock that a thread of its parent
    // may have held at fork.
    std::atomic<pid_t> process{::getpid()};
};

// Never destroyed: a worker may be released while the process exits.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

// The exit's bound on its waits: kExitWaitSeconds but in tests.
std::atomic<std::chrono::milliseconds::rep> exit_wait_ms{std::chrono::milliseconds(std::chrono::seconds(kExitWaitSeconds)).count()};

std::chrono::steady_clock::time_point exitDeadline() {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(exit_wait_ms.load(std::memory_order_relaxed));
}

// Ends the exit at once with its status, stdio flushed, when a wait of its step ran out: a making,
// a call, a worker's thread or a release still runs in this process, and would read the statics
// that the rest of the exit destroys.
[[noreturn]] void endExitUnderWay(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

const void* handleOf(const VideoWorker& worker) { return static_cast<const apiObject*>(&worker); }

// Whether workers or makings of this process may be known, without the lock (see Registry).
bool knowsThisProcess(const Registry& r) { return r.process.load(std::memory_order_acquire) == ::getpid(); }

// The exit's step: see the head of open_workers.h.
void stopAtExit(int status, void*) {
    Registry& r = registry();
    if (!knowsThisProcess(r)) return;
    const pid_t process = ::getpid();
    const std::thread::id self = std::this_thread::get_id();
    const auto deadline = exitDeadline();
    std::vector<VideoWorker*> stopping;
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        if (r.exit_step != ExitStep::not_begun) return;
        r.exit_step = ExitStep::waiting_for_makings;
        const bool makings_ended = r.changed.wait_until(lock, deadline, [&] {
            return std::find(r.makings.begin(), r.makings.end(), process) == r.makings.end();
        });
        if (!makings_ended) endExitUnderWay(status);
        r.exit_step = ExitStep::past_makings;
        for (auto& [handle, entry] : r.entries) {
            if (entry.process != process || entry.closed || !entry.made) continue;
            entry.closed = true;
            entry.stopped_at_exit = true;
            entry.closing_thread = self;
            stopping.push_back(entry.worker);
        }
    }
    // Calls in progress that wait for a worker's callback thread stop waiting, then leave: no call
    // runs while the threads stop.
    for (VideoWorker* worker : stopping) worker->refuseAtExit();
    std::unique_lock<std::mutex> lock(r.mutex);
    const bool calls_left = r.changed.wait_until(lock, deadline, [&] {
        for (const auto& [handle, entry] : r.entries) {
            if (entry.stopped_at_exit && entry.calls > 0) return false;
        }
        return true;
    });
    if (!calls_left) endExitUnderWay(status);
    lock.unlock();
    bool thread_left = false;
    for (VideoWorker* worker : stopping) thread_left |= !worker->stopThreadsAtExit(deadline);
    if (thread_left) endExitUnderWay(status);
    // Releases under way, but for one this thread began (it ended its callback by exiting).
    lock.lock();
    const bool releases_ended = r.changed.wait_until(lock, deadline, [&] {
        for (const auto& [handle, entry] : r.entries) {
            if (entry.process == process && entry.closed && !entry.stopped_at_exit && entry.closing_thread != self) {
                return false;
            }
        }
        return true;
    });
    if (!releases_ended) endExitUnderWay(status);
}

// Schedules the exit's step when its thread ends: first thing at an exit this thread calls, once
// more otherwise (the thread that loaded the library, one that made or released a worker, or a
// callback thread: as many as workers are made), while workers or makings are known, or always on
// the loading thread (an exit there refuses the makings that begin later).
struct ExitGuard {
    bool always = false;
    ~ExitGuard() {
        Registry& r = registry();
        if (!knowsThisProcess(r)) return;
        std::lock_guard<std::mutex> lock(r.mutex);
        if (always || !r.entries.empty() || !r.makings.empty()) scheduleExitStop();
    }
};

ExitGuard& exitGuard() {
    VULTEX_THREAD_EXIT_DESTROYED(thread_local ExitGuard guard;)
    return guard;
}

// The thread that loads the library, most often the main thread, is guarded from the start: an exit
// there stops the workers, and waits for the makings under way, before any static is destroyed.
[[maybe_unused]] const bool kLoadingThreadGuarded = (registry(), exitGuard().always = true);

bool onMainThread() { return ::gettid() == ::getpid(); }

}  // namespace

// Among the exit handlers, which the exit runs in reverse order of their registration; on_exit's
// handler is told the exit's status.
void scheduleExitStop() { ::on_exit(stopAtExit, nullptr); }

void setExitWaitForTests(std::chrono::milliseconds wait) {
    exit_wait_ms.store(wait.count(), std::memory_order_relaxed);
}

void guardExitOnThisThread() { exitGuard(); }

void open(VideoWorker& worker) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Entry entry;
    entry.worker = &worker;
    entry.process = ::getpid();
    r.entries[handleOf(worker)] = entry;
    r.process.store(entry.process, std::memory_order_release);
}

Making::Making(const char* kind) : _kind(kind) {
    guardExitOnThisThread();
    Registry& r = registry();
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.exit_step != ExitStep::not_begun) refuseMaking(_kind);
        r.makings.push_back(::getpid());
        r.process.store(r.makings.back(), std::memory_order_release);
        // Each scheduling is an exit handler the C library keeps until the exit, and every capture
        // or template is a making: the 1st, 2nd, 4th, 8th, ... making schedules it, so that the
        // handlers stay a few dozen over a process's life and one follows the statics the first
        // makings built.
        const std::uint64_t begun = ++r.makings_begun;
        schedule = (begun & (begun - 1)) == 0;
    }
    // An exit on a thread with no guard waits for this making, though after the statics built since.
    if (schedule) scheduleExitStop();
}

Making::~Making() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.makings.erase(std::find(r.makings.begin(), r.makings.end(), ::getpid()));
    r.changed.notify_all();
}

bool Making::made(VideoWorker& worker) {
    bool refused = false;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        Entry& entry = r.entries.at(handleOf(worker));
        refused = r.exit_step == ExitStep::past_makings;
        entry.made = !refused;
        entry.closed = entry.stopped_at_exit = refused;
    }
    if (refused) {
        worker.refuseAtExit();
        worker.stopThreadsAtExit(exitDeadline());
        return false;
    }
    // After the statics that making the worker built: an exit on a thread with no guard.
    scheduleExitStop();
    return true;
}

bool Making::waitedFor() const {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.exit_step != ExitStep::past_makings;
}

void Making::rethrowFailure() const {
    if (!waitedFor()) refuseMaking(_kind);
    throw;
}

void refuseMaking(const char* kind) {
    qel::utils::rassert::failError(std::string("error creating ") + kind + ": the program is exiting", kExitingCode);
}

VideoWorker* enter(const void* handle) {
    thread_local const bool main_thread = onMainThread();
    if (main_thread) guardExitOnThisThread();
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

bool close(const VideoWorker& worker) {
    guardExitOnThisThread();
    Registry& r = registry();
    const void* handle = handleOf(worker);
    std::unique_lock<std::mutex> lock(r.mutex);
    const auto found = r.entries.find(handle);
    if (found == r.entries.end()) return true;
    Entry& entry = found->second;
    if (entry.stopped_at_exit) return false;
    entry.closed = true;
    entry.closing_thread = std::this_thread::get_id();
    // After the statics the worker's threads have built so far: an exit on a thread with no guard
    // waits for this release.
    scheduleExitStop();
    // Other workers opened meanwhile may move the entries: the entry is looked up each time.
    r.changed.wait(lock, [&] { return r.entries.at(handle).calls == 0; });
    return true;
}

void forget(const VideoWorker& worker) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.entries.erase(handleOf(worker)) > 0) r.changed.notify_all();
}

}  // namespace murn::vultex::open_workers
