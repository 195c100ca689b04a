#pragma once
// How a handle of each kind of the object interface fails when it holds no object of that kind
// (fromHandle, api_base/frame.h): k<Id>Handle for every checked kind of api/handle_kinds_list.h,
// the one list of the kinds.
#include "api/handle_kinds_list.h"
#include "api_base/frame.h"

namespace murn::vultex {

#define VULTEX_NO_EXPRESSION nullptr
#define VULTEX_CHECKED_KIND(id, name, expression, explanation, code) \
    inline constexpr HandleKind k##id##Handle{expression, explanation, code};
#define VULTEX_UNCHECKED_KIND(id, name)
VULTEX_HANDLE_KINDS(VULTEX_CHECKED_KIND, VULTEX_UNCHECKED_KIND)
#undef VULTEX_UNCHECKED_KIND
#undef VULTEX_CHECKED_KIND
#undef VULTEX_NO_EXPRESSION

}  // namespace murn::vultex
