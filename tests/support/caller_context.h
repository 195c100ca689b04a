#pragma once
// A Context handed out as the C functions hand theirs to a caller, freed at the end of the scope:
// the handle that the Context functions and blocks take.
#include <memory>
#include <utility>

#include "api/components/context_handles.h"
#include "data/context/v2/context.h"
#include "vultex/vultex.h"

namespace vultex_test {

class CallerContext {
public:
    explicit CallerContext(qel::data::context::v2::Context value = {})
        : handle_(murn::vultex::handOutContext(std::make_unique<qel::data::context::v2::Context>(std::move(value)))) {}
    ~CallerContext() { QELContext_destroy(handle_); }
    CallerContext(const CallerContext&) = delete;
    CallerContext& operator=(const CallerContext&) = delete;

    void* handle() const { return handle_; }
    qel::data::context::v2::Context& operator*() const { return murn::vultex::contextOf(handle_); }

private:
    void* handle_;
};

}  // namespace vultex_test
