#pragma once
// Taking a value into a Context in place: the Context objects of the target that stand where the
// value has a member or element too stay the same objects, so that what names them (a caller's
// handle of the C interface) goes on naming them.
#include "data/context/v2/context.h"

namespace qel::data::context::v2 {

// `target` becomes what `source` was; `source` is left with an unspecified value. Where both hold
// a map, the target keeps its members whose keys the source has too (each taking the source's
// member the same way), loses the others and gains the source's new ones; where both hold an
// array, the target keeps its elements up to the source's length likewise, and elements come or go
// at its end. Anywhere else the source's value replaces the target's. Any depth is walked without
// recursion.
void moveIntoPlace(Context& target, Context&& source);

}  // namespace qel::data::context::v2
