/*
 * Keeps a process-wide set of the addresses of live image references, so that an opaque pointer
 * can be checked before it is dereferenced. The constructor adds an address, the destructor
 * removes it and findImageHandle tests it, under one mutex.
 */
#include "image/image_handle.h"

#include <mutex>
#include <unordered_set>

namespace imaget {
namespace {

struct LiveHandles {
    std::mutex lock;
    std::unordered_set<const void*> addresses;
};

// Never destroyed: handles may be released during static destruction.
LiveHandles& liveHandles() {
    static auto* handles = new LiveHandles;
    return *handles;
}

}  // namespace

ImageHandle::ImageHandle(std::shared_ptr<ImageT> image) : image_(std::move(image)) {
    auto& live = liveHandles();
    std::lock_guard<std::mutex> guard(live.lock);
    live.addresses.insert(&image_);
}

ImageHandle::~ImageHandle() {
    auto& live = liveHandles();
    std::lock_guard<std::mutex> guard(live.lock);
    live.addresses.erase(&image_);
}

std::shared_ptr<ImageT> findImageHandle(const void* handle) {
    auto& live = liveHandles();
    std::lock_guard<std::mutex> guard(live.lock);
    if (live.addresses.count(handle) == 0) return nullptr;
    // Copied while the lock is held: a destructor on another thread waits in its erase step until
    // the copy is made.
    return *static_cast<const std::shared_ptr<ImageT>*>(handle);
}

}  // namespace imaget
