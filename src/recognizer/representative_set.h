#pragma once
// Representative template sets: out of n templates of one method, `set_size` templates that
// leave the others as close as possible to their nearest chosen one (partitioning around
// medoids over the method's template distance: greedy growth, then best-improvement exchanges;
// inviolable templates are always chosen). Ties go to the lowest position.
#include <cstdint>
#include <vector>

#include "api_base/api_object.h"
#include "recognizer/method_params.h"

namespace murn::vultex {

// Largest template count whose distance table (n x n doubles, 2 GiB) is built.
constexpr std::int32_t kMaxRepresentativeTemplates = 16384;

// Writes the chosen positions in increasing order to choosen_set_indexes_out[0, set_size).
// Checks (in order): null templates 0xc88918e3, null flags 0x940c452f, count 0xa363aa3a, null
// output 0x768a8b55, set_size 0x7c36a266 and 0xb18c4fdc, null entries 0x99002bcd, more
// inviolable templates than set_size 0xd4a22fd9, more than kMaxRepresentativeTemplates
// templates 0x1f6e3b90 (before allocating); templates of another method fail with 0x2b086de7.
// Nothing is written on failure.
void chooseRepresentativeTemplates(const MethodParams& method, const apiObject* const* templates,
                                   const unsigned char* templates_inviolable_flags, std::int32_t templates_count,
                                   std::int32_t* choosen_set_indexes_out, std::int32_t set_size);

namespace representative {

// A selection over a distance table of n x n doubles (row-major; pairs of two inviolable
// templates are never read). `chosen` holds the inviolable marks on entry (every mark 0 or 1)
// and the selection on return.
struct Problem {
    const std::vector<double>& table;
    std::size_t n;
    const std::vector<unsigned char>& inviolable;
    std::size_t set_size;
};

// Every cost computed in full: the sum over the templates outside the selection, in position
// order, of the distance to the nearest chosen template.
void selectFullCost(const Problem& problem, std::vector<unsigned char>& chosen);
// The same selection with each template's nearest and second-nearest chosen distances kept, so a
// candidate costs one pass over the templates. Results equal selectFullCost's for tables
// without NaN.
void selectCached(const Problem& problem, std::vector<unsigned char>& chosen);

}  // namespace representative
}  // namespace murn::vultex
