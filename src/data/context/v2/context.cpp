#include "data/context/v2/context.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "data/context/v2/context_errors.h"
#include "data/context/v2/context_input.h"
#include "data/context/v2/context_nodes.h"
#include "utils/never_destroyed.h"

namespace qel::data::context::v2 {

namespace detail {

namespace {

// The leaf types a Context holds by name. Integers of the C interface are 64-bit (long long).
struct TypeWords {
    const std::type_info* type;
    const char* words;
};
// long and long long are distinct types even where both have 64 bits, so each needs its own row; a
// lookup finds the exact type only.
const TypeWords kTypeWords[] = {
    {&typeid(bool), "a boolean"},
    {&typeid(int), "a 32-bit integer"},
    {&typeid(unsigned), "an unsigned 32-bit integer"},
    {&typeid(long), "a 64-bit integer (long)"},
    {&typeid(long long), "a 64-bit integer"},
    {&typeid(unsigned long), "an unsigned 64-bit integer (unsigned long)"},
    {&typeid(unsigned long long), "an unsigned 64-bit integer"},
    {&typeid(float), "a 32-bit real"},
    {&typeid(double), "a 64-bit real"},
    {&typeid(std::string), "a text"},
    {&typeid(char*), "a pointer to characters"},
    {&typeid(unsigned char*), "a data address"},
    {&typeid(std::shared_ptr<unsigned char>), "a shared byte buffer"},
    {&typeid(std::vector<int>), "a list of 32-bit integers"},
    {&typeid(std::vector<float>), "a list of 32-bit reals"},
    {&typeid(std::vector<double>), "a list of 64-bit reals"},
};

// Compares hashes because a Storage can report only a hash, not a type_info. Null means the type
// has no row, and each caller then supplies its own fallback words.
const char* typeInWords(std::uint64_t typeHash) {
    for (const TypeWords& known : kTypeWords)
        if (known.type->hash_code() == typeHash) return known.words;
    return nullptr;
}

}  // namespace

// A type the Context does not name is "another kind of value", never its C++ name.
void throwTypeMismatch(const std::type_info& type) {
    const char* words = typeInWords(type.hash_code());
    throw std::runtime_error("Context type mismatch: " + std::string(words ? words : "another kind of value") +
                             " was requested");
}

void throwBadConversion() { throw std::runtime_error("(retype_as): Bad conversion error!"); }

void throwLeafSize() { throw std::runtime_error("size() is not applicable for the scalar Context"); }

}  // namespace detail

std::string heldInWords(const Context& value) {
    if (value.isNone()) return "nothing";
    if (value.isObject()) return "an object";
    if (value.isArray()) return "an array";
    const Context::Storage& storage = value.storage();
    // Storage::typeHash() calls through the manager, which is null for a node, so a leaf has to be
    // asked through its node instead.
    const std::uint64_t hash = storage.holdsNode() ? storage.node()->typeHash() : storage.typeHash();
    if (const char* words = detail::typeInWords(hash)) return words;
    // Besides the named arithmetic types, only raw addresses are held inline.
    return storage.holdsNode() ? "an object of the library" : "an address";
}

namespace {

// Stands for None and scalars: every operation is the refusing base one.
class RefusingNode final : public ContextBase {
public:
    Storage clone() const override { return {}; }
    std::size_t size() const override { detail::throwLeafSize(); }
};

// One node serves all handles on all threads; it holds no value of its own, so sharing it needs no
// lock.
RefusingNode& refusingNode() {
    static const qel::utils::NeverDestroyed<RefusingNode> node;
    return *node;
}

std::atomic<Context::HandleWithdrawal> handleWithdrawal{nullptr};

// Returns a ContextBase*, the type to which Storage::node() casts the word back. Storing the bits
// of a derived pointer instead would rely on both addresses being equal.
ContextBase* newNode(bool array) {
    if (array) return new VectorContextBase;
    return new MapContextBase;
}

}  // namespace

void Context::Storage::reset() noexcept {
    // Inline scalars are trivially destructible: only a node is freed.
    const Storage old = *this;
    // Emptied before the node is freed, so this storage does not show a dying node while the tree
    // is released.
    word = 0;
    manager = nullptr;
    if (old.holdsNode()) releaseTree(old.node());
}

void Context::setHandleWithdrawal(HandleWithdrawal withdraw) noexcept {
    handleWithdrawal.store(withdraw, std::memory_order_release);
}

void Context::withdrawCallerHandle() noexcept {
    // Called without a null test: the destructor comes here only for a nonzero handle, and the
    // function must be set before any handle is given out. The acquire pairs with the release in
    // setHandleWithdrawal.
    handleWithdrawal.load(std::memory_order_acquire)(caller_handle_);
    caller_handle_ = 0;
}

Context::Context(const Context& other) {
    if (other.storage_.holdsNode()) {
        storage_ = other.storage_.node()->clone();
    } else if (other.storage_.manager != nullptr) {
        // Flag 0 copies just the bytes of the scalar's type; the rest of the word keeps the zero
        // it was initialised with.
        other.storage_.manager(&other.storage_.word, &storage_.word, 0);
        storage_.manager = other.storage_.manager;
    }
}

Context& Context::operator=(const Context& other) {
    if (this != &other) {
        // The copy is complete before the old tree goes, so a = a["child"] works although the
        // source lives inside the tree being replaced.
        Context copy(other);
        storage_.swap(copy.storage_);
    }
    return *this;
}

Context& Context::operator=(Context&& other) noexcept {
    if (this != &other) {
        // Emptying the source first means it ends up as None instead of receiving this handle's
        // old value. It also lets a = std::move(a["child"]) detach the child before its former
        // parent is freed.
        Context taken(std::move(other));
        storage_.swap(taken.storage_);
    }
    return *this;
}

Context& Context::operator=(std::nullptr_t) noexcept {
    storage_.reset();
    return *this;
}

// Storage has no destructor, so ownership is passed by hand: value is cleared once old holds its
// words, leaving one owner. After the swap old frees the previous value, when the new one is
// already in place.
void Context::replaceWith(Storage&& value) noexcept {
    Context old;
    old.storage_ = value;
    value = {};
    storage_.swap(old.storage_);
}

Context Context::createObject() {
    Context object;
    object.storage_.word = reinterpret_cast<std::uint64_t>(newNode(false));
    return object;
}

Context Context::createObject(std::initializer_list<std::pair<std::string, Context>> items) {
    Context object = createObject();
    // Items of an initializer_list are const, so each value is copied deeply. A repeated key is
    // assigned again: {"a", 1}, {"a", 2} leaves 2.
    for (const auto& item : items) object[item.first] = item.second;
    return object;
}

Context Context::createArray() {
    Context array;
    array.storage_.word = reinterpret_cast<std::uint64_t>(newNode(true));
    return array;
}

Context Context::createArray(std::initializer_list<Context> items) {
    Context array = createArray();
    array.reserve(items.size());
    for (const auto& item : items) array.push_back(item);
    return array;
}

// Const covers only the handle's two words: the node returned can be changed even through a const
// handle.
ContextBase& Context::nodeOrRefusing() const noexcept {
    if (storage_.holdsNode()) return *storage_.node();
    return refusingNode();
}

// Overwrites the word without freeing anything, so it may be called only on an empty storage; a
// non-null manager would also make the new word read as a scalar.
ContextBase& Context::makeNode(bool array) {
    storage_.word = reinterpret_cast<std::uint64_t>(newNode(array));
    return *storage_.node();
}

Context& Context::operator[](const std::string& key) {
    // Makes nested writes work from nothing: on a None c, c["a"]["b"] = 1 turns c into a map,
    // inserts "a" as None, then turns that member into a map too.
    if (storage_.isEmpty()) return makeNode(false)[key];
    if (storage_.manager != nullptr) throw std::runtime_error(errors::contextNoItem(key));
    return (*storage_.node())[key];
}

const Context& Context::operator[](const std::string& key) const {
    if (!storage_.holdsNode()) throw std::runtime_error(errors::contextNoItem(key));
    return (*storage_.node())[key];
}

Context& Context::operator[](std::int64_t index) {
    // Only index 0 can create. On None, 1 and -1 fall through to the exception, since there is no
    // element to count from.
    if (storage_.isEmpty() && index == 0) {
        ContextBase& array = makeNode(true);
        array.push_back(Context());
        return array[index];
    }
    if (!storage_.holdsNode()) throw std::runtime_error(errors::contextNoIndex(index));
    return (*storage_.node())[index];
}

const Context& Context::operator[](std::int64_t index) const {
    if (!storage_.holdsNode()) throw std::runtime_error(errors::contextNoIndex(index));
    return (*storage_.node())[index];
}

// Unlike operator[], at never turns a None handle into a container; it throws and leaves the
// handle as it was.
Context& Context::at(const std::string& key) {
    if (!storage_.holdsNode()) throw std::runtime_error(errors::contextNoItem(key));
    return storage_.node()->at(key);
}

const Context& Context::at(const std::string& key) const {
    if (!storage_.holdsNode()) throw std::runtime_error(errors::contextNoItem(key));
    return storage_.node()->at(key);
}

Context& Context::at(std::int64_t index) {
    if (!storage_.holdsNode()) throw std::runtime_error(errors::contextNoIndex(index));
    return storage_.node()->at(index);
}

const Context& Context::at(std::int64_t index) const {
    if (!storage_.holdsNode()) throw std::runtime_error(errors::contextNoIndex(index));
    return storage_.node()->at(index);
}

void Context::push_back(const Context& item) {
    if (storage_.isEmpty()) {
        // The array is filled before it is swapped in. If copying the item throws, this handle is
        // still None; and for c.push_back(c) on a None c the item is copied while it is None,
        // giving an array of one None instead of an array put into itself.
        Context array = createArray();
        array.storage_.node()->push_back(item);
        storage_.swap(array.storage_);
        return;
    }
    nodeOrRefusing().push_back(item);
}

void Context::push_back(Context&& item) {
    if (storage_.isEmpty()) {
        Context array = createArray();
        array.storage_.node()->push_back(std::move(item));
        storage_.swap(array.storage_);
        return;
    }
    nodeOrRefusing().push_back(std::move(item));
}

void Context::reserve(std::size_t count) {
    // Even a count of 0 turns None into an empty array, after which a lookup by key no longer
    // makes it a map.
    if (storage_.isEmpty()) makeNode(true);
    nodeOrRefusing().reserve(count);
}

std::size_t Context::erase(const std::string& key) {
    // None is refused here like a scalar, although contains and count answer for it as for an
    // empty container.
    if (!storage_.holdsNode()) throw std::runtime_error(errors::kEraseRange);
    return storage_.node()->erase(key);
}

Context::iterator Context::erase(const iterator& position) { return nodeOrRefusing().erase(position); }

Context::iterator Context::erase(const iterator& first, const iterator& last) {
    return nodeOrRefusing().erase(first, last);
}

Context::kv_iterator Context::erase(const kv_iterator& position) { return nodeOrRefusing().erase(position); }

Context::kv_iterator Context::erase(const kv_iterator& first, const kv_iterator& last) {
    return nodeOrRefusing().erase(first, last);
}

bool Context::contains(const std::string& key) const {
    if (storage_.isEmpty()) return false;
    return nodeOrRefusing().contains(key);
}

std::size_t Context::count(const std::string& key) const {
    if (storage_.isEmpty()) return 0;
    return nodeOrRefusing().count(key);
}

// None counts as 0, but a scalar throws whether it is held inline or in a leaf node.
std::size_t Context::size() const {
    if (storage_.isEmpty()) return 0;
    return nodeOrRefusing().size();
}

bool Context::empty() const {
    if (storage_.isEmpty()) return true;
    // A type hash other than kNoType marks a leaf, whose size() would throw. Scalars and leaves
    // are thus never empty, not even a leaf holding an empty text.
    if (!storage_.holdsNode() || storage_.node()->typeHash() != kNoType) return false;
    return storage_.node()->size() == 0;
}

// Compares the exact dynamic type, so a class derived from the map node would not count as an
// object.
bool Context::isObject() const noexcept {
    if (!storage_.holdsNode()) return false;
    const auto* node = storage_.node();
    return typeid(*node) == typeid(MapContextBase);
}

bool Context::isArray() const noexcept {
    if (!storage_.holdsNode()) return false;
    const auto* node = storage_.node();
    return typeid(*node) == typeid(VectorContextBase);
}

bool Context::compare(const Context& data) const {
    // Has to come first: a buffer's address is an inline scalar while a blob is a leaf node, and
    // the type checks below would call such a pair different before looking at the bytes.
    if (const std::optional<bool> same = detail::compareBuffers(*this, data)) return *same;
    if (storage_.holdsNode()) return storage_.node()->compare(data);
    if (storage_.manager != nullptr) {
        const Storage& other = data.storage_;
        // Types must match exactly, so int 1 and long long 1 differ; the manager would otherwise
        // read the other word as its own type. Testing other.manager first matters because
        // typeHash() calls through it. The const_cast is needed only for the signature: a nonzero
        // flag reads both sides.
        return other.manager != nullptr && other.typeHash() == storage_.typeHash() &&
               storage_.manager(&storage_.word, const_cast<std::uint64_t*>(&other.word), 1) == 1;
    }
    // Reached only when this handle is None, which equals nothing but another None.
    return data.storage_.isEmpty();
}

Context::iterator Context::begin() { return nodeOrRefusing().begin(); }
Context::iterator Context::end() { return nodeOrRefusing().end(); }
// Since nodeOrRefusing returns a changeable node, the const methods keep the tree read-only by
// calling the node's c-variants.
Context::const_iterator Context::cbegin() const { return nodeOrRefusing().cbegin(); }
Context::const_iterator Context::cend() const { return nodeOrRefusing().cend(); }
Context::iterator Context::find(const std::string& key) { return nodeOrRefusing().find(key); }
Context::const_iterator Context::cfind(const std::string& key) const { return nodeOrRefusing().cfind(key); }
Context::kv_iterator Context::kvbegin() { return nodeOrRefusing().kvbegin(); }
Context::kv_iterator Context::kvend() { return nodeOrRefusing().kvend(); }
Context::kv_const_iterator Context::kvcbegin() const { return nodeOrRefusing().kvcbegin(); }
Context::kv_const_iterator Context::kvcend() const { return nodeOrRefusing().kvcend(); }
Context::kv_iterator Context::kvfind(const std::string& key) { return nodeOrRefusing().kvfind(key); }
Context::kv_const_iterator Context::kvcfind(const std::string& key) const {
    return nodeOrRefusing().kvcfind(key);
}

}  // namespace qel::data::context::v2
