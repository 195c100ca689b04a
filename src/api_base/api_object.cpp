#include "api_base/api_object.h"

#include "api_base/live_objects.h"

namespace murn::vultex {

apiObject::apiObject() { live_objects::add(this); }
apiObject::apiObject(const apiObject&) : apiObject() {}
apiObject::~apiObject() { live_objects::remove(this); }
void apiObject::release() { delete this; }
bool apiObject::releasedByCaller() const { return true; }

apiException::apiException(std::int32_t code, std::string message) : code(code), message(std::move(message)) {}
apiException::~apiException() = default;

}  // namespace murn::vultex
