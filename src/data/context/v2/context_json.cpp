// JSON text form of a Context. Reading goes straight from the parser's events into the tree;
// both directions refuse nesting deeper than kMaxJsonDepth so that hostile text cannot exhaust
// the stack. A member with the empty key is an ordinary member in both directions.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/context/v2/context.h"
#include "data/context/v2/context_nodes.h"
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
    // Unsigned integers keep their 64 bits as a long long.
    bool number_unsigned(json::number_unsigned_t value) { return place(Context(static_cast<long long>(value))); }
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
    };

    Context& insert(Context&& value) {
        if (stack_.empty()) return root_ = std::move(value);
        const Open& top = stack_.back();
        if (top.array) {
            auto& items = arrayOf(*top.container).items;
            return items.emplace_back(std::move(value));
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
        stack_.push_back({&insert(std::move(container)), array});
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

template <class T>
bool scalarTo(const Context& item, std::uint64_t held, json& out) {
    if (held != typeHashOf<T>()) return false;
    if constexpr (std::is_same_v<T, float>) out = static_cast<double>(item.get<float>());
    else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double>) out = item.get<T>();
    else if constexpr (std::is_signed_v<T>) out = static_cast<json::number_integer_t>(item.get<T>());
    else out = static_cast<json::number_unsigned_t>(item.get<T>());
    return true;
}

// The JSON value of an inline scalar or a string leaf; false for kinds without a JSON form.
bool primitiveToJson(const Context& item, json& out) {
    const Context::Storage& storage = item.storage();
    if (storage.holdsNode()) {
        if (!item.is<std::string>()) return false;
        out = item.get<const std::string&>();
        return true;
    }
    const std::uint64_t held = storage.typeHash();
    return scalarTo<double>(item, held, out) || scalarTo<float>(item, held, out) ||
           scalarTo<long long>(item, held, out) || scalarTo<long>(item, held, out) ||
           scalarTo<int>(item, held, out) || scalarTo<short>(item, held, out) ||
           scalarTo<char>(item, held, out) || scalarTo<unsigned long long>(item, held, out) ||
           scalarTo<unsigned long>(item, held, out) || scalarTo<unsigned int>(item, held, out) ||
           scalarTo<unsigned short>(item, held, out) || scalarTo<unsigned char>(item, held, out) ||
           scalarTo<bool>(item, held, out);
}

void checkWriteDepth(int depth) {
    QEL_ASSERT_EXPLAINED(depth < static_cast<int>(kMaxJsonDepth), 0x1d94b7e2, "Context::toJsonString:",
                         "the Context nests deeper than 256 levels");
}

// The compact text written straight from the tree, without an intermediate JSON value; the
// library's serializer writes every key and primitive, so the text is the library's own.
class CompactWriter {
public:
    CompactWriter(std::string& out, bool ensureAscii)
        : out_(out),
          serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', json::error_handler_t::strict),
          ensureAscii_(ensureAscii) {}

    void write(const Context& data, int depth) {
        const bool object = data.isObject();
        if (object || data.isArray()) {
            out_ += object ? '{' : '[';
            bool first = true;
            if (object) {
                for (const auto& [key, item] : mapOf(data).items)
                    if (writeItem(item, depth, first, &key)) first = false;
            } else {
                for (const Context& item : arrayOf(data).items)
                    if (writeItem(item, depth, first, nullptr)) first = false;
            }
            out_ += object ? '}' : ']';
            return;
        }
        json value;
        if (!data.isNone() && !primitiveToJson(data, value)) value = nullptr;
        dump(value);
    }

private:
    // Writes a member (with its key) or an element; false when the item has no JSON form.
    bool writeItem(const Context& item, int depth, bool first, const std::string* key) {
        json value;
        const bool container = item.isObject() || item.isArray();
        if (!container && !item.isNone() && !primitiveToJson(item, value)) return false;
        if (!first) out_ += ',';
        if (key != nullptr) {
            dump(json(*key));
            out_ += ':';
        }
        if (container) {
            checkWriteDepth(depth);
            write(item, depth + 1);
        } else if (item.isNone()) {
            out_ += "{}";
        } else {
            dump(value);
        }
        return true;
    }
    void dump(const json& value) { serializer_.dump(value, false, ensureAscii_, 0); }

    std::string& out_;
    nlohmann::detail::serializer<json> serializer_;
    bool ensureAscii_;
};

}  // namespace

bool Context::leafToJson(const Context& item, json& out, int depth) {
    if (item.isNone()) {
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
        for (const Context& item : items) leafToJsonElement(target, item, depth);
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
