#pragma once
// An object handed out by the exports, released through apiObject_destructor.
#include <memory>

#include "vultex/vultex.h"

namespace export_test {

struct Released {
    void operator()(void* object) const { VULTEX_FN(apiObject_destructor)(object); }
};
using Handle = std::unique_ptr<void, Released>;

}  // namespace export_test
