/*
 * Sorts number leaves into integers and reals and reads them widened to 64 bits. Each reader asks
 * its test first; a leaf that fails it goes to a plain get of the wide type, which reports the
 * mismatch.
 */
#include "data/context/v2/context_numbers.h"

#include <limits>

namespace qel::data::context::v2 {
namespace {

template <class... Types>
bool holdsOneOf(const Context& context) noexcept {
    return (context.is<Types>() || ...);
}

bool holdsLargeUnsigned(const Context& context) noexcept {
    // An unsigned leaf of 9223372036854775807 still counts as an integer; one more and it does
    // not, since the signed result could not hold it.
    constexpr auto kLargest = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
    if (context.is<unsigned long>()) return context.get<unsigned long>() > kLargest;
    if (context.is<unsigned long long>()) return context.get<unsigned long long>() > kLargest;
    return false;
}

}  // namespace

bool holdsInteger(const Context& context) noexcept {
    return holdsOneOf<char, unsigned char, short, unsigned short, int, unsigned int, long, unsigned long,
                      long long, unsigned long long>(context) &&
           !holdsLargeUnsigned(context);
}

bool holdsReal(const Context& context) noexcept { return holdsOneOf<float, double>(context); }

std::int64_t integerOf(const Context& context) {
    if (!holdsInteger(context)) return context.get<long long>();  // the type mismatch, worded
    return context.retype_as<long long>();
}

double realOf(const Context& context) {
    if (!holdsReal(context)) return context.get<double>();
    return context.retype_as<double>();
}

}  // namespace qel::data::context::v2
