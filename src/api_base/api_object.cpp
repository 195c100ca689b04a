#include "api_base/api_object.h"

namespace murn::vultex {

apiObject::~apiObject() = default;

apiException::apiException(std::int32_t code, std::string message) : code(code), message(std::move(message)) {}
apiException::~apiException() = default;

}  // namespace murn::vultex
