#pragma once
// The video workers whose handles callers may still use, each with the number of callers' calls in
// progress on it. A call enters before it touches its worker and leaves when it is done; a release
// closes the worker: every later call is refused, and the release waits until the calls in
// progress have left, so that no call runs on a worker being torn down. Thread-safe.
//
// A worker released from inside its own callback is destroyed by its callback thread once that
// callback has returned, which may be while the process exits: the exit then waits for that
// destruction (at most kExitWaitSeconds) before the library's statics, which it still uses, go.
namespace murn::vultex {

class VideoWorker;

namespace open_workers {

constexpr int kExitWaitSeconds = 10;

// A new worker, open to calls.
void open(VideoWorker& worker);
// The worker behind a caller's handle, with one more call in progress; null, and nothing counted,
// when the handle is no open worker (never one, or closed).
VideoWorker* enter(const void* handle);
void leave(const VideoWorker& worker);
// Refuses every later call, then returns once the calls in progress have left. `destroyed_later`:
// the worker is destroyed on the calling thread after the release has returned (see above).
void close(const VideoWorker& worker, bool destroyed_later);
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

}  // namespace open_workers
}  // namespace murn::vultex
