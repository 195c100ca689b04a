#pragma once
// Base of every object handed to a caller, and the error object of the C interface.
// Handles cross the C interface as the address of the apiObject base (void* in C).
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "api_base/calls_in_progress.h"

namespace murn::vultex {

// Every object joins the set of live objects (live_objects.h) while it exists.
class apiObject {
public:
    apiObject();
    // A copy is a new object: it joins the live set and counts calls of its own.
    apiObject(const apiObject&);
    apiObject& operator=(const apiObject&) noexcept { return *this; }
    virtual ~apiObject();
    // The caller's release (apiObject_destructor): deletes the object. An object that cannot be
    // deleted on every thread at once overrides it to finish the deletion where it can.
    virtual void release();
    // The caller's release has taken the object out of the live objects and is about to wait for
    // the calls in progress on it: an object whose calls may wait for something only the release
    // stops (the video worker's callback thread) ends those waits here. By default nothing.
    virtual void releaseBegins();
    // Whether the caller may release the object. False for objects that live inside another one
    // and are only lent to the caller (the video worker's records).
    virtual bool releasedByCaller() const;
    // A caller's release in a child made by fork of an object its parent made, which is forgotten
    // rather than freed: the objects it lends to callers (the video worker's records) are retired
    // all the same (retireLentObject), so that no call reads them any more. By default nothing.
    virtual void retireLentObjects() noexcept;

    // The callers' calls in progress on the object (call_scope.h): a caller's release waits for
    // them.
    CallsInProgress calls;

    // A deleted object's memory is held back from the allocator for a while (live_objects.h), so
    // that a stale handle names no new object meanwhile. Objects are never over-aligned.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* memory, std::size_t size) noexcept;
    // A construction that failed after a nothrow `new` frees at once.
    static void operator delete(void* memory, const std::nothrow_t&) noexcept;
    static void* operator new(std::size_t size, std::align_val_t alignment) = delete;
    static void operator delete(void* memory, std::size_t size, std::align_val_t alignment) = delete;
};

// Not a standard exception: only the frame creates it, the caller owns it afterwards.
class apiException : public apiObject {
public:
    apiException(std::int32_t code, std::string message);
    ~apiException() override;

    std::int32_t code;
    std::string message;
};

}  // namespace murn::vultex
