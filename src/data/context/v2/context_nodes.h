#pragma once
// The map and array nodes of a Context and their iterator implementations. Private to the
// Context's own sources: callers reach nodes only through the handle.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "data/context/v2/context.h"
#include "data/context/v2/node_pool.h"

namespace qel::data::context::v2 {

// Members and elements in the node pool's blocks, as the nodes themselves. Each element is a
// block of its own, so that it stays where it is while the array grows or loses other elements.
struct ElementDelete {
    void operator()(Context* element) const noexcept;
};
using Element = std::unique_ptr<Context, ElementDelete>;
using ContextMap = std::map<std::string, Context, std::less<std::string>, node_pool::Allocator<MapItem>>;
using ContextVector = std::vector<Element, node_pool::Allocator<Element>>;

// A new element holding `value` (copied or moved as Context's constructors do).
template <class Value>
Element makeElement(Value&& value) {
    void* block = node_pool::allocate(sizeof(Context));
    try {
        return Element(new (block) Context(std::forward<Value>(value)));
    } catch (...) {
        node_pool::release(block, sizeof(Context));
        throw;
    }
}

namespace detail {

// The walks' own access to a handle's value.
struct StorageAccess {
    static Context::Storage& of(Context& context) noexcept { return context.storage_; }
};

// Maps and arrays still to be copied, each with the handle that receives its copy.
struct CopyList {
    std::vector<std::pair<const ContextBase*, Context*>> nodes;
};
// Pairs of items still to be compared by the value rule.
struct CompareList {
    std::vector<std::pair<const Context*, const Context*>> items;
};

}  // namespace detail

// The walks: freeing a node with everything below it (the nodes below are freed after it, from
// a list, not within it); a deep copy of a map or array node; the
// comparison of a map or array node with a handle (the value rule).
void releaseTree(ContextBase* node) noexcept;
Context::Storage cloneTree(const ContextBase& node);
bool compareTree(const ContextBase& node, const Context& data);

class MapContextBase final : public ContextBase {
public:
    ~MapContextBase() override;
    Storage clone() const override;
    std::size_t size() const override { return items.size(); }
    Context& operator[](const std::string& key) override { return items[key]; }
    const Context& operator[](const std::string& key) const override { return at(key); }
    Context& at(const std::string& key) override;
    const Context& at(const std::string& key) const override;
    using ContextBase::at;
    using ContextBase::operator[];
    bool compare(const Context& data) const override;
    bool contains(const std::string& key) const override { return items.count(key) != 0; }
    std::size_t count(const std::string& key) const override { return items.count(key); }
    ValueIter<false> begin() override;
    ValueIter<false> end() override;
    KeyValueIter<false> kvbegin() override;
    KeyValueIter<false> kvend() override;
    ValueIter<true> cbegin() const override;
    ValueIter<true> cend() const override;
    KeyValueIter<true> kvcbegin() const override;
    KeyValueIter<true> kvcend() const override;
    ValueIter<false> find(const std::string& key) override;
    ValueIter<true> cfind(const std::string& key) const override;
    KeyValueIter<false> kvfind(const std::string& key) override;
    KeyValueIter<true> kvcfind(const std::string& key) const override;
    ValueIter<false> erase(const ValueIter<false>& position) override;
    ValueIter<false> erase(const ValueIter<false>& first, const ValueIter<false>& last) override;
    KeyValueIter<false> erase(const KeyValueIter<false>& position) override;
    KeyValueIter<false> erase(const KeyValueIter<false>& first, const KeyValueIter<false>& last) override;
    std::size_t erase(const std::string& key) override { return items.erase(key); }
    Storage cloneLevel(detail::CopyList& later) const override;
    bool compareLevel(const Context& data, detail::CompareList& later) const override;

    ContextMap items;
};

class VectorContextBase final : public ContextBase {
public:
    ~VectorContextBase() override;
    Storage clone() const override;
    std::size_t size() const override { return items.size(); }
    Context& at(std::int64_t index) override;
    const Context& at(std::int64_t index) const override;
    using ContextBase::at;
    bool compare(const Context& data) const override;
    void push_back(const Context& item) override;
    void push_back(Context&& item) override;
    void reserve(std::size_t count) override;
    ValueIter<false> begin() override;
    ValueIter<false> end() override;
    ValueIter<true> cbegin() const override;
    ValueIter<true> cend() const override;
    ValueIter<false> find(const std::string& key) override;
    ValueIter<true> cfind(const std::string& key) const override;
    ValueIter<false> erase(const ValueIter<false>& position) override;
    ValueIter<false> erase(const ValueIter<false>& first, const ValueIter<false>& last) override;
    using ContextBase::erase;
    Storage cloneLevel(detail::CopyList& later) const override;
    bool compareLevel(const Context& data, detail::CompareList& later) const override;

    ContextVector items;
};

template <class Container, bool Const>
using PositionOf = std::conditional_t<Const, typename Container::const_iterator,
                                      typename Container::iterator>;

// Refuses a step or a read outside [begin, end) of the iterated container, or one from elsewhere.
[[noreturn]] void throwOutsideMap();
[[noreturn]] void throwOutsideArray();

// A value-iterator implementation over the map of a map node or the array of an array node.
// `owner` is the iterated container: positions outside it are refused instead of followed.
template <class Container, bool Const>
class ValueIterator final : public ValueIteratorBase<Const> {
    using Base = ValueIteratorBase<Const>;
    static constexpr bool kAssociative = std::is_same_v<Container, ContextMap>;

public:
    using Reference = typename Base::Reference;
    ValueIterator(const Container& iterated, PositionOf<Container, Const> at) : position(at), owner(&iterated) {}

    Base& operator++() override {
        if (position == owner->end()) outside();
        ++position;
        return *this;
    }
    Base& operator--() override {
        if (position == owner->begin()) outside();
        --position;
        return *this;
    }
    Reference operator*() const override { return value(); }
    Base* clone() const override { return new ValueIterator(*this); }
    bool operator==(const Base& other) const override { return position == same(other).position; }
    const std::string& key() const override;
    Reference value() const override {
        if (position == owner->end()) outside();
        if constexpr (kAssociative) return position->second;
        else return **position;
    }
    std::int64_t operator-(const Base& other) const override;
    bool operator<(const Base& other) const override;
    bool operator>(const Base& other) const override;
    Base& operator+=(std::int64_t count) override;

    // The other implementation, which must iterate the same kind of container.
    static const ValueIterator& same(const Base& other) {
        if (typeid(other) != typeid(ValueIterator)) throw std::bad_cast();
        return static_cast<const ValueIterator&>(other);
    }
    // Distance and order need positions in one container.
    void requireSameOwner(const ValueIterator& that) const {
        if (that.owner != owner) outside();
    }
    [[noreturn]] static void outside() {
        if constexpr (kAssociative) throwOutsideMap();
        else throwOutsideArray();
    }

    PositionOf<Container, Const> position;
    const Container* owner;
};

// A key-value iterator implementation over the map of a map node; `owner` as above.
template <bool Const>
class KeyValueIterator final : public IteratorBase {
public:
    using Reference = std::conditional_t<Const, const MapItem&, MapItem&>;
    KeyValueIterator(const ContextMap& iterated, PositionOf<ContextMap, Const> at)
        : position(at), owner(&iterated) {}

    virtual KeyValueIterator& operator++() {
        if (position == owner->end()) throwOutsideMap();
        ++position;
        return *this;
    }
    virtual KeyValueIterator& operator--() {
        if (position == owner->begin()) throwOutsideMap();
        --position;
        return *this;
    }
    virtual Reference operator*() const {
        if (position == owner->end()) throwOutsideMap();
        return *position;
    }

    PositionOf<ContextMap, Const> position;
    const ContextMap* owner;
};

}  // namespace qel::data::context::v2
