#pragma once
// The processing blocks' template handed to a caller: a public object, so that its handle's kind
// is checked as every other's.
#include <utility>

#include "api/handle_kinds.h"
#include "api_base/api_object.h"
#include "api_base/frame.h"
#include "recognizer/block_template.h"

namespace murn::vultex {

class ContextTemplate : public apiObject {
public:
    explicit ContextTemplate(qel::data::Template value) : value(std::move(value)) {}
    const qel::data::Template value;
};

// The template behind a caller's ContextTemplate handle (null and other kinds fail as
// kContextTemplateHandle says).
inline const qel::data::Template& contextTemplateOf(void* handle) {
    return fromHandle<ContextTemplate>(handle, kContextTemplateHandle).value;
}

// Names a ContextTemplate in the refusal of its making at exit.
constexpr const char* kContextTemplateKind = "ContextTemplate";

// A new ContextTemplate holding `value`, as the handle handed to the caller.
inline void* newContextTemplate(qel::data::Template value) {
    return toHandle(new ContextTemplate(std::move(value)));
}

}  // namespace murn::vultex
