#pragma once
// A template object of a caller's Context, as the template extractor puts it into an object's
// "face_template": "template" (a template) and "uuid" (its text).
#include <cstdint>
#include <memory>
#include <string>

#include "data/context/v2/context.h"
#include "recognizer/block_template.h"

namespace qel::modules {

// The template of `object`, the Context's `name`; an object of no such "template" (a template of
// the old form, "template" / "<method>" / "blob", among others) fails with `code`, naming `name`
// and the form expected.
std::shared_ptr<data::Template> templateOf(const data::context::v2::Context& object, const std::string& name,
                                           std::uint32_t code);

// The "uuid" text of `object`, the Context's `name`; none fails with `code`, naming `name`.
std::string uuidOf(const data::context::v2::Context& object, const std::string& name, std::uint32_t code);

}  // namespace qel::modules
