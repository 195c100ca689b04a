/*
 * Moves one tree into another while matching Context objects of the target stay at their
 * addresses. A list of target and source pairs stands in for recursion: the map and array steps
 * settle which entries stay, queue those, and move new ones in whole.
 */
#include "data/context/v2/move_into_place.h"

#include <algorithm>
#include <typeinfo>
#include <utility>
#include <vector>

#include "data/context/v2/context_nodes.h"

namespace qel::data::context::v2 {
namespace {

using Pending = std::vector<std::pair<Context*, Context*>>;

template <class Node>
Node* nodeOf(Context& context) {
    const Context::Storage& storage = context.storage();
    if (!storage.holdsNode()) return nullptr;
    auto* node = storage.node();
    // The exact type match is what makes the downcast below valid.
    if (typeid(*node) != typeid(Node)) return nullptr;
    return static_cast<Node*>(node);
}

// Both maps are in key order: one pass over the two.
void mapIntoPlace(ContextMap& target, ContextMap& source, Pending& later) {
    // With target keys a, c and source keys b, c: a is erased, b goes in before c, and the two c
    // values are queued.
    auto mine = target.begin();
    for (auto& [key, value] : source) {
        while (mine != target.end() && mine->first < key) mine = target.erase(mine);
        if (mine != target.end() && mine->first == key) {
            later.emplace_back(&mine->second, &value);
            ++mine;
        } else {
            target.emplace_hint(mine, key, std::move(value));
        }
    }
    target.erase(mine, target.end());
}

void arrayIntoPlace(VectorContextBase& target, ContextVector& source, Pending& later) {
    const std::size_t kept = std::min(target.items.size(), source.size());
    target.items.erase(target.items.begin() + static_cast<std::ptrdiff_t>(kept), target.items.end());
    // Queued pointers name the elements' own blocks, so they hold when push_back below regrows the
    // array.
    for (std::size_t i = 0; i < kept; ++i) later.emplace_back(target.items[i].get(), source[i].get());
    for (std::size_t i = kept; i < source.size(); ++i) target.push_back(std::move(*source[i]));
}

}  // namespace

void moveIntoPlace(Context& target, Context&& source) {
    Pending pending{{&target, &source}};
    while (!pending.empty()) {
        const auto [to, from] = pending.back();
        pending.pop_back();
        if (to == from) continue;
        // Different kinds, such as a map over an array, fall to the plain move at the end.
        if (auto* map = nodeOf<MapContextBase>(*to); map && nodeOf<MapContextBase>(*from))
            mapIntoPlace(map->items, nodeOf<MapContextBase>(*from)->items, pending);
        else if (auto* array = nodeOf<VectorContextBase>(*to); array && nodeOf<VectorContextBase>(*from))
            arrayIntoPlace(*array, nodeOf<VectorContextBase>(*from)->items, pending);
        else
            *to = std::move(*from);
    }
}

}  // namespace qel::data::context::v2
