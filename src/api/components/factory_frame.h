#pragma once
// The frame of the exports that make an object for the caller (the factories, and every export
// that hands out a new object: samples, templates, ContextTemplates, Contexts): the error frame
// (runFrame) around one counted making (open_workers::makeCounted), so that the exit waits for a
// making of any kind under way, and refuses one begun after its step has begun, or ended after it
// stopped waiting, saying the program is exiting.
#include <functional>

#include "api_base/frame.h"
#include "video_worker/open_workers.h"

namespace murn::vultex {

// `make` returns the new object's handle; `kind` names the object in the refusal.
template <class Make>
void* runFactory(WrapCode wrap, void** out, const char* kind, Make&& make) {
    return runFrame<void*>(wrap, out, [&] { return open_workers::makeCounted(kind, make); });
}

// The making of several objects of `kind` that `make` leaves where its caller reads them (a
// capture's samples, before their hand-out), counted as one.
inline void makeCountedInPlace(const char* kind, const std::function<void()>& make) {
    open_workers::makeCounted(kind, make);
}

}  // namespace murn::vultex
