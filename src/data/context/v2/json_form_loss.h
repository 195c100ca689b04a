#pragma once
// What the JSON text form of a Context cannot hold, for writers that must not lose data silently.
#include <optional>
#include <string>

namespace qel::data::context::v2 {

class Context;

// The first value the text form of `data` leaves out (a kind without a JSON form, such as an
// image's bytes), writes as null (a NaN or infinite number) or as {} (an empty Context inside a
// map or an array), or cannot write (text or a key that is not valid UTF-8), named by its path
// of keys and indexes ("image/blob", "objects/0/score"); nothing when the text reads back as the
// whole tree.
std::optional<std::string> jsonFormLoss(const Context& data);

}  // namespace qel::data::context::v2
