#pragma once
// The numbers of a Context as callers of the C interface read them, whatever width the engine
// stored: any integer leaf (signed or unsigned, of any width, a bool aside) whose value a 64-bit
// signed integer holds is an integer, and a 32-bit or 64-bit real leaf is a real, read as a
// double. The C getters and the blocks' tests read numbers only through these.
#include <cstdint>

#include "data/context/v2/context.h"

namespace qel::data::context::v2 {

bool holdsInteger(const Context& context) noexcept;
bool holdsReal(const Context& context) noexcept;
// The value of an integer leaf, of a real leaf; any other fails with the Context's type mismatch.
std::int64_t integerOf(const Context& context);
double realOf(const Context& context);

}  // namespace qel::data::context::v2
