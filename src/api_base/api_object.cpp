/*
 * Enters each object into the live set as its base is built and takes it out as the base is
 * destroyed, after which the memory goes to holdBack rather than straight to the allocator.
 */
#include "api_base/api_object.h"

#include "api_base/live_objects.h"

namespace murn::vultex {

apiObject::apiObject() { live_objects::add(this); }
apiObject::apiObject(const apiObject&) : apiObject() {}
apiObject::~apiObject() { live_objects::remove(this); }
void apiObject::release() { delete this; }
void apiObject::releaseBegins() {}
bool apiObject::releasedByCaller() const { return true; }
void apiObject::retireLentObjects() noexcept {}
void* apiObject::operator new(std::size_t size) { return ::operator new(size); }
void* apiObject::operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return ::operator new(size, std::nothrow);
}
void apiObject::operator delete(void* memory, const std::nothrow_t&) noexcept { ::operator delete(memory); }
// The destructor is virtual, so size is that of the complete object even when it is deleted
// through this base.
void apiObject::operator delete(void* memory, std::size_t size) noexcept { live_objects::holdBack(memory, size); }

apiException::apiException(std::int32_t code, std::string message) : code(code), message(std::move(message)) {}
apiException::~apiException() = default;

}  // namespace murn::vultex
