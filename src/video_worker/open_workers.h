#pragma once
// The video workers whose handles callers may still use, each with the number of callers' calls in
// progress on it. A call enters before it touches its worker and leaves when it is done; a release
// closes the worker: every later call is refused, and the release waits until the calls in
// progress have left, so that no call runs on a worker being torn down. Thread-safe.
//
// A worker released from inside its own callback is destroyed by its callback thread once that
// callback has returned, which may be while the process exits.
//
// The exit: a program may exit with workers open, or while a release or a making (Making: of a
// worker, or of any other object a caller will hold, makeCounted) is under way. One step of the exit (stopAtExit) waits for the makings under way and refuses later ones,
// then closes every worker still open, stops and joins its threads (all but the exiting thread
// itself, when that is a worker's callback thread) and waits for the releases under way. A making
// that ends after the step stopped waiting for it is refused as well, its worker's threads stopped.
// The library's own statics are never destroyed (utils/never_destroyed.h), so the workers' threads
// read none of them freed however late the step runs; the step is still put first where it can be,
// before the exit handlers and the destruction of the statics of the program and of other
// libraries, which run in reverse order of their making (some made lazily by the workers' threads)
// while the workers' threads still run: the thread that loaded the library, a thread that makes or
// releases a worker, calls a worker as the program's main thread or is a worker's callback thread
// schedules it from a thread-local object, whose destructor runs when that thread calls exit
// (returning from main does) before any exit handler; such a thread ending otherwise only schedules
// it once more. For an exit on another thread, the library's load (once its runtime's statics are
// built: scheduleExitStop), beginning a making (the 1st, 2nd, 4th, ...), making a worker and
// releasing one also schedule it; it runs once. Every wait of the step, joins included, is bounded
// (kExitWaitSeconds in all); a worker stopped at exit is not freed, and its handle is refused.
// When a wait of the step runs out (a making, a call on a stopped worker, a worker's thread or a
// release of this process still running), the exit goes no further: the step flushes stdio and
// ends the process there with the exit's status, so that nothing of the program or of other
// libraries is destroyed under what still runs. The step of a child made by fork leaves the
// workers of its parent alone, without taking a lock (a thread of the parent may have held it at
// fork).
#include <chrono>
#include <type_traits>

namespace murn::vultex {

class VideoWorker;

namespace open_workers {

constexpr int kExitWaitSeconds = 10;

// A new worker, open to calls.
void open(VideoWorker& worker);

// The making of an object a caller will hold by handle (a worker, or any other: makeCounted), from
// before anything of it is built until it is handed over. Refused once the exit's step has begun.
class Making {
public:
    // `kind` names what is made in the refusals.
    explicit Making(const char* kind = "VideoWorker");
    ~Making();
    Making(const Making&) = delete;
    Making& operator=(const Making&) = delete;
    // The worker is built whole, its threads started: true when it is the caller's (the exit may stop
    // it). False when the exit's step no longer waits for this making: the worker's threads are then
    // stopped (within kExitWaitSeconds), and it must not be freed.
    bool made(VideoWorker& worker);
    // Whether the exit's step still waits for this making, or has not begun.
    bool waitedFor() const;
    // In a handler of the making's failure: rethrows it, or the refusal instead when the exit's
    // step no longer waits for this making.
    [[noreturn]] void rethrowFailure() const;

private:
    const char* const _kind;
};
// The refusal of a making of `kind`: "error creating <kind>: the program is exiting".
[[noreturn]] void refuseMaking(const char* kind = "VideoWorker");

// Makes objects that own no worker with `make` as one making and hands them over: `make` returns a
// plain pointer to the one object, or nothing when it leaves the objects it made where its caller
// reads them (a capture's samples), as plain pointers too. Made once the exit's step no longer
// waits for them, the objects are refused and left as they are: the exit may have destroyed what
// freeing them would use.
template <class Make>
auto makeCounted(const char* kind, Make&& make) -> decltype(make()) {
    using Made = decltype(make());
    if constexpr (std::is_void_v<Made>) {
        Making making(kind);
        try {
            make();
        } catch (...) {
            making.rethrowFailure();
        }
        if (!making.waitedFor()) refuseMaking(kind);
    } else {
        static_assert(std::is_pointer_v<Made>, "a making hands over plain pointers");
        Made made = nullptr;
        makeCounted(kind, [&] { made = make(); });
        return made;
    }
}

// Builds a worker with `build` (a std::unique_ptr to it) as one making and hands it over. Only such
// a worker is stopped at exit: one the library owns is freed by its owner, which the exit would
// not wait for.
template <class Build>
auto make(Build&& build) -> typename decltype(build())::pointer {
    Making making;
    decltype(build()) worker;
    try {
        worker = build();
    } catch (...) {
        making.rethrowFailure();
    }
    if (!making.made(*worker)) {
        worker.release();  // stopped, and left to the exit
        refuseMaking();
    }
    return worker.release();
}

// The worker behind a caller's handle, with one more call in progress; null, and nothing counted,
// when the handle is no open worker (never one, closed, or stopped at exit).
VideoWorker* enter(const void* handle);
void leave(const VideoWorker& worker);
// Refuses every later call, then returns true once the calls in progress have left. False, at
// once, when the exit has stopped the worker: the release leaves it alone.
bool close(const VideoWorker& worker);
// The worker's destruction: its handle is refused from now on, also when it was destroyed without a
// release (a worker the library owns itself).
void forget(const VideoWorker& worker);

// One call in progress, from entering to leaving; `worker()` is null when the handle was refused.
class Call {
public:
    explicit Call(const void* handle) : _worker(enter(handle)) {}
    ~Call() {
        if (_worker) leave(*_worker);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    VideoWorker* worker() const { return _worker; }

private:
    VideoWorker* const _worker;
};

// Marks the calling thread as one whose exit stops the workers first (see above); the callback
// thread calls it as it starts.
void guardExitOnThisThread();

// Schedules the exit's step: at an exit on any thread, it runs before what was registered for the
// exit until now is destroyed. The library schedules it as it loads, once its runtime has built
// the statics that makings read, so that a making begun while another thread exits is refused
// before they are destroyed, or waited for while they stand.
void scheduleExitStop();

// Tests only: the bound of the exit's waits, kExitWaitSeconds otherwise.
void setExitWaitForTests(std::chrono::milliseconds wait);

}  // namespace open_workers
}  // namespace murn::vultex
