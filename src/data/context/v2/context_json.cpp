// JSON text form of a Context. Reading goes straight from the parser's events into the tree;
// both directions refuse nesting deeper than kMaxJsonDepth so that hostile text cannot exhaust
// the stack. A member with the empty key is an ordinary member in both directions.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/context/v2/context.h"
#include "data/context/v2/context_nodes.h"
#include "data/context/v2/json_form_loss.h"
#include "utils/rassert/error.h"

namespace qel::data::context::v2 {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxJsonDepth = 256;

MapContextBase& mapOf(const Context& object) { return *static_cast<MapContextBase*>(object.storage().node()); }
VectorContextBase& arrayOf(const Context& array) { return *static_cast<VectorContextBase*>(array.storage().node()); }

// Builds a Context from parser events (nlohmann's SAX interface): containers are opened on the
// stack of the ones being filled; every value lands in the innermost one, or at the root.
class ContextBuilder {
public:
    Context take() { return std::move(root_); }

    bool null() { return place(Context()); }
    bool boolean(bool value) { return place(Context(value)); }
    bool number_integer(json::number_integer_t value) { return place(Context(static_cast<long long>(value))); }
    // The parser gives every integer without a sign as unsigned; one above the largest long long
    // would change its value, and is refused.
    bool number_unsigned(json::number_unsigned_t value) {
        QEL_ASSERT_EXPLAINED_NOEXPR(value <= json::number_unsigned_t(std::numeric_limits<long long>::max()),
                                    0x6a3f0c52, "Context::fromJsonString: the integer " + std::to_string(value) +
                                                    " at " + where() + " is larger than 9223372036854775807",
                                    "");
        return place(Context(static_cast<long long>(value)));
    }
    bool number_float(json::number_float_t value, const json::string_t&) { return place(Context(value)); }
    bool string(json::string_t& value) { return place(Context(std::move(value))); }
    bool binary(json::binary_t&) { return false; }
    bool key(json::string_t& key) {
        key_ = std::move(key);
        return true;
    }
    bool start_object(std::size_t = 0) { return open(Context::createObject(), false); }
    bool start_array(std::size_t = 0) { return open(Context::createArray(), true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        throw std::runtime_error(error.what());
    }

private:
    struct Open {
        Context* container;
        bool array;
        std::string name;  // its key or index in the container above, for messages
    };

    // The place of the value being read: its keys and indexes from the root ("a/0/b"), or "the top".
    std::string where() const {
        std::string path;
        for (std::size_t level = 1; level <= stack_.size(); ++level) {
            const std::string& name = level < stack_.size() ? stack_[level].name : nameInTop();
            path += (level > 1 ? "/" : "") + name;
        }
        return stack_.empty() ? "the top" : "\"" + path + "\"";
    }
    // The key or index under which the next value lands in the innermost open container.
    std::string nameInTop() const {
        const Open& top = stack_.back();
        return top.array ? std::to_string(arrayOf(*top.container).items.size()) : key_;
    }

    Context& insert(Context&& value) {
        if (stack_.empty()) return root_ = std::move(value);
        const Open& top = stack_.back();
        if (top.array) {
            return *arrayOf(*top.container).items.emplace_back(makeElement(std::move(value)));
        }
        return mapOf(*top.container).items.insert_or_assign(std::move(key_), std::move(value)).first->second;
    }
    bool place(Context&& value) {
        insert(std::move(value));
        return true;
    }
    bool open(Context&& container, bool array) {
        QEL_ASSERT_EXPLAINED(stack_.size() < kMaxJsonDepth, 0x6a3f0c51, "Context::fromJsonString:",
                             "JSON text nests deeper than 256 levels");
        std::string name = stack_.empty() ? std::string() : nameInTop();
        stack_.push_back({&insert(std::move(container)), array, std::move(name)});
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Context root_;
    std::string key_;
    std::vector<Open> stack_;
};

// Feeds a JSON value to the builder as the parser would.
void replay(const json& value, ContextBuilder& builder) {
    switch (value.type()) {
        case json::value_t::object:
            builder.start_object();
            for (const auto& [key, item] : value.get_ref<const json::object_t&>()) {
                std::string name = key;
                builder.key(name);
                replay(item, builder);
            }
            builder.end_object();
            break;
        case json::value_t::array:
            builder.start_array();
            for (const json& item : value.get_ref<const json::array_t&>()) replay(item, builder);
            builder.end_array();
            break;
        case json::value_t::boolean: builder.boolean(value.get<bool>()); break;
        case json::value_t::number_integer: builder.number_integer(value.get<json::number_integer_t>()); break;
        case json::value_t::number_unsigned: builder.number_unsigned(value.get<json::number_unsigned_t>()); break;
        case json::value_t::number_float: builder.number_float(value.get<double>(), {}); break;
        case json::value_t::string: {
            std::string text = value.get_ref<const json::string_t&>();
            builder.string(text);
            break;
        }
        default: builder.null(); break;
    }
}

// Calls `use` with the value of an inline scalar of a kind that has a JSON form, widened as a JSON
// value holds it (float to double, integers to 64 bits); false for every other kind.
template <class T, class... Rest, class Use>
bool useScalarAs(std::uint64_t held, std::uint64_t word, Use& use) {
    if (held != typeHashOf<T>()) {
        if constexpr (sizeof...(Rest) > 0) return useScalarAs<Rest...>(held, word, use);
        else return false;
    }
    T value;
    std::memcpy(&value, &word, sizeof(T));
    if constexpr (std::is_same_v<T, bool>) use(value);
    else if constexpr (std::is_floating_point_v<T>) use(static_cast<double>(value));
    else if constexpr (std::is_signed_v<T>) use(static_cast<json::number_integer_t>(value));
    else use(static_cast<json::number_unsigned_t>(value));
    return true;
}

template <class Use>
bool useJsonScalar(const Context::Storage& storage, Use&& use) {
    if (storage.manager == nullptr) return false;
    return useScalarAs<double, float, long long, long, int, short, char, unsigned long long, unsigned long,
                       unsigned int, unsigned short, unsigned char, bool>(storage.typeHash(), storage.word, use);
}

// The JSON value of an inline scalar or a string leaf; false for kinds without a JSON form.
bool primitiveToJson(const Context& item, json& out) {
    const Context::Storage& storage = item.storage();
    if (storage.holdsNode()) {
        if (!item.is<std::string>()) return false;
        out = item.get<const std::string&>();
        return true;
    }
    return useJsonScalar(storage, [&out](auto value) { out = value; });
}

// Whether the serializer writes `text`: ASCII always, anything else when it is valid UTF-8.
bool writableText(const std::string& text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return true;
    try {
        json(text).dump(-1, ' ', false, json::error_handler_t::strict);
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

// What the text form loses of `item` at `path` (see jsonFormLoss). Levels below the
// deepest the writer takes are not visited: writing such a tree fails anyway.
std::optional<std::string> lossAt(const Context& item, const std::string& path, std::size_t depth) {
    const Context::Storage& storage = item.storage();
    const auto named = [&path](const char* what) {
        return (path.empty() ? std::string("the Context") : "\"" + path + "\"") + " " + what;
    };
    // None is written as null at the top, which reads back as None, but as {} inside.
    if (storage.isEmpty()) return depth == 0 ? std::nullopt : std::optional(named("is empty, and would read back as {}"));
    if (storage.manager != nullptr) {
        bool finite = true;
        const bool has_form = useJsonScalar(storage, [&finite](auto value) {
            if constexpr (std::is_floating_point_v<decltype(value)>) finite = std::isfinite(value);
        });
        if (!has_form) return named("has no JSON form");
        if (!finite) return named("is not a finite number");
        return std::nullopt;
    }
    const std::uint64_t held = storage.node()->typeHash();
    if (held == typeHashOf<std::string>())
        return writableText(item.get<const std::string&>()) ? std::nullopt
                                                             : std::optional(named("holds text that is not valid UTF-8"));
    if (held != kNoType) return named("has no JSON form");
    if (depth >= kMaxJsonDepth) return std::nullopt;
    const std::string prefix = path.empty() ? path : path + "/";
    if (item.isObject()) {
        for (const auto& [key, value] : mapOf(item).items) {
            if (!writableText(key)) return named("holds a key that is not valid UTF-8");
            if (auto loss = lossAt(value, prefix + key, depth + 1)) return loss;
        }
    } else if (item.isArray()) {
        const ContextVector& values = arrayOf(item).items;
        for (std::size_t i = 0; i < values.size(); ++i)
            if (auto loss = lossAt(*values[i], prefix + std::to_string(i), depth + 1)) return loss;
    }
    return std::nullopt;
}

void checkWriteDepth(int depth) {
    QEL_ASSERT_EXPLAINED(depth < static_cast<int>(kMaxJsonDepth), 0x1d94b7e2, "Context::toJsonString:",
                         "the Context nests deeper than 256 levels");
}

// The compact text written straight from the tree, without an intermediate JSON value. Numbers
// are formatted by the library's own routines, and strings that need escaping or a UTF-8 check go
// through its serializer, so the text is the library's own.
class CompactWriter {
public:
    CompactWriter(std::string& out, bool ensureAscii) : out_(out), ensureAscii_(ensureAscii) {}

    void write(const Context& data, int depth) {
        Item item;
        classify(data, item);
        if (item.kind == Item::kNone || item.kind == Item::kNoForm) out_.append("null", 4);
        else writeValue(item, depth);
    }

private:
    // What a handle is written as; scalars are formatted while classifying.
    struct Item {
        enum Kind { kNoForm, kNone, kObject, kArray, kString, kScalar } kind = kNoForm;
        ContextBase* node = nullptr;
        std::size_t size = 0;
        char text[64];  // a scalar's text: at most a sign, 17 digits and an exponent
    };

    static void classify(const Context& data, Item& item) {
        const Context::Storage& storage = data.storage();
        if (storage.isEmpty()) {
            item.kind = Item::kNone;
        } else if (storage.manager != nullptr) {
            if (useJsonScalar(storage, [&item](auto value) { formatScalar(value, item); })) item.kind = Item::kScalar;
        } else {
            // Maps and arrays have no type hash of their own.
            item.node = storage.node();
            const std::uint64_t held = item.node->typeHash();
            if (held == typeHashOf<std::string>()) item.kind = Item::kString;
            else if (held != kNoType) item.kind = Item::kNoForm;
            else if (typeid(*item.node) == typeid(MapContextBase)) item.kind = Item::kObject;
            else if (typeid(*item.node) == typeid(VectorContextBase)) item.kind = Item::kArray;
        }
    }

    // The library's text of a widened scalar: its integers, its shortest round-trip doubles, null
    // for NaN and infinities.
    template <class T>
    static void formatScalar(T value, Item& item) {
        char* end = item.text;
        if constexpr (std::is_same_v<T, bool>) {
            end = value ? std::copy_n("true", 4, end) : std::copy_n("false", 5, end);
        } else if constexpr (std::is_same_v<T, double>) {
            if (std::isfinite(value)) end = nlohmann::detail::to_chars(end, std::end(item.text), value);
            else end = std::copy_n("null", 4, end);
        } else {
            end = std::to_chars(end, std::end(item.text), value).ptr;
        }
        item.size = static_cast<std::size_t>(end - item.text);
    }

    void writeValue(const Item& item, int depth) {
        switch (item.kind) {
            case Item::kObject:
                out_ += '{';
                writeMembers(static_cast<const MapContextBase*>(item.node)->items, depth);
                out_ += '}';
                break;
            case Item::kArray:
                out_ += '[';
                writeElements(static_cast<const VectorContextBase*>(item.node)->items, depth);
                out_ += ']';
                break;
            case Item::kString:
                writeString(*static_cast<const std::string*>(item.node->valuePtr()));
                break;
            case Item::kScalar: out_.append(item.text, item.size); break;
            default: out_.append("{}", 2); break;
        }
    }

    void writeMembers(const ContextMap& members, int depth) {
        bool first = true;
        for (const auto& [key, value] : members) {
            Item item;
            classify(value, item);
            if (item.kind == Item::kNoForm) continue;
            if (!first) out_ += ',';
            first = false;
            writeString(key);
            out_ += ':';
            writeNested(item, depth);
        }
    }

    void writeElements(const ContextVector& elements, int depth) {
        bool first = true;
        for (const Element& element : elements) {
            Item item;
            classify(*element, item);
            if (item.kind == Item::kNoForm) continue;
            if (!first) out_ += ',';
            first = false;
            writeNested(item, depth);
        }
    }

    // An item inside the container at `depth`; None is written as an empty object, a level deeper.
    void writeNested(const Item& item, int depth) {
        if (item.kind == Item::kObject || item.kind == Item::kArray || item.kind == Item::kNone)
            checkWriteDepth(depth);
        writeValue(item, depth + 1);
    }

    // Printable ASCII other than the quote and the backslash is written as it stands; any other
    // text is left to the serializer, which escapes it and refuses invalid UTF-8.
    void writeString(const std::string& text) {
        const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
            return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
        });
        if (!plain) {
            serializer().dump(json(text), false, ensureAscii_, 0);
            return;
        }
        out_ += '"';
        out_.append(text);
        out_ += '"';
    }

    nlohmann::detail::serializer<json>& serializer() {
        if (!serializer_)
            serializer_.emplace(nlohmann::detail::output_adapter<char, std::string>(out_), ' ',
                                json::error_handler_t::strict);
        return *serializer_;
    }

    std::string& out_;
    bool ensureAscii_;
    std::optional<nlohmann::detail::serializer<json>> serializer_;
};

}  // namespace

bool Context::leafToJson(const Context& item, json& out, int depth) {
    if (item.isNone()) {
        checkWriteDepth(depth);  // written as {}, a level deeper
        out = json::object();
        return true;
    }
    if (item.isObject() || item.isArray()) {
        checkWriteDepth(depth);
        toJsonAt(item, out, depth + 1);
        return true;
    }
    return primitiveToJson(item, out);
}

void Context::leafToJsonMember(json& target, const std::string& key, const Context& item, int depth) {
    json value;
    if (!leafToJson(item, value, depth)) return;
    // Members arrive in ascending key order, so each one goes at the end.
    auto& members = target.get_ref<json::object_t&>();
    members.emplace_hint(members.end(), key, std::move(value));
}

void Context::leafToJsonElement(json& target, const Context& item, int depth) {
    json value;
    if (leafToJson(item, value, depth)) target.get_ref<json::array_t&>().push_back(std::move(value));
}

void Context::toJsonAt(const Context& data, json& target, int depth) {
    if (data.isObject()) {
        target = json::object();
        for (const auto& [key, item] : mapOf(data).items)
            leafToJsonMember(target, key, item, depth);
    } else if (data.isArray()) {
        target = json::array();
        const ContextVector& items = arrayOf(data).items;
        target.get_ref<json::array_t&>().reserve(items.size());
        for (const Element& item : items) leafToJsonElement(target, *item, depth);
    } else if (!data.isNone()) {
        json value;
        if (leafToJson(data, value, depth)) target = std::move(value);
    }
}

void Context::toJson(const Context& data, json& target) { toJsonAt(data, target, 1); }

std::string Context::toJsonString(const Context& data, int indent, char indentChar, bool ensureAscii) {
    if (indent < 0) {
        std::string text;
        CompactWriter(text, ensureAscii).write(data, 1);
        return text;
    }
    json value;
    toJson(data, value);
    return value.dump(indent, indentChar, ensureAscii, json::error_handler_t::strict);
}

std::optional<std::string> jsonFormLoss(const Context& data) { return lossAt(data, "", 0); }

Context Context::fromJsonString(const std::string& text) {
    if (text.empty()) return Context();
    ContextBuilder builder;
    json::sax_parse(text, &builder, json::input_format_t::json, true, false);
    return builder.take();
}

Context Context::fromJson(const json& value) {
    ContextBuilder builder;
    replay(value, builder);
    return builder.take();
}

}  // namespace qel::data::context::v2
