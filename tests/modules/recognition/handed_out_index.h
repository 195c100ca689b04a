#pragma once
// An index handed out as the C functions hand a dynamic index to a caller, released at the end of
// the scope: the address by which a Context names it to a matcher block.
#include <memory>
#include <utility>

#include "modules/recognition/handed_out_indexes.h"

namespace vultex_test {

class HandedOutIndex {
public:
    explicit HandedOutIndex(std::unique_ptr<qel::modules::ResizableTemplateIndex> index)
        : handle(murn::vultex::handOutIndex(std::move(index))) {}
    ~HandedOutIndex() { murn::vultex::releaseHandedOutIndex(handle); }
    HandedOutIndex(const HandedOutIndex&) = delete;
    HandedOutIndex& operator=(const HandedOutIndex&) = delete;

    qel::modules::ResizableTemplateIndex* address() const {
        return static_cast<qel::modules::ResizableTemplateIndex*>(handle);
    }

private:
    void* handle;
};

}  // namespace vultex_test
