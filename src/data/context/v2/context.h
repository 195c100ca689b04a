#pragma once
// Context: a handle with value semantics to a tree of maps, arrays and typed leaves.
// A handle is None, holds an arithmetic or raw-pointer scalar inline, or owns exactly one node
// (map, array or leaf). Copies are deep (leaves copy their value with its own copy), moves
// exchange two words. Copying, comparing and freeing walk a tree with lists of their own, not the
// call stack, so that any depth is taken. Elements of an array stay where they are while the array
// grows. Misuse raises standard exceptions (std::runtime_error, std::out_of_range,
// std::length_error) with fixed texts.
//
// Thread-safety: none. A tree is used by one thread at a time, also for reading, since lookups
// by key may insert a None member. Different trees may be used on different threads.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace qel::data::context::v2 {

class Context;
class ContextBase;
class IteratorBase;
template <bool Const> class ValueIteratorBase;
template <bool Const> class KeyValueIterator;

using MapItem = std::pair<const std::string, Context>;

// Type identity: std::type_info::hash_code of the exact type, cached once per type.
constexpr std::uint64_t kNoType = ~std::uint64_t{0};

template <class T>
std::uint64_t typeHashOf() noexcept {
    static std::atomic<std::uint64_t> cached{kNoType};
    std::uint64_t hash = cached.load(std::memory_order_relaxed);
    if (hash == kNoType) {
        hash = typeid(T).hash_code();
        cached.store(hash, std::memory_order_relaxed);
    }
    return hash;
}

namespace detail {

struct StorageAccess;
// The lists of the tree walks: maps and arrays whose copying or comparing waits (context_nodes.h).
struct CopyList;
struct CompareList;

template <class T> struct IsInlineArithmetic : std::false_type {};
#define QEL_CONTEXT_INLINE(type) template <> struct IsInlineArithmetic<type> : std::true_type {};
QEL_CONTEXT_INLINE(bool) QEL_CONTEXT_INLINE(char) QEL_CONTEXT_INLINE(unsigned char)
QEL_CONTEXT_INLINE(short) QEL_CONTEXT_INLINE(unsigned short) QEL_CONTEXT_INLINE(int)
QEL_CONTEXT_INLINE(unsigned int) QEL_CONTEXT_INLINE(long) QEL_CONTEXT_INLINE(unsigned long)
QEL_CONTEXT_INLINE(long long) QEL_CONTEXT_INLINE(unsigned long long) QEL_CONTEXT_INLINE(float)
QEL_CONTEXT_INLINE(double)
#undef QEL_CONTEXT_INLINE

// A constant character string is text (a string leaf); every other raw pointer is a scalar.
template <class T>
constexpr bool isInlineScalar =
    IsInlineArithmetic<T>::value || (std::is_pointer_v<T> && !std::is_same_v<T, const char*>);

// Manager of an inline type: (null, null) reports the type hash; (source, null) does nothing;
// (source, destination, 0) copies; (source, destination, not 0) compares (1 when equal).
template <class T>
std::uint64_t scalarManager(const void* source, void* destination, std::int32_t flag) {
    if (source == nullptr) return typeHashOf<T>();
    if (destination == nullptr) return kNoType;
    if (flag == 0) {
        std::memcpy(destination, source, sizeof(T));
        return kNoType;
    }
    T a, b;
    std::memcpy(&a, source, sizeof(T));
    std::memcpy(&b, destination, sizeof(T));
    return a == b ? 1 : 0;
}

// Leaf equality: the type's own operator== when it yields a bool, else never equal.
template <class T, class = void> struct HasLeafEquality : std::false_type {};
template <class T>
struct HasLeafEquality<T, std::enable_if_t<std::is_same_v<
                              decltype(std::declval<const T&>() == std::declval<const T&>()), bool>>>
    : std::true_type {};

// Byte buffers (an image's "blob", a buffer the library handed out, ndarray.h) are equal when they
// are one, or when both hold as many bytes of a length the library knows and the bytes are alike.
bool sameBytes(const std::shared_ptr<unsigned char>& mine, const std::shared_ptr<unsigned char>& theirs);
// The same rule when either handle holds the address of a buffer the library handed out (the
// other may hold a blob); nothing when neither does.
std::optional<bool> compareBuffers(const Context& mine, const Context& theirs);

// Two leaf values of one type with that type's equality. A shared object is compared by its own
// type's equality when it has one (by the pointers otherwise: a shared object without one, such
// as a Context or a future, is state its holders share); blobs by their bytes.
template <class T>
bool leafEqual(const T& mine, const T& theirs) {
    return mine == theirs;
}
template <class T>
bool leafEqual(const std::shared_ptr<T>& mine, const std::shared_ptr<T>& theirs) {
    static_assert(sizeof(T) > 0, "a shared object is compared where its type is complete");
    if constexpr (HasLeafEquality<T>::value) return mine == theirs || (mine && theirs && *mine == *theirs);
    else return mine == theirs;
}
inline bool leafEqual(const std::shared_ptr<unsigned char>& mine, const std::shared_ptr<unsigned char>& theirs) {
    return sameBytes(mine, theirs);
}

// "Context type mismatch: <the type in words> was requested".
[[noreturn]] void throwTypeMismatch(const std::type_info& type);
[[noreturn]] void throwBadConversion();

}  // namespace detail

class Context {
public:
    // The value part: `word` is null, the owned node or the bits of an inline scalar;
    // `manager` is null or the manager of the inline scalar's type.
    struct Storage {
        using Manager = std::uint64_t (*)(const void* source, void* destination, std::int32_t flag);

        std::uint64_t word = 0;
        Manager manager = nullptr;

        void swap(Storage& other) noexcept {
            std::swap(word, other.word);
            std::swap(manager, other.manager);
        }
        void reset() noexcept;
        bool isEmpty() const noexcept { return word == 0 && manager == nullptr; }
        bool holdsNode() const noexcept { return manager == nullptr && word != 0; }
        ContextBase* node() const noexcept { return reinterpret_cast<ContextBase*>(word); }
        std::uint64_t typeHash() const { return manager(nullptr, nullptr, 0); }
    };

    // Iterator handles own an implementation object chosen by the node that made them; an
    // iterator without one is empty and stands for an empty walk.
    template <class Derived, class Impl, bool Const>
    class ContextIterator {
    public:
        ContextIterator() noexcept = default;
        explicit ContextIterator(Impl* implementation) noexcept : impl(implementation) {}
        ContextIterator(ContextIterator&& other) noexcept : impl(std::exchange(other.impl, nullptr)) {}
        ContextIterator& operator=(ContextIterator&& other) noexcept {
            std::swap(impl, other.impl);
            return *this;
        }
        virtual ~ContextIterator();
        virtual const std::string& key() const = 0;

        bool operator!=(const Derived& other) const {
            return !(static_cast<const Derived&>(*this) == other);
        }

        Impl* impl = nullptr;
    };

    template <bool Const>
    class ValueContextIterator
        : public ContextIterator<ValueContextIterator<Const>, ValueIteratorBase<Const>, Const> {
        using Base = ContextIterator<ValueContextIterator<Const>, ValueIteratorBase<Const>, Const>;

    public:
        using Reference = std::conditional_t<Const, const Context&, Context&>;
        using Base::Base;
        ValueContextIterator() noexcept = default;
        ValueContextIterator(ValueContextIterator&&) noexcept = default;
        ValueContextIterator& operator=(ValueContextIterator&&) noexcept = default;
        ValueContextIterator(const ValueContextIterator& other);
        ValueContextIterator& operator=(const ValueContextIterator& other);

        const std::string& key() const override;
        bool operator==(const ValueContextIterator& other) const;
        ValueContextIterator& operator++();
        ValueContextIterator& operator--();
        ValueContextIterator& operator+=(std::int64_t count);
        std::int64_t operator-(const ValueContextIterator& other) const;
        bool operator<(const ValueContextIterator& other) const;
        bool operator>(const ValueContextIterator& other) const;
        Reference operator*() const;
        std::remove_reference_t<Reference>* operator->() const { return &**this; }
    };

    template <bool Const>
    class KeyValueContextIterator
        : public ContextIterator<KeyValueContextIterator<Const>, KeyValueIterator<Const>, Const> {
        using Base = ContextIterator<KeyValueContextIterator<Const>, KeyValueIterator<Const>, Const>;

    public:
        using Reference = std::conditional_t<Const, const MapItem&, MapItem&>;
        using Base::Base;
        KeyValueContextIterator() noexcept = default;
        KeyValueContextIterator(KeyValueContextIterator&&) noexcept = default;
        KeyValueContextIterator& operator=(KeyValueContextIterator&&) noexcept = default;

        const std::string& key() const override;
        bool operator==(const KeyValueContextIterator& other) const;
        KeyValueContextIterator& operator++();
        Reference operator*() const;
        std::remove_reference_t<Reference>* operator->() const { return &**this; }
    };

    using iterator = ValueContextIterator<false>;
    using const_iterator = ValueContextIterator<true>;
    using kv_iterator = KeyValueContextIterator<false>;
    using kv_const_iterator = KeyValueContextIterator<true>;

    template <class T>
    using EnableIfValue = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Context> &&
                                           !std::is_same_v<std::decay_t<T>, std::nullptr_t>>;

    Context() noexcept = default;
    Context(std::nullptr_t) noexcept {}
    Context(const Context& other);
    Context(Context&& other) noexcept { storage_.swap(other.storage_); }
    template <class T, class = EnableIfValue<T>>
    Context(T&& value) : storage_(makeStorage(std::forward<T>(value))) {}
    virtual ~Context() {
        if (caller_handle_ != 0) withdrawCallerHandle();
        storage_.reset();
    }

    Context& operator=(const Context& other);
    Context& operator=(Context&& other) noexcept;
    Context& operator=(std::nullptr_t) noexcept;
    template <class T, class = EnableIfValue<T>>
    Context& operator=(T&& value) {
        replaceWith(makeStorage(std::forward<T>(value)));
        return *this;
    }

    static Context createObject();
    static Context createObject(std::initializer_list<std::pair<std::string, Context>> items);
    static Context createArray();
    static Context createArray(std::initializer_list<Context> items);

    // Lookups. A None handle becomes a map on a changeable lookup by key, and an array of one
    // None element on a changeable lookup of index 0. Negative indices count from the end.
    Context& operator[](const std::string& key);
    const Context& operator[](const std::string& key) const;  // still inserts a missing key into a map
    Context& operator[](std::int64_t index);
    const Context& operator[](std::int64_t index) const;
    Context& at(const std::string& key);
    const Context& at(const std::string& key) const;
    Context& at(std::int64_t index);
    const Context& at(std::int64_t index) const;

    // Typed access checks the exact type; get<T&>() and get<const T&>() reach a leaf's value.
    template <class T> T get();
    template <class T> T get() const;
    template <class T> bool is() const noexcept;
    template <class T> T retype_as() const;
    template <class T> T get(const std::string& key, const T& defaultValue) const;
    template <class T> T getRetypedOrDefault(const std::string& key, const T& defaultValue) const;

    void push_back(const Context& item);
    void push_back(Context&& item);
    template <class T, class = EnableIfValue<T>>
    void push_back(T&& value) { push_back(Context(std::forward<T>(value))); }
    void reserve(std::size_t count);
    std::size_t erase(const std::string& key);
    iterator erase(const iterator& position);
    iterator erase(const iterator& first, const iterator& last);
    kv_iterator erase(const kv_iterator& position);
    kv_iterator erase(const kv_iterator& first, const kv_iterator& last);
    void clear() noexcept { storage_.reset(); }

    bool contains(const std::string& key) const;
    std::size_t count(const std::string& key) const;
    std::size_t size() const;
    bool empty() const;
    bool isNone() const noexcept { return storage_.isEmpty(); }
    bool isObject() const noexcept;
    bool isArray() const noexcept;
    bool compare(const Context& data) const;

    iterator begin();
    iterator end();
    const_iterator begin() const { return cbegin(); }
    const_iterator end() const { return cend(); }
    const_iterator cbegin() const;
    const_iterator cend() const;
    iterator find(const std::string& key);
    const_iterator cfind(const std::string& key) const;
    kv_iterator kvbegin();
    kv_iterator kvend();
    kv_const_iterator kvcbegin() const;
    kv_const_iterator kvcend() const;
    kv_iterator kvfind(const std::string& key);
    kv_const_iterator kvcfind(const std::string& key) const;

    const Storage& storage() const noexcept { return storage_; }

    // The handle a caller of the C interface holds on this Context, 0 when none. It belongs to
    // the Context object, not to its value: copies and moves leave it where it is, and the end of
    // the object withdraws it through the function given to setHandleWithdrawal.
    std::uint64_t callerHandle() const noexcept { return caller_handle_; }
    void setCallerHandle(std::uint64_t handle) noexcept { caller_handle_ = handle; }
    // Set before the first caller handle is handed out.
    using HandleWithdrawal = void (*)(std::uint64_t handle) noexcept;
    static void setHandleWithdrawal(HandleWithdrawal withdraw) noexcept;

    // JSON text form: compact for a negative indent; None inside containers is written as {}.
    static std::string toJsonString(const Context& data, int indent = -1, char indentChar = ' ',
                                    bool ensureAscii = false);
    static Context fromJsonString(const std::string& text);
    static void toJson(const Context& data, nlohmann::json& target);
    static Context fromJson(const nlohmann::json& value);

private:
    template <class T> static Storage makeStorage(T&& value);
    template <class T, class Self> static T getFrom(Self& self);
    void replaceWith(Storage&& value) noexcept;
    // The node, or for None and scalars a node with only the refusing base operations.
    ContextBase& nodeOrRefusing() const noexcept;
    ContextBase& makeNode(bool array);

    // Writing steps; `depth` is the nesting level of the container being written.
    static void toJsonAt(const Context& data, nlohmann::json& target, int depth);
    static void leafToJsonMember(nlohmann::json& target, const std::string& key, const Context& item,
                                 int depth);
    static void leafToJsonElement(nlohmann::json& target, const Context& item, int depth);
    static bool leafToJson(const Context& item, nlohmann::json& out, int depth);
    void withdrawCallerHandle() noexcept;

    friend struct detail::StorageAccess;

    std::uint64_t caller_handle_ = 0;
    Storage storage_;
};

// The abstract node. Base operations refuse or give empty iterators; the map, array and leaf
// nodes override what applies to them.
class ContextBase {
public:
    using Storage = Context::Storage;
    template <bool C> using ValueIter = Context::ValueContextIterator<C>;
    template <bool C> using KeyValueIter = Context::KeyValueContextIterator<C>;

    // Nodes take their memory from the node pool (node_pool.h).
    static void* operator new(std::size_t bytes);
    static void operator delete(void* node, std::size_t bytes) noexcept;

    virtual ~ContextBase();
    virtual Storage clone() const = 0;
    virtual std::uint64_t typeHash() const { return kNoType; }
    virtual void* valuePtr() { return nullptr; }
    virtual std::size_t size() const = 0;
    virtual Context& operator[](const std::string& key);
    virtual Context& operator[](std::int64_t index);
    virtual const Context& operator[](const std::string& key) const;
    virtual const Context& operator[](std::int64_t index) const;
    virtual Context& at(const std::string& key);
    virtual Context& at(std::int64_t index);
    virtual const Context& at(const std::string& key) const;
    virtual const Context& at(std::int64_t index) const;
    virtual bool compare(const Context& data) const;
    virtual void push_back(const Context& item);
    virtual void push_back(Context&& item);
    virtual void reserve(std::size_t count);
    virtual bool contains(const std::string& key) const;
    virtual std::size_t count(const std::string& key) const;
    virtual ValueIter<false> begin();
    virtual ValueIter<false> end();
    virtual KeyValueIter<false> kvbegin();
    virtual KeyValueIter<false> kvend();
    virtual ValueIter<true> cbegin() const;
    virtual ValueIter<true> cend() const;
    virtual KeyValueIter<true> kvcbegin() const;
    virtual KeyValueIter<true> kvcend() const;
    virtual ValueIter<false> find(const std::string& key);
    virtual ValueIter<true> cfind(const std::string& key) const;
    virtual KeyValueIter<false> kvfind(const std::string& key);
    virtual KeyValueIter<true> kvcfind(const std::string& key) const;
    virtual ValueIter<false> erase(const ValueIter<false>& position);
    virtual ValueIter<false> erase(const ValueIter<false>& first, const ValueIter<false>& last);
    virtual KeyValueIter<false> erase(const KeyValueIter<false>& position);
    virtual KeyValueIter<false> erase(const KeyValueIter<false>& first,
                                      const KeyValueIter<false>& last);
    virtual std::size_t erase(const std::string& key);

    // One level of the walks over a tree: the node's own part, the maps and arrays among its
    // items left to the walk's list. Leaves have no items: they are copied and compared whole.
    virtual Storage cloneLevel(detail::CopyList& later) const;
    virtual bool compareLevel(const Context& data, detail::CompareList& later) const;
};

// A typed leaf holding one value of T.
template <class T>
class AnyContextBase final : public ContextBase {
public:
    template <class... Args>
    explicit AnyContextBase(Args&&... args) : value(std::forward<Args>(args)...), type_hash(typeHashOf<T>()) {}

    Storage clone() const override {
        Storage copy;
        copy.word = reinterpret_cast<std::uint64_t>(static_cast<ContextBase*>(new AnyContextBase(*this)));
        return copy;
    }
    std::uint64_t typeHash() const override { return type_hash; }
    void* valuePtr() override { return &value; }
    std::size_t size() const override;
    bool compare(const Context& data) const override {
        if constexpr (detail::HasLeafEquality<T>::value) {
            const auto& other = data.storage();
            if (!other.holdsNode() || other.node()->typeHash() != type_hash) return false;
            return detail::leafEqual(value, *static_cast<const T*>(other.node()->valuePtr()));
        } else {
            return false;
        }
    }

    T value;
    std::uint64_t type_hash;
};

namespace detail {
[[noreturn]] void throwLeafSize();
}  // namespace detail

template <class T>
std::size_t AnyContextBase<T>::size() const {
    detail::throwLeafSize();
}

class IteratorBase {
public:
    virtual ~IteratorBase() = default;
};

// The value-iterator implementation interface; random access applies to arrays only.
template <bool Const>
class ValueIteratorBase : public IteratorBase {
public:
    using Reference = std::conditional_t<Const, const Context&, Context&>;

    ~ValueIteratorBase() override = default;
    virtual ValueIteratorBase& operator++() = 0;
    virtual ValueIteratorBase& operator--() = 0;
    virtual Reference operator*() const = 0;
    virtual ValueIteratorBase* clone() const = 0;
    virtual bool operator==(const ValueIteratorBase& other) const = 0;
    virtual const std::string& key() const = 0;
    virtual Reference value() const = 0;
    virtual std::int64_t operator-(const ValueIteratorBase& other) const = 0;
    virtual bool operator<(const ValueIteratorBase& other) const = 0;
    virtual bool operator>(const ValueIteratorBase& other) const = 0;
    virtual ValueIteratorBase& operator+=(std::int64_t count) = 0;
};

// ---- templates of the handle ----

template <class T>
Context::Storage Context::makeStorage(T&& value) {
    using U = std::decay_t<T>;
    Storage storage;
    if constexpr (detail::isInlineScalar<U>) {
        const U scalar = value;
        std::memcpy(&storage.word, &scalar, sizeof(U));
        storage.manager = &detail::scalarManager<U>;
    } else {
        using Leaf = AnyContextBase<std::conditional_t<std::is_same_v<U, const char*>, std::string, U>>;
        storage.word = reinterpret_cast<std::uint64_t>(
            static_cast<ContextBase*>(new Leaf(std::forward<T>(value))));
    }
    return storage;
}

template <class T, class Self>
T Context::getFrom(Self& self) {
    using U = std::remove_cv_t<std::remove_reference_t<T>>;
    const Storage& storage = self.storage_;
    if constexpr (std::is_reference_v<T>) {
        static_assert(!detail::isInlineScalar<U>, "inline scalars are read by value");
        if (storage.holdsNode() && storage.node()->typeHash() == typeHashOf<U>())
            return *static_cast<U*>(storage.node()->valuePtr());
    } else if constexpr (detail::isInlineScalar<U>) {
        if (storage.manager != nullptr && storage.typeHash() == typeHashOf<U>()) {
            U scalar;
            std::memcpy(&scalar, &storage.word, sizeof(U));
            return scalar;
        }
    } else {
        if (storage.holdsNode() && storage.node()->typeHash() == typeHashOf<U>())
            return *static_cast<const U*>(storage.node()->valuePtr());
    }
    detail::throwTypeMismatch(typeid(U));
}

template <class T>
T Context::get() {
    return getFrom<T>(*this);
}

template <class T>
T Context::get() const {
    static_assert(!std::is_reference_v<T> || std::is_const_v<std::remove_reference_t<T>>,
                  "a read-only Context gives read-only references");
    return getFrom<T>(*this);
}

template <class T>
bool Context::is() const noexcept {
    if constexpr (detail::isInlineScalar<T>)
        return storage_.manager != nullptr && storage_.typeHash() == typeHashOf<T>();
    else
        return storage_.holdsNode() && storage_.node()->typeHash() == typeHashOf<T>();
}

namespace detail {

// Floating values outside an integer target's range saturate; NaN gives 0.
template <class To, class From>
To convertNumber(From value) {
    if constexpr (std::is_same_v<To, bool>) {
        return value != 0;
    } else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
        if (!(value == value)) return 0;
        constexpr long double low = static_cast<long double>(std::numeric_limits<To>::min());
        constexpr long double high = static_cast<long double>(std::numeric_limits<To>::max());
        const long double wide = value;
        if (wide <= low) return std::numeric_limits<To>::min();
        if (wide >= high) return std::numeric_limits<To>::max();
        return static_cast<To>(value);
    } else {
        return static_cast<To>(value);
    }
}

template <class To, class From, class... Rest>
bool tryConvert(std::uint64_t held, const std::uint64_t& word, To& out) {
    if (held == typeHashOf<From>()) {
        From value;
        std::memcpy(&value, &word, sizeof(From));
        out = convertNumber<To>(value);
        return true;
    }
    if constexpr (sizeof...(Rest) > 0) return tryConvert<To, Rest...>(held, word, out);
    return false;
}

}  // namespace detail

template <class T>
T Context::retype_as() const {
    static_assert(std::is_arithmetic_v<T>, "retype_as converts to arithmetic types");
    if (storage_.manager == nullptr) detail::throwBadConversion();
    const std::uint64_t held = storage_.typeHash();
    T out{};
    if constexpr (std::is_same_v<T, bool>) {
        if (held == typeHashOf<bool>()) {
            std::memcpy(&out, &storage_.word, sizeof(bool));
            return out;
        }
    }
    if (detail::tryConvert<T, char, unsigned char, short, unsigned short, int, unsigned int, long,
                           unsigned long, long long, unsigned long long, float, double>(
            held, storage_.word, out))
        return out;
    detail::throwBadConversion();
}

template <class T>
T Context::get(const std::string& key, const T& defaultValue) const {
    if (!isObject()) return defaultValue;
    const auto found = cfind(key);
    if (found == cend()) return defaultValue;
    return found->template get<T>();
}

template <class T>
T Context::getRetypedOrDefault(const std::string& key, const T& defaultValue) const {
    if (!isObject()) return defaultValue;
    const auto found = cfind(key);
    if (found == cend()) return defaultValue;
    return found->template retype_as<T>();
}

extern template class Context::ContextIterator<Context::ValueContextIterator<false>,
                                               ValueIteratorBase<false>, false>;
extern template class Context::ContextIterator<Context::ValueContextIterator<true>,
                                               ValueIteratorBase<true>, true>;
extern template class Context::ContextIterator<Context::KeyValueContextIterator<false>,
                                               KeyValueIterator<false>, false>;
extern template class Context::ContextIterator<Context::KeyValueContextIterator<true>,
                                               KeyValueIterator<true>, true>;
extern template class Context::ValueContextIterator<false>;
extern template class Context::ValueContextIterator<true>;
extern template class Context::KeyValueContextIterator<false>;
extern template class Context::KeyValueContextIterator<true>;

}  // namespace qel::data::context::v2
