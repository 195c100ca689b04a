/*
 * Picks set_size positions out of n templates so that the summed distance from the others to their
 * nearest picked one is small. chooseRepresentativeTemplates checks its input, fills a symmetric
 * distance table and hands it to one of two selectors. Both run the same search in select and
 * differ in how they price a candidate: selectFullCost rescans the selection, while selectCached
 * reads a Nearest kept in step with it. The chosen marks are the shared state: they start as the
 * inviolable templates, grow to set_size and then change by exchanges that keep their count.
 */
#include "recognizer/representative_set.h"

#include <cmath>
#include <limits>

#include "recognizer/buffered_template.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace representative {
namespace {

// Stands for a distance not yet known. Since std::min with it returns the other operand, a
// selection that is still empty needs no special case in the cached costs.
constexpr double kNone = std::numeric_limits<double>::infinity();

// The nearest chosen distance by the scan: first chosen template, then only strictly smaller.
double nearest(const Problem& p, const std::vector<unsigned char>& chosen, std::size_t c) {
    const double* row = &p.table[c * p.n];
    bool found = false;
    double best = 0;
    for (std::size_t g = 0; g < p.n; ++g) {
        if (!chosen[g]) continue;
        // The found flag, not a large starting value, admits the first chosen template, so a NaN
        // there is kept: no later comparison with it is true. This makes the result depend on scan
        // order once NaN is present.
        if (!found || row[g] < best) best = row[g];
        found = true;
    }
    QEL_ASSERT_BARE(found, 0x44f84573);
    return best;
}

double fullCost(const Problem& p, const std::vector<unsigned char>& chosen) {
    // Templates are added in position order. The cached costs add the same values in the same
    // order, so both forms round alike and break ties alike.
    double cost = 0;
    for (std::size_t c = 0; c < p.n; ++c)
        if (!chosen[c]) cost += nearest(p, chosen, c);
    return cost;
}

std::size_t countChosen(const std::vector<unsigned char>& chosen) {
    std::size_t count = 0;
    for (unsigned char v : chosen) count += v != 0;
    return count;
}

// Each template's nearest and second-nearest chosen distances and the nearest one's position.
struct Nearest {
    std::vector<double> first, second;
    std::vector<std::size_t> first_at;
    std::vector<std::size_t> members;

    // Rebuilds everything from the marks, so it must run after each change of the selection and
    // before the next cost is asked for. Rows of chosen templates keep the placeholders.
    void update(const Problem& p, const std::vector<unsigned char>& chosen) {
        members.clear();
        for (std::size_t g = 0; g < p.n; ++g)
            if (chosen[g]) members.push_back(g);
        first.assign(p.n, kNone);
        second.assign(p.n, kNone);
        first_at.assign(p.n, p.n);
        for (std::size_t c = 0; c < p.n; ++c) {
            if (chosen[c]) continue;
            const double* row = &p.table[c * p.n];
            for (std::size_t g : members) {
                // The position n means that no member has been seen yet, so the first one is taken
                // even at an infinite distance. For members at 0.5, 0.3 and 0.4, first goes 0.5,
                // 0.3, 0.3 and second goes infinity, 0.5, 0.4. On a tie the earlier member stays
                // in first and the equal distance lands in second.
                if (first_at[c] == p.n || row[g] < first[c]) {
                    second[c] = first[c];
                    first[c] = row[g];
                    first_at[c] = g;
                } else if (row[g] < second[c]) {
                    second[c] = row[g];
                }
            }
        }
    }
};

// Growth then exchanges; `with(l)` is the cost of the selection with l added, `swapped(m, f)`
// that with m exchanged for f, `changed()` follows every change of the selection.
template <class With, class Swapped, class Changed>
void select(const Problem& p, std::vector<unsigned char>& chosen, With with, Swapped swapped, Changed changed) {
    // Growth adds the cheapest template until set_size marks are set. For points 0, 1 and 10 on a
    // line and set_size 2, the first step costs 11, 10 and 19 and takes position 1; the second
    // costs 9 for position 0 and 1 for position 2, giving positions 1 and 2.
    for (std::size_t count = countChosen(chosen); count < p.set_size; ++count) {
        bool found = false;
        double best_cost = 0;
        std::size_t best = 0;
        for (std::size_t l = 0; l < p.n; ++l) {
            if (chosen[l]) continue;
            const double cost = with(l);
            if (!found || cost < best_cost) best_cost = cost, best = l;
            found = true;
        }
        QEL_ASSERT_BARE(found, 0xad1c7162);
        chosen[best] = 1;
        changed();
    }
    double current = fullCost(p, chosen);
    // Each round tries all allowed pairs and applies the best one. An exchange must lower the cost
    // strictly, so no selection can come back and the loop ends. A NaN cost makes the comparisons
    // false and ends it too.
    for (;;) {
        double best_cost = current;
        std::size_t out = p.n, in = p.n;
        for (std::size_t m = 0; m < p.n; ++m) {
            // Inviolable templates are never offered for removal, which is what keeps them in the
            // result.
            if (!chosen[m] || p.inviolable[m]) continue;
            for (std::size_t f = 0; f < p.n; ++f) {
                if (chosen[f]) continue;
                const double cost = swapped(m, f);
                if (cost < best_cost) best_cost = cost, out = m, in = f;
            }
        }
        if (!(out < p.n && best_cost < current)) break;
        chosen[out] = 0, chosen[in] = 1;
        current = best_cost;
        changed();
    }
}

}  // namespace

void selectFullCost(const Problem& p, std::vector<unsigned char>& chosen) {
    const auto with = [&](std::size_t l) {
        // The mark is set for the measurement and then taken back, because select is scanning the
        // same vector and expects it unchanged between candidates.
        chosen[l] = 1;
        const double cost = fullCost(p, chosen);
        chosen[l] = 0;
        return cost;
    };
    const auto swapped = [&](std::size_t m, std::size_t f) {
        chosen[m] = 0, chosen[f] = 1;
        const double cost = fullCost(p, chosen);
        chosen[m] = 1, chosen[f] = 0;
        return cost;
    };
    select(p, chosen, with, swapped, [] {});
}

void selectCached(const Problem& p, std::vector<unsigned char>& chosen) {
    Nearest near;
    near.update(p, chosen);
    const auto with = [&](std::size_t l) {
        double cost = 0;
        for (std::size_t c = 0; c < p.n; ++c) {
            // Template l would join the selection, so it adds no distance of its own; each other
            // unchosen one keeps its nearest distance or moves to l if that is closer.
            if (chosen[c] || c == l) continue;
            cost += std::min(near.first[c], p.table[c * p.n + l]);
        }
        return cost;
    };
    const auto swapped = [&](std::size_t m, std::size_t f) {
        double cost = 0;
        for (std::size_t c = 0; c < p.n; ++c) {
            if (c == f || (chosen[c] && c != m)) continue;
            const double* row = &p.table[c * p.n];
            double value;
            // The outgoing m becomes an ordinary template and needs its own nearest distance.
            // Nearest holds none for chosen templates, so the remaining members are scanned along
            // with f.
            if (c == m) {
                value = row[f];
                for (std::size_t g : near.members)
                    if (g != m) value = std::min(value, row[g]);
            } else {
                // If m was the nearest member, the second-nearest takes over; otherwise the
                // nearest is unaffected by the removal. Either way f may be closer still.
                value = std::min(near.first_at[c] == m ? near.second[c] : near.first[c], row[f]);
            }
            cost += value;
        }
        return cost;
    };
    select(p, chosen, with, swapped, [&] { near.update(p, chosen); });
}

}  // namespace representative

void chooseRepresentativeTemplates(const MethodParams& method, const apiObject* const* templates,
                                   const unsigned char* templates_inviolable_flags, std::int32_t templates_count,
                                   std::int32_t* choosen_set_indexes_out, std::int32_t set_size) {
    QEL_ASSERT(templates, 0xc88918e3);
    QEL_ASSERT(templates_inviolable_flags, 0x940c452f);
    QEL_ASSERT(templates_count > 0, 0xa363aa3a);
    QEL_ASSERT(choosen_set_indexes_out, 0x768a8b55);
    QEL_ASSERT(set_size > 0, 0x7c36a266);
    QEL_ASSERT(set_size <= templates_count, 0xb18c4fdc);
    const auto n = static_cast<std::size_t>(templates_count);
    for (std::size_t i = 0; i < n; ++i) QEL_ASSERT(templates[i], 0x99002bcd);
    // With everything chosen the answer is the identity, and no distance is measured.
    if (set_size == templates_count) {
        for (std::int32_t i = 0; i < templates_count; ++i) choosen_set_indexes_out[i] = i;
        return;
    }
    std::vector<unsigned char> inviolable(n), chosen(n);
    // Any nonzero flag becomes 1, the form the selectors rely on. Both vectors start equal; chosen
    // then changes while inviolable stays fixed.
    for (std::size_t i = 0; i < n; ++i) inviolable[i] = chosen[i] = templates_inviolable_flags[i] != 0;
    const auto inviolable_count = static_cast<std::int32_t>(representative::countChosen(chosen));
    QEL_ASSERT(set_size >= inviolable_count, 0xd4a22fd9);
    if (inviolable_count < set_size) {
        QEL_ASSERT_EXPLAINED(templates_count <= kMaxRepresentativeTemplates, 0x1f6e3b90,
                             "chooseRepresentativeTemplatesSet: at most 16384 templates", "");
        std::vector<double> table(n * n, 0.0);
        bool has_nan = false;
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                // Two inviolable templates are both chosen throughout, and a cost reads distances
                // from an unchosen or outgoing template to a chosen or incoming one, so this cell
                // can stay 0.
                if (inviolable[i] && inviolable[j]) continue;
                const double d = templateDistance(method, templates[i], templates[j]);
                table[i * n + j] = table[j * n + i] = d;
                has_nan = has_nan || std::isnan(d);
            }
        }
        const representative::Problem problem{table, n, inviolable, static_cast<std::size_t>(set_size)};
        // The cached form compares distances by value; with a NaN only the full scan order is exact.
        if (has_nan) representative::selectFullCost(problem, chosen);
        else representative::selectCached(problem, chosen);
    }
    // Positions are collected and checked before the copy, so a failed check leaves the output
    // untouched; scanning upwards gives the increasing order.
    std::vector<std::int32_t> positions;
    for (std::size_t j = 0; j < n; ++j) {
        QEL_ASSERT_BARE(!inviolable[j] || chosen[j], 0xba414a13);
        if (chosen[j]) positions.push_back(static_cast<std::int32_t>(j));
    }
    QEL_ASSERT_BARE(positions.size() == static_cast<std::size_t>(set_size), 0x9bcb7ed5);
    std::copy(positions.begin(), positions.end(), choosen_set_indexes_out);
}

}  // namespace murn::vultex
