#pragma once
// The processing blocks' template handed to a caller: a public object, so that its handle's kind
// is checked as every other's.
#include <utility>

#include "api_base/api_object.h"
#include "recognizer/block_template.h"

namespace murn::vultex {

class ContextTemplate : public apiObject {
public:
    explicit ContextTemplate(qel::data::Template value) : value(std::move(value)) {}
    const qel::data::Template value;
};

}  // namespace murn::vultex
