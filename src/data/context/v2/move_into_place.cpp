#include "data/context/v2/move_into_place.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qel::data::context::v2 {
namespace {

using Pending = std::vector<std::pair<Context*, Context*>>;

void mapIntoPlace(Context& target, Context& source, Pending& later) {
    std::vector<std::string> gone;
    for (auto member = target.kvbegin(); member != target.kvend(); ++member)
        if (!source.contains(member->first)) gone.push_back(member->first);
    for (const std::string& key : gone) target.erase(key);
    for (auto member = source.kvbegin(); member != source.kvend(); ++member) {
        if (target.contains(member->first)) later.emplace_back(&target.at(member->first), &member->second);
        else target[member->first] = std::move(member->second);
    }
}

void arrayIntoPlace(Context& target, Context& source, Pending& later) {
    const std::size_t length = source.size();
    const std::size_t kept = std::min(target.size(), length);
    if (target.size() > kept) {
        auto first = target.begin();
        first += static_cast<std::int64_t>(kept);
        target.erase(first, target.end());
    }
    for (std::size_t i = 0; i < kept; ++i) later.emplace_back(&target.at(std::int64_t(i)), &source.at(std::int64_t(i)));
    for (std::size_t i = kept; i < length; ++i) target.push_back(std::move(source.at(std::int64_t(i))));
}

}  // namespace

void moveIntoPlace(Context& target, Context&& source) {
    Pending pending{{&target, &source}};
    while (!pending.empty()) {
        const auto [to, from] = pending.back();
        pending.pop_back();
        if (to == from) continue;
        if (to->isObject() && from->isObject()) mapIntoPlace(*to, *from, pending);
        else if (to->isArray() && from->isArray()) arrayIntoPlace(*to, *from, pending);
        else *to = std::move(*from);
    }
}

}  // namespace qel::data::context::v2
