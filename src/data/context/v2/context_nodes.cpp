/*
 * Gives a Context its nested content: a base node whose defaults throw or come out empty, a map
 * node with string keys, an array node, and the iterators that walk them. Nested maps and arrays
 * are copied, compared and freed through work lists instead of recursion: clone and compare start
 * a walk in cloneTree or compareTree, which calls cloneLevel or compareLevel for one level at a
 * time. Freeing shares a thread-local list between nested releaseTree calls. Iterator handles own
 * an implementation object that records its container and position, and erase checks both before
 * it changes the container.
 */
#include "data/context/v2/context_nodes.h"

#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "data/context/v2/context_errors.h"

namespace qel::data::context::v2 {

namespace {

template <class Container, bool Const>
using Iter = ValueIterator<Container, Const>;

// The handle takes ownership of the new implementation and deletes it in its destructor. Const has
// to be named by the caller, because the container argument is const in both cases and cannot tell
// the two apart.
template <class Container, bool Const>
Context::ValueContextIterator<Const> iteratorAt(const Container& items, PositionOf<Container, Const> position) {
    return Context::ValueContextIterator<Const>(new Iter<Container, Const>(items, position));
}

template <bool Const>
Context::KeyValueContextIterator<Const> keyValueAt(const ContextMap& items, PositionOf<ContextMap, Const> position) {
    return Context::KeyValueContextIterator<Const>(new KeyValueIterator<Const>(items, position));
}

// The position held by a changeable value iterator over Container; others are std::bad_cast.
// A position in another container of the same kind is refused as outside this one.
template <class Container>
typename Container::iterator positionOf(const Container& items, const Context::ValueContextIterator<false>& iterator) {
    // An empty handle has no implementation to inspect, so it is turned away before the
    // dereference below, with the same exception as an iterator of the wrong kind.
    if (iterator.impl == nullptr) throw std::bad_cast();
    const auto& implementation = Iter<Container, false>::same(*iterator.impl);
    // Handing a container's erase an iterator of another container is undefined behaviour, so the
    // address of the owner is compared, not its contents: an equal copy of the container is still
    // a different owner.
    if (implementation.owner != &items) implementation.outside();
    return implementation.position;
}

typename ContextMap::iterator positionOf(const ContextMap& items,
                                         const Context::KeyValueContextIterator<false>& iterator) {
    if (iterator.impl == nullptr) throw std::bad_cast();
    // Key-value iterators exist for maps alone, so no test of the container kind is needed here,
    // just the owner.
    if (iterator.impl->owner != &items) throwOutsideMap();
    return iterator.impl->position;
}

// A range of one map must not end before it starts.
void checkMapRange(const ContextMap& items, ContextMap::iterator first, ContextMap::iterator last) {
    // Must come first, since end() has no key to read below. With last at the end every first is
    // in order, and first == last is an empty range.
    if (last == items.end()) return;
    // Map iterators cannot be ordered directly, so their keys are compared. With keys a, b, c, a
    // range from c to a is refused because "a" < "c", while b to b passes and erases nothing.
    if (first == items.end() || last->first < first->first) throwOutsideMap();
}

using detail::StorageAccess;

// A map or an array: a node without a type of its own.
bool isNested(const Context::Storage& storage) noexcept {
    // node() is read only after holdsNode() has confirmed that the storage holds a node and not a
    // plain value.
    return storage.holdsNode() && storage.node()->typeHash() == kNoType;
}

// `into` (None) becomes a copy of `from`; a map or array is left to `later`.
void copyOrLeave(const Context& from, Context& into, detail::CopyList& later) {
    // The list keeps the address of `into`, so that Context must already be at its final place and
    // stay there until cloneTree fills it. Both cloneLevel versions therefore insert the None
    // first and pass a reference to the inserted item.
    if (isNested(from.storage())) later.nodes.emplace_back(from.storage().node(), &into);
    else into = from;
}

template <class Node>
ContextBase::Storage storageOwning(std::unique_ptr<Node> node) noexcept {
    ContextBase::Storage storage;
    // The cast to ContextBase* comes before the conversion to a number, so that the word holds the
    // address of the base part, which is how it is read back. After release() nothing frees the
    // node until the returned storage is placed in an owner.
    storage.word = reinterpret_cast<std::uint64_t>(static_cast<ContextBase*>(node.release()));
    return storage;
}

// The value rule for two items, a map or array on the left left to `later`.
bool compareOrLeave(const Context& mine, const Context& theirs, detail::CompareList& later) {
    if (!isNested(mine.storage())) return mine.compare(theirs);
    // True here means that no difference has been found yet, not that the items are equal. The
    // right side is not looked at now: compareLevel rejects it later if it is not the same kind of
    // node.
    later.items.emplace_back(&mine, &theirs);
    return true;
}

std::int64_t arrayIndex(const ContextVector& items, ContextVector::const_iterator position) {
    return position - items.begin();
}

template <class Position>
Position checkedMapPosition(const ContextMap& items, Position position) {
    // Erasing end() is undefined for a map. The position is returned so that the check can wrap
    // the argument of the erase call.
    if (position == items.end()) throwOutsideMap();
    return position;
}

}  // namespace

// ---- the walks ----

void ElementDelete::operator()(Context* element) const noexcept {
    // The element's memory comes from the node pool and not from plain new, so it is destroyed by
    // hand and then given back with its size. The destructor has to run first, while the memory
    // still belongs to the element.
    element->~Context();
    node_pool::release(element, sizeof(Context));
}

namespace {

// The list of maps and arrays waiting to be freed by the release under way on this thread, or
// null. Trivially destructible, so that releases after the thread's other objects ended find it.
thread_local std::vector<ContextBase*>* waiting = nullptr;

}  // namespace

// The outermost release on a thread sets up the list and empties it; releases reached from inside
// its deletes find `waiting` set and just add their map or array. For a map in a map in a map,
// deleting the outer one queues the middle one, and deleting that queues the inner one, so the
// stack stays at the same depth.
void releaseTree(ContextBase* node) noexcept {
    if (waiting != nullptr && node->typeHash() == kNoType) {
        try {
            waiting->push_back(node);
            return;
        } catch (...) {
            // Without memory for the list the node is freed at once, a level deeper on the stack.
        }
    }
    // Reached by nodes with a type of their own, and by maps or arrays that could not be queued.
    // `waiting` stays set, so maps and arrays below them are still queued.
    if (waiting != nullptr) {
        delete node;
        return;
    }
    std::vector<ContextBase*> later;
    waiting = &later;
    delete node;
    while (!later.empty()) {
        // The node is taken off the list before it is deleted, because its destructor can add to
        // the same list and make it reallocate.
        ContextBase* const next = later.back();
        later.pop_back();
        delete next;
    }
    // `later` is about to be destroyed, so the thread must stop pointing at it; the next release
    // then starts a list of its own.
    waiting = nullptr;
}

// Copies a tree one level at a time and returns storage that the caller must take over. For {"a":
// [1, [2]]} the first step makes {"a": None} and queues the array, the next makes [1, None] and
// queues [2], and the last fills that remaining None.
Context::Storage cloneTree(const ContextBase& node) {
    detail::CopyList later;
    // The copy owns each level as soon as it is made, so that a failure frees what was copied.
    Context copy;
    StorageAccess::of(copy) = node.cloneLevel(later);
    while (!later.nodes.empty()) {
        // The pair is copied out, not referenced: pop_back ends the entry, and cloneLevel may grow
        // the list.
        const auto [from, into] = later.nodes.back();
        later.nodes.pop_back();
        StorageAccess::of(*into) = from->cloneLevel(later);
    }
    const Context::Storage made = StorageAccess::of(copy);
    // Emptied so that the destructor of `copy` does not free the tree that is being returned.
    StorageAccess::of(copy) = {};
    return made;
}

// Compares level by level and stops at the first difference. Plain values of a level are settled
// before any queued child: with {"a": [1], "b": 2} against {"a": [1], "b": 3}, the arrays under
// "a" are queued but never compared, since "b" already differs.
bool compareTree(const ContextBase& node, const Context& data) {
    detail::CompareList later;
    if (!node.compareLevel(data, later)) return false;
    while (!later.items.empty()) {
        const auto [mine, theirs] = later.items.back();
        later.items.pop_back();
        // Only maps and arrays are queued on the left side, so node() can be used here without
        // another test.
        if (!mine->storage().node()->compareLevel(*theirs, later)) return false;
    }
    return true;
}

void throwOutsideMap() { throw std::out_of_range(errors::kMapKeyNotFound); }
void throwOutsideArray() { throw std::out_of_range(errors::kVector); }

// ---- base node: refusals and empty walks ----

void* ContextBase::operator new(std::size_t bytes) { return node_pool::allocate(bytes); }
// Found by every delete of a node, also through a ContextBase pointer. The virtual destructor
// makes the language pass the size of the actual node type, which matches the size given to
// operator new.
void ContextBase::operator delete(void* node, std::size_t bytes) noexcept { node_pool::release(node, bytes); }

ContextBase::~ContextBase() = default;

// Default for nodes that are copied in one piece and leave nothing for later. A type whose clone
// goes through cloneTree has to override this, or the two would call each other without end; the
// same holds for compare and compareLevel.
ContextBase::Storage ContextBase::cloneLevel(detail::CopyList&) const { return clone(); }
bool ContextBase::compareLevel(const Context& data, detail::CompareList&) const { return compare(data); }

// The subscripts go through at, so a node type that overrides just at gets matching behaviour from
// these defaults.
Context& ContextBase::operator[](const std::string& key) { return at(key); }
Context& ContextBase::operator[](std::int64_t index) { return at(index); }
const Context& ContextBase::operator[](const std::string& key) const { return at(key); }
const Context& ContextBase::operator[](std::int64_t index) const { return at(index); }
// A node that does not support the access throws std::runtime_error, while a map without the key
// or an array without the index throws std::out_of_range. Neither type derives from the other, so
// a handler for one does not catch the other.
Context& ContextBase::at(const std::string& key) { throw std::runtime_error(errors::noItem(key)); }
Context& ContextBase::at(std::int64_t index) { throw std::runtime_error(errors::noIndex(index)); }
const Context& ContextBase::at(const std::string& key) const {
    throw std::runtime_error(errors::contextNoItem(key));
}
const Context& ContextBase::at(std::int64_t index) const {
    throw std::runtime_error(errors::contextNoIndex(index));
}
bool ContextBase::compare(const Context&) const {
    throw std::runtime_error(
        "compare(const Context& data): error. is not applicable for the called Context.");
}
void ContextBase::push_back(const Context&) { throw std::runtime_error(errors::notApplicable("push_back")); }
void ContextBase::push_back(Context&&) { throw std::runtime_error(errors::notApplicable("push_back")); }
void ContextBase::reserve(std::size_t) { throw std::runtime_error(errors::notApplicable("reserve")); }
bool ContextBase::contains(const std::string&) const {
    throw std::runtime_error(errors::notApplicable("contains"));
}
std::size_t ContextBase::count(const std::string&) const {
    throw std::runtime_error(errors::notApplicable("count"));
}
// Both ends are empty handles, and two empty handles compare equal, so a loop over a node without
// items runs zero times.
ContextBase::ValueIter<false> ContextBase::begin() { return {}; }
ContextBase::ValueIter<false> ContextBase::end() { return {}; }
ContextBase::ValueIter<true> ContextBase::cbegin() const { return {}; }
ContextBase::ValueIter<true> ContextBase::cend() const { return {}; }
ContextBase::ValueIter<false> ContextBase::find(const std::string&) { return {}; }
ContextBase::ValueIter<true> ContextBase::cfind(const std::string&) const { return {}; }
// Unlike the value walk above, a key-value walk over a node that has no keys is refused, not
// treated as empty.
ContextBase::KeyValueIter<false> ContextBase::kvbegin() {
    throw std::runtime_error(errors::notApplicable("kvbegin"));
}
ContextBase::KeyValueIter<false> ContextBase::kvend() { throw std::runtime_error(errors::notApplicable("kvend")); }
ContextBase::KeyValueIter<true> ContextBase::kvcbegin() const {
    throw std::runtime_error(errors::notApplicable("kvcbegin"));
}
ContextBase::KeyValueIter<true> ContextBase::kvcend() const {
    throw std::runtime_error(errors::notApplicable("kvcend"));
}
ContextBase::KeyValueIter<false> ContextBase::kvfind(const std::string&) {
    throw std::runtime_error(errors::notApplicable("kvfind"));
}
ContextBase::KeyValueIter<true> ContextBase::kvcfind(const std::string&) const {
    throw std::runtime_error(errors::notApplicable("kvcfind"));
}
ContextBase::ValueIter<false> ContextBase::erase(const ValueIter<false>&) {
    throw std::runtime_error(errors::kEraseOne);
}
ContextBase::ValueIter<false> ContextBase::erase(const ValueIter<false>&, const ValueIter<false>&) {
    throw std::runtime_error(errors::kEraseRange);
}
ContextBase::KeyValueIter<false> ContextBase::erase(const KeyValueIter<false>&) {
    throw std::runtime_error(errors::kEraseOne);
}
ContextBase::KeyValueIter<false> ContextBase::erase(const KeyValueIter<false>&, const KeyValueIter<false>&) {
    throw std::runtime_error(errors::kEraseRange);
}
std::size_t ContextBase::erase(const std::string&) { throw std::runtime_error(errors::kEraseOne); }

// ---- map node ----

MapContextBase::~MapContextBase() = default;

ContextBase::Storage MapContextBase::clone() const { return cloneTree(*this); }

ContextBase::Storage MapContextBase::cloneLevel(detail::CopyList& later) const {
    auto copy = std::make_unique<MapContextBase>();
    // The source is walked in key order, so each new key belongs at the end and the hint spares a
    // search. The value goes in as None and is filled in place, because `later` may keep its
    // address.
    for (const auto& [key, value] : items)
        copyOrLeave(value, copy->items.emplace_hint(copy->items.end(), key, Context())->second, later);
    // Until this point the unique_ptr owns the level, so an exception on the way frees what was
    // built of it.
    return storageOwning(std::move(copy));
}

bool MapContextBase::compareLevel(const Context& data, detail::CompareList& later) const {
    const Storage& other = data.storage();
    if (!other.holdsNode()) return false;
    const auto* node = other.node();
    // An exact type match: a node of a class derived from the map node does not count as an equal
    // map, which a dynamic_cast would let through.
    if (typeid(*node) != typeid(MapContextBase)) return false;
    const ContextMap& theirs = static_cast<const MapContextBase*>(node)->items;
    // Equal sizes let `their` advance in step with the loop below without a test for the end.
    if (theirs.size() != items.size()) return false;
    auto their = theirs.begin();
    for (const auto& [key, value] : items) {
        // Both maps are in key order, so equal maps have the same key at each step. For keys a, b
        // against a, c the second step finds "b" != "c" and ends the comparison.
        if (key != their->first || !compareOrLeave(value, their->second, later)) return false;
        ++their;
    }
    return true;
}

// A missing key is named, so that whoever reads a caller's Context by key says which one lacks.
Context& MapContextBase::at(const std::string& key) {
    const auto found = items.find(key);
    if (found == items.end()) throw std::out_of_range(errors::contextNoItem(key));
    return found->second;
}

const Context& MapContextBase::at(const std::string& key) const {
    const auto found = items.find(key);
    if (found == items.end()) throw std::out_of_range(errors::contextNoItem(key));
    return found->second;
}

bool MapContextBase::compare(const Context& data) const { return compareTree(*this, data); }

ContextBase::ValueIter<false> MapContextBase::begin() { return iteratorAt<ContextMap, false>(items, items.begin()); }
ContextBase::ValueIter<false> MapContextBase::end() { return iteratorAt<ContextMap, false>(items, items.end()); }
ContextBase::ValueIter<true> MapContextBase::cbegin() const {
    return iteratorAt<ContextMap, true>(items, items.cbegin());
}
ContextBase::ValueIter<true> MapContextBase::cend() const { return iteratorAt<ContextMap, true>(items, items.cend()); }
ContextBase::KeyValueIter<false> MapContextBase::kvbegin() { return keyValueAt<false>(items, items.begin()); }
ContextBase::KeyValueIter<false> MapContextBase::kvend() { return keyValueAt<false>(items, items.end()); }
ContextBase::KeyValueIter<true> MapContextBase::kvcbegin() const { return keyValueAt<true>(items, items.cbegin()); }
ContextBase::KeyValueIter<true> MapContextBase::kvcend() const { return keyValueAt<true>(items, items.cend()); }
// A missing key gives the map's end position, so the result compares equal to end() of the same
// node.
ContextBase::ValueIter<false> MapContextBase::find(const std::string& key) {
    return iteratorAt<ContextMap, false>(items, items.find(key));
}
ContextBase::ValueIter<true> MapContextBase::cfind(const std::string& key) const {
    return iteratorAt<ContextMap, true>(items, items.find(key));
}
ContextBase::KeyValueIter<false> MapContextBase::kvfind(const std::string& key) {
    return keyValueAt<false>(items, items.find(key));
}
ContextBase::KeyValueIter<true> MapContextBase::kvcfind(const std::string& key) const {
    return keyValueAt<true>(items, items.find(key));
}

// Returns the position after the erased item. The handle passed in keeps its old position, which
// is no longer valid, so a caller that erases while looping must go on from the result.
ContextBase::ValueIter<false> MapContextBase::erase(const ValueIter<false>& position) {
    return iteratorAt<ContextMap, false>(items, items.erase(checkedMapPosition(items, positionOf(items, position))));
}

// Both ends are confirmed to belong to this map first; only then does comparing their keys say
// anything about their order.
ContextBase::ValueIter<false> MapContextBase::erase(const ValueIter<false>& first, const ValueIter<false>& last) {
    const auto from = positionOf(items, first);
    const auto to = positionOf(items, last);
    checkMapRange(items, from, to);
    return iteratorAt<ContextMap, false>(items, items.erase(from, to));
}

ContextBase::KeyValueIter<false> MapContextBase::erase(const KeyValueIter<false>& position) {
    return keyValueAt<false>(items, items.erase(checkedMapPosition(items, positionOf(items, position))));
}

ContextBase::KeyValueIter<false> MapContextBase::erase(const KeyValueIter<false>& first,
                                                       const KeyValueIter<false>& last) {
    const auto from = positionOf(items, first);
    const auto to = positionOf(items, last);
    checkMapRange(items, from, to);
    return keyValueAt<false>(items, items.erase(from, to));
}

// ---- array node ----

VectorContextBase::~VectorContextBase() {
    while (!items.empty()) items.pop_back();
}

ContextBase::Storage VectorContextBase::clone() const { return cloneTree(*this); }

ContextBase::Storage VectorContextBase::cloneLevel(detail::CopyList& later) const {
    auto copy = std::make_unique<VectorContextBase>();
    copy->items.reserve(items.size());
    for (const Element& element : items) {
        // Each Context has an allocation of its own and the vector holds just the owner, so the
        // address that copyOrLeave may keep stays valid however the vector is changed.
        copy->items.push_back(makeElement(Context()));
        copyOrLeave(*element, *copy->items.back(), later);
    }
    return storageOwning(std::move(copy));
}

bool VectorContextBase::compareLevel(const Context& data, detail::CompareList& later) const {
    const Storage& other = data.storage();
    if (!other.holdsNode()) return false;
    const auto* node = other.node();
    if (typeid(*node) != typeid(VectorContextBase)) return false;
    const ContextVector& theirs = static_cast<const VectorContextBase*>(node)->items;
    // Checked before the loop, which uses one index for both arrays.
    if (theirs.size() != items.size()) return false;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!compareOrLeave(*items[i], *theirs[i], later)) return false;
    return true;
}

// Negative indexes count from the end. With 3 items, -1 becomes 2 and -3 becomes 0, while -4
// becomes -1 and is refused, as is 3. An empty array refuses every index.
Context& VectorContextBase::at(std::int64_t index) {
    const std::int64_t size = static_cast<std::int64_t>(items.size());
    const std::int64_t adjusted = index < 0 ? index + size : index;
    if (adjusted < 0 || adjusted >= size) throw std::out_of_range(errors::kVector);
    return *items[static_cast<std::size_t>(adjusted)];
}

const Context& VectorContextBase::at(std::int64_t index) const {
    // Casting const away is harmless because the other overload only looks the item up, and its
    // result becomes const again on return.
    return const_cast<VectorContextBase*>(this)->at(index);
}

bool VectorContextBase::compare(const Context& data) const { return compareTree(*this, data); }

void VectorContextBase::push_back(const Context& item) {
    if (items.size() >= items.max_size()) throw std::length_error(errors::kVector);
    // The element is complete before the vector is touched, so a failed copy leaves the array as
    // it was, and an item that already lives in this array is copied before any growth.
    items.push_back(makeElement(item));
}

void VectorContextBase::push_back(Context&& item) {
    if (items.size() >= items.max_size()) throw std::length_error(errors::kVector);
    items.push_back(makeElement(std::move(item)));
}

void VectorContextBase::reserve(std::size_t count) {
    if (count > items.max_size()) throw std::length_error(errors::kVector);
    items.reserve(count);
}

ContextBase::ValueIter<false> VectorContextBase::begin() {
    return iteratorAt<ContextVector, false>(items, items.begin());
}
ContextBase::ValueIter<false> VectorContextBase::end() { return iteratorAt<ContextVector, false>(items, items.end()); }
ContextBase::ValueIter<true> VectorContextBase::cbegin() const {
    return iteratorAt<ContextVector, true>(items, items.cbegin());
}
ContextBase::ValueIter<true> VectorContextBase::cend() const {
    return iteratorAt<ContextVector, true>(items, items.cend());
}
// An array has no keys, so a lookup always gives its end position, which callers can compare with
// end() just as they do for a map.
ContextBase::ValueIter<false> VectorContextBase::find(const std::string&) { return end(); }
ContextBase::ValueIter<true> VectorContextBase::cfind(const std::string&) const { return cend(); }

ContextBase::ValueIter<false> VectorContextBase::erase(const ValueIter<false>& position) {
    const auto at = positionOf(items, position);
    const std::int64_t index = arrayIndex(items, at);
    // Also refuses end(), whose index equals the size and which must not be erased.
    if (index < 0 || index >= static_cast<std::int64_t>(items.size())) throw std::out_of_range(errors::kVector);
    // Items behind the erased one move down a place in the vector, so iterators from there on
    // become invalid. References to the other Contexts stay good, since only their owners move.
    return iteratorAt<ContextVector, false>(items, items.erase(at));
}

ContextBase::ValueIter<false> VectorContextBase::erase(const ValueIter<false>& first, const ValueIter<false>& last) {
    const auto from = positionOf(items, first);
    const auto to = positionOf(items, last);
    const std::int64_t begin = arrayIndex(items, from);
    const std::int64_t end = arrayIndex(items, to);
    // With 4 items, the range 1 to 3 erases items 1 and 2 and returns index 1. The range 3 to 1 is
    // refused, 2 to 2 erases nothing, and `end` may equal the size because the last position is
    // not itself erased.
    if (begin < 0 || begin > end || end > static_cast<std::int64_t>(items.size()))
        throw std::out_of_range(errors::kVector);
    return iteratorAt<ContextVector, false>(items, items.erase(from, to));
}

// ---- value-iterator implementations ----

template <class Container, bool Const>
const std::string& ValueIterator<Container, Const>::key() const {
    // The branch is chosen at compile time, since an array position has no `first` and would not
    // compile here.
    if constexpr (kAssociative) {
        if (position == owner->end()) outside();
        return position->first;
    } else {
        throw std::runtime_error(errors::kNoKeys);
    }
}

// The other iterator's kind is checked before anything else, so a mismatch is reported as such
// even on a map, where subtraction is refused anyway. For arrays the owners must match too,
// because subtracting positions of different vectors is undefined. The comparisons below follow
// the same steps.
template <class Container, bool Const>
std::int64_t ValueIterator<Container, Const>::operator-(const Base& other) const {
    const auto& that = same(other);
    if constexpr (kAssociative) {
        throw std::runtime_error(errors::kNoRandomAccess);
    } else {
        requireSameOwner(that);
        return position - that.position;
    }
}

template <class Container, bool Const>
bool ValueIterator<Container, Const>::operator<(const Base& other) const {
    const auto& that = same(other);
    if constexpr (kAssociative) {
        throw std::runtime_error(errors::kNoRandomAccess);
    } else {
        requireSameOwner(that);
        return position < that.position;
    }
}

template <class Container, bool Const>
bool ValueIterator<Container, Const>::operator>(const Base& other) const {
    const auto& that = same(other);
    if constexpr (kAssociative) {
        throw std::runtime_error(errors::kNoRandomAccess);
    } else {
        requireSameOwner(that);
        return position > that.position;
    }
}

template <class Container, bool Const>
ValueIteratorBase<Const>& ValueIterator<Container, Const>::operator+=(std::int64_t count) {
    if constexpr (kAssociative) {
        throw std::runtime_error(errors::kNoRandomAccess);
    } else {
        // Compared with the room on each side, so that no sum can overflow.
        const std::int64_t index = position - owner->begin();
        // With 5 items and index 2, count may run from -2, the first item, to 3, the end position;
        // 4 is refused. The test precedes the move, so a refused step leaves the position
        // unchanged.
        if (count < -index || count > static_cast<std::int64_t>(owner->size()) - index) outside();
        position += count;
    }
    return *this;
}

// The member definitions above are in a source file, so other source files can link to them just
// for the combinations instantiated here. A new container kind needs its own pair of lines.
template class ValueIterator<ContextMap, false>;
template class ValueIterator<ContextMap, true>;
template class ValueIterator<ContextVector, false>;
template class ValueIterator<ContextVector, true>;

// ---- iterator handles ----

namespace {

// The implementation of an iterator handle that is to be read; an empty iterator has none.
template <class Handle>
auto& implementationOf(const Handle& iterator) {
    // Reading through an empty handle is an error, whereas the moving operators below test for it
    // themselves and do nothing.
    if (iterator.impl == nullptr) throw std::out_of_range(errors::kEmptyIterator);
    return *iterator.impl;
}

}  // namespace

template <class Derived, class Impl, bool Const>
Context::ContextIterator<Derived, Impl, Const>::~ContextIterator() {
    // Each handle is the sole owner of its implementation. Deleting null does nothing, which
    // covers empty handles.
    delete impl;
}

// The implementation is cloned, not shared, so moving one handle leaves the other where it was and
// each can delete its own.
template <bool Const>
Context::ValueContextIterator<Const>::ValueContextIterator(const ValueContextIterator& other)
    : Base(other.impl != nullptr ? other.impl->clone() : nullptr) {}

template <bool Const>
Context::ValueContextIterator<Const>& Context::ValueContextIterator<Const>::operator=(
    const ValueContextIterator& other) {
    // The clone is made before anything changes, so a failed allocation leaves this handle intact
    // and self-assignment works. After the swap, `copy` deletes the old implementation as it goes
    // out of scope.
    ValueContextIterator copy(other);
    std::swap(this->impl, copy.impl);
    return *this;
}

template <bool Const>
const std::string& Context::ValueContextIterator<Const>::key() const {
    return implementationOf(*this).key();
}

template <bool Const>
bool Context::ValueContextIterator<Const>::operator==(const ValueContextIterator& other) const {
    if (this->impl != nullptr && other.impl != nullptr) return *this->impl == *other.impl;
    return other.impl == nullptr;
}

template <bool Const>
Context::ValueContextIterator<Const>& Context::ValueContextIterator<Const>::operator++() {
    if (this->impl != nullptr) ++*this->impl;
    return *this;
}

template <bool Const>
Context::ValueContextIterator<Const>& Context::ValueContextIterator<Const>::operator--() {
    if (this->impl != nullptr) --*this->impl;
    return *this;
}

template <bool Const>
Context::ValueContextIterator<Const>& Context::ValueContextIterator<Const>::operator+=(std::int64_t count) {
    if (this->impl != nullptr) *this->impl += count;
    return *this;
}

// Both handles must be non-empty. The implementations then decide whether a distance exists:
// arrays give one, maps throw.
template <bool Const>
std::int64_t Context::ValueContextIterator<Const>::operator-(const ValueContextIterator& other) const {
    return implementationOf(*this) - implementationOf(other);
}

template <bool Const>
bool Context::ValueContextIterator<Const>::operator<(const ValueContextIterator& other) const {
    return implementationOf(*this) < implementationOf(other);
}

template <bool Const>
bool Context::ValueContextIterator<Const>::operator>(const ValueContextIterator& other) const {
    return implementationOf(*this) > implementationOf(other);
}

template <bool Const>
typename Context::ValueContextIterator<Const>::Reference Context::ValueContextIterator<Const>::operator*() const {
    return *implementationOf(*this);
}

template <bool Const>
const std::string& Context::KeyValueContextIterator<Const>::key() const {
    return (*implementationOf(*this)).first;
}

template <bool Const>
bool Context::KeyValueContextIterator<Const>::operator==(const KeyValueContextIterator& other) const {
    if (this->impl != nullptr && other.impl != nullptr) return this->impl->position == other.impl->position;
    return other.impl == nullptr;
}

template <bool Const>
Context::KeyValueContextIterator<Const>& Context::KeyValueContextIterator<Const>::operator++() {
    if (this->impl != nullptr) ++*this->impl;
    return *this;
}

template <bool Const>
typename Context::KeyValueContextIterator<Const>::Reference Context::KeyValueContextIterator<Const>::operator*()
    const {
    return *implementationOf(*this);
}

// The handle bases are instantiated as well as the handles, because their destructor is defined in
// this source file too.
template class Context::ContextIterator<Context::ValueContextIterator<false>, ValueIteratorBase<false>, false>;
template class Context::ContextIterator<Context::ValueContextIterator<true>, ValueIteratorBase<true>, true>;
template class Context::ContextIterator<Context::KeyValueContextIterator<false>, KeyValueIterator<false>, false>;
template class Context::ContextIterator<Context::KeyValueContextIterator<true>, KeyValueIterator<true>, true>;
template class Context::ValueContextIterator<false>;
template class Context::ValueContextIterator<true>;
template class Context::KeyValueContextIterator<false>;
template class Context::KeyValueContextIterator<true>;

}  // namespace qel::data::context::v2
