// The Context functions of the processing blocks' C interface: each is one operation on the
// Context behind its handle (the handle of any Context of a tree; inner handles stay valid while
// their tree keeps that Context). Images come in as RGB NDARRAY forms. Copies own their images'
// bytes and those of the buffers of allocDataPtr they copy: a write through one never reaches
// another tree.
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "api/components/context_handles.h"
#include "api/components/context_template.h"
#include "api/components/factory_frame.h"
#include "api/components/json_file.h"
#include "api_base/frame.h"
#include "api_base/lent.h"
#include "data/context/v2/context.h"
#include "data/context/v2/context_numbers.h"
#include "data/context/v2/json_form_loss.h"
#include "data/context/v2/ndarray.h"
#include "image/encoded_image.h"
#include "image/image_builders.h"
#include "image/image_t.h"
#include "recognizer/block_template.h"
#include "utils/rassert/error.h"
#include "vultex/vultex.h"

using namespace murn::vultex;
using qel::data::context::v2::Context;

namespace {

using TemplatePtr = std::shared_ptr<qel::data::Template>;

// A null pointer argument that is no handle fails as a null handle does, naming the argument:
// "Assertion '<argument>' failed, error code: 0x4e554c4c.".
// The text of a text argument; a null one fails naming `argument`.
std::string textOf(const char* text, const char* argument) {
    if (!text) failNullArgument(argument);
    return text;
}

std::string keyOf(const char* key) { return textOf(key, "key"); }

void* newContext(Context&& value) { return handOutContext(std::make_unique<Context>(std::move(value))); }

// A deep copy of `source` whose blobs and buffers hold bytes of their own.
Context ownCopyOf(const Context& source) {
    Context copy = source;
    qel::data::ownBlobs(copy);
    return copy;
}

// The image's RGB form, three channels also for a gray image.
Context imageContext(const imaget::ImageT& decoded) {
    cv::Mat rgb = decoded.getRGB();
    if (rgb.channels() == 1) cv::cvtColor(rgb, rgb, cv::COLOR_GRAY2RGB);
    Context image;
    qel::data::cvMatToBsm(image, rgb, true);
    return image;
}

}  // namespace

extern "C" {

VULTEX_API void* QELContext_create(void** out) {
    return runFactory(0x51c0e001, out, kContextKind, [] { return newContext(Context()); });
}

VULTEX_API void* QELContext_createFromEncodedImage(const unsigned char* data, uint64_t size, void** out) {
    return runFactory(0x51c0e002, out, kContextKind, [&] {
        if (!data) failNullArgument("data");
        QEL_ASSERT_EXPLAINED(size > 0 && size <= std::uint64_t(std::numeric_limits<std::int32_t>::max()), 0x51c0e102,
                             "the encoded image must hold 1 to 2^31 - 1 bytes", "");
        const auto image = imaget::fromEncodedImage(data, static_cast<std::int32_t>(size), false,
                                                    "QELContext_createFromEncodedImage");
        return newContext(imageContext(*image));
    });
}

VULTEX_API void* QELContext_createFromFrame(const unsigned char* data, int32_t width, int32_t height, int32_t format,
                                            void** out) {
    return runFactory(0x51c0e003, out, kContextKind, [&] {
        if (!data) failNullArgument("data");
        const auto image = imaget::fromIRawImage(data, width, height, format, false, "QELContext_createFromFrame");
        return newContext(imageContext(*image));
    });
}

VULTEX_API void* QELContext_createFromJsonFile(const char* path, void** out) {
    return runFactory(0x51c0e004, out, kContextKind, [&] {
        const std::string file = textOf(path, "path");
        const std::string text = readJsonFile(file);
        try {
            return newContext(Context::fromJsonString(text));
        } catch (const qel::utils::rassert::Error&) {
            throw;
        } catch (const std::runtime_error& error) {  // the parser's: it keeps the function's own code
            throw std::runtime_error("the JSON file is not valid JSON: " + file + ": " + error.what());
        }
    });
}

// A tree whose text would lose or change a value is refused before the file is touched.
VULTEX_API void QELContext_saveToJsonFile(void* context, const char* path, void** out) {
    runFrame(0x51c0e005, out, [&] {
        const Context& tree = contextOf(context);
        const std::string file = textOf(path, "path");
        const std::optional<std::string> loss = qel::data::context::v2::jsonFormLoss(tree);
        QEL_ASSERT_EXPLAINED_NOEXPR(!loss, 0x51c0e205, "the JSON text cannot hold the Context: " + loss.value_or(""),
                                    "");
        writeJsonFile(file, Context::toJsonString(tree));
    });
}

// Only a live root is freed: a Context inside a tree, a root freed before or another kind of
// object is left alone (the function has no error channel).
VULTEX_API void QELContext_destroy(void* context) { takeRootContext(context); }

VULTEX_API void* QELContext_getByIndex(void* context, int64_t index, void** out) {
    return runFrame<void*>(0x51c0e006, out, [&] {
        const Context& c = contextOf(context);
        QEL_ASSERT_EXPLAINED(index >= 0, 0x51c0e106, "the index must not be negative", "");
        return handOutMember(const_cast<Context&>(c[index]));
    });
}

VULTEX_API void* QELContext_getByKey(void* context, const char* key, void** out) {
    return runFrame<void*>(0x51c0e007, out, [&] {
        Context& c = contextOf(context);
        const std::string name = keyOf(key);
        if (!c.isObject()) return handOutMember(c.at(name));
        // A map's own refusal does not say which key it lacks.
        const auto found = c.find(name);
        if (found == c.end()) throw std::out_of_range("the Context has no member \"" + name + "\"");
        return handOutMember(*found);
    });
}

VULTEX_API void* QELContext_getOrInsertByKey(void* context, const char* key, void** out) {
    return runFrame<void*>(0x51c0e008, out, [&] { return handOutMember(contextOf(context)[keyOf(key)]); });
}

VULTEX_API void QELContext_copy(void* source, void* destination, void** out) {
    runFrame(0x51c0e009, out, [&] {
        const Context& from = contextOf(source);
        Context& to = contextOf(destination);
        Context copied = ownCopyOf(from);  // a deep copy first: the destination may lie inside the source
        to = std::move(copied);
    });
}

VULTEX_API void* QELContext_clone(void* context, void** out) {
    return runFactory(0x51c0e00a, out, kContextKind, [&] { return newContext(ownCopyOf(contextOf(context))); });
}

VULTEX_API void QELContext_clear(void* context, void** out) {
    runFrame(0x51c0e00b, out, [&] { contextOf(context).clear(); });
}

VULTEX_API void QELContext_erase(void* context, const char* key, void** out) {
    runFrame(0x51c0e00c, out, [&] { contextOf(context).erase(keyOf(key)); });
}

VULTEX_API void QELContext_reserve(void* context, uint64_t count, void** out) {
    runFrame(0x51c0e00d, out, [&] { contextOf(context).reserve(count); });
}

VULTEX_API int32_t QELContext_contains(void* context, const char* key, void** out) {
    return runFrame<int32_t>(0x51c0e00e, out, [&] { return int32_t(contextOf(context).contains(keyOf(key))); });
}

VULTEX_API int32_t QELContext_empty(void* context, void** out) {
    return runFrame<int32_t>(0x51c0e00f, out, [&] { return int32_t(contextOf(context).empty()); });
}

VULTEX_API int32_t QELContext_compare(void* first, void* second, void** out) {
    return runFrame<int32_t>(0x51c0e010, out,
                                [&] { return int32_t(contextOf(first).compare(contextOf(second))); });
}

VULTEX_API void QELContext_putStr(void* context, const char* text, void** out) {
    runFrame(0x51c0e011, out, [&] { contextOf(context) = textOf(text, "text"); });
}

VULTEX_API void QELContext_putLong(void* context, int64_t value, void** out) {
    runFrame(0x51c0e012, out, [&] { contextOf(context) = static_cast<long long>(value); });
}

VULTEX_API void QELContext_putDouble(void* context, double value, void** out) {
    runFrame(0x51c0e013, out, [&] { contextOf(context) = value; });
}

VULTEX_API void QELContext_putBool(void* context, int32_t value, void** out) {
    runFrame(0x51c0e014, out, [&] { contextOf(context) = value != 0; });
}

VULTEX_API unsigned char* QELContext_allocDataPtr(void* context, uint64_t size, void** out) {
    return runFrame<unsigned char*>(0x51c0e015, out, [&] {
        Context& c = contextOf(context);
        unsigned char* const bytes = qel::data::allocateBuffer(static_cast<std::size_t>(size));
        c = bytes;
        return bytes;
    });
}

VULTEX_API void QELContext_putDataPtr(void* context, unsigned char* data, void** out) {
    runFrame(0x51c0e016, out, [&] { contextOf(context) = data; });
}

VULTEX_API void QELContext_putConstDataPtr(void* context, const unsigned char* data, void** out) {
    runFrame(0x51c0e017, out, [&] { contextOf(context) = data; });
}

VULTEX_API void QELContext_putContextTemplate(void* context, void* templ, void** out) {
    runFrame(0x51c0e018, out, [&] {
        Context& c = contextOf(context);
        c = std::make_shared<qel::data::Template>(contextTemplateOf(templ));
    });
}

VULTEX_API void QELContext_pushBack(void* context, void* item, void** out) {
    runFrame(0x51c0e019, out, [&] {
        Context& array = contextOf(context);
        Context copied = ownCopyOf(contextOf(item));  // a deep copy first: the item may lie inside the array
        array.push_back(std::move(copied));
    });
}

VULTEX_API uint64_t QELContext_getLength(void* context, void** out) {
    return runFrame<uint64_t>(0x51c0e01a, out, [&] { return uint64_t(contextOf(context).size()); });
}

VULTEX_API char** QELContext_getKeys(void* context, uint64_t* count, void** out) {
    return runFrame<char**>(0x51c0e01b, out, [&]() -> char** {
        Context& c = contextOf(context);
        if (!count) failNullArgument("count");
        *count = 0;
        if (!c.isObject()) return nullptr;
        std::vector<std::string> keys;
        std::size_t text_bytes = 0;
        for (auto it = c.kvbegin(); it != c.kvend(); ++it) {
            keys.push_back(it.key());
            text_bytes += keys.back().size() + 1;
        }
        // One block: the key addresses (null after the last), then the texts.
        const std::size_t table_bytes = (keys.size() + 1) * sizeof(char*);
        auto** table = static_cast<char**>(lent::allocateText(table_bytes + text_bytes));
        char* text = reinterpret_cast<char*>(table) + table_bytes;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            table[i] = text;
            std::memcpy(text, keys[i].c_str(), keys[i].size() + 1);
            text += keys[i].size() + 1;
        }
        table[keys.size()] = nullptr;
        *count = keys.size();
        return table;
    });
}

#define QEL_CONTEXT_IS(name, wrap, test)                                                    \
    VULTEX_API int32_t QELContext_##name(void* context, void** out) {                      \
        return runFrame<int32_t>(wrap, out, [&] {                                       \
            const Context& c = contextOf(context);                                          \
            return int32_t(test);                                                           \
        });                                                                                 \
    }
QEL_CONTEXT_IS(isNone, 0x51c0e01c, c.isNone())
QEL_CONTEXT_IS(isArray, 0x51c0e01d, c.isArray())
QEL_CONTEXT_IS(isObject, 0x51c0e01e, c.isObject())
QEL_CONTEXT_IS(isBool, 0x51c0e01f, c.is<bool>())
QEL_CONTEXT_IS(isLong, 0x51c0e020, qel::data::context::v2::holdsInteger(c))
QEL_CONTEXT_IS(isDouble, 0x51c0e021, qel::data::context::v2::holdsReal(c))
QEL_CONTEXT_IS(isString, 0x51c0e022, c.is<std::string>())
QEL_CONTEXT_IS(isDataPtr, 0x51c0e023,
               c.is<unsigned char*>() || c.is<const unsigned char*>() || c.is<std::shared_ptr<unsigned char>>())
QEL_CONTEXT_IS(isContextTemplate, 0x51c0e024, c.is<TemplatePtr>())
#undef QEL_CONTEXT_IS

VULTEX_API const char* QELContext_getStr(void* context, void** out) {
    return runFrame<const char*>(0x51c0e025, out,
                                    [&] { return contextOf(context).get<const std::string&>().c_str(); });
}

VULTEX_API uint64_t QELContext_getStrSize(void* context, void** out) {
    return runFrame<uint64_t>(0x51c0e026, out,
                                 [&] { return uint64_t(contextOf(context).get<const std::string&>().size()); });
}

// The form of the earlier interface, without an exception handle: a buffer of allocDataPtr not yet
// freed is freed, and any other address is left alone.
VULTEX_API void QELContext_freePtr(void* data) {
    if (data) qel::data::freeBuffer(data);
}

VULTEX_API void QELContext_freePtr_v2(void* data, void** out) {
    runFrame(0x51c0e02c, out, [&] {
        if (!data) failNullArgument("data");
        const bool freed = qel::data::freeBuffer(data);
        QEL_ASSERT_EXPLAINED_NOEXPR(freed, VULTEX_CONTEXT_NO_BUFFER_TO_FREE, "QELContext_freePtr:",
                                    "the address is no buffer of QELContext_allocDataPtr not yet freed");
    });
}

VULTEX_API int64_t QELContext_getLong(void* context, void** out) {
    return runFrame<int64_t>(0x51c0e027, out, [&] { return qel::data::context::v2::integerOf(contextOf(context)); });
}

VULTEX_API double QELContext_getDouble(void* context, void** out) {
    return runFrame<double>(0x51c0e028, out, [&] { return qel::data::context::v2::realOf(contextOf(context)); });
}

VULTEX_API int32_t QELContext_getBool(void* context, void** out) {
    return runFrame<int32_t>(0x51c0e029, out, [&] { return int32_t(contextOf(context).get<bool>()); });
}

VULTEX_API unsigned char* QELContext_getDataPtr(void* context, void** out) {
    return runFrame<unsigned char*>(0x51c0e02a, out, [&] {
        const Context& c = contextOf(context);
        if (c.is<const unsigned char*>()) return const_cast<unsigned char*>(c.get<const unsigned char*>());
        // An image's "blob": its bytes, while the Context keeps them.
        if (c.is<std::shared_ptr<unsigned char>>()) return c.get<const std::shared_ptr<unsigned char>&>().get();
        return c.get<unsigned char*>();
    });
}

VULTEX_API void* QELContext_getContextTemplate(void* context, void** out) {
    return runFactory(0x51c0e02b, out, kContextTemplateKind, [&] {
        const TemplatePtr& stored = contextOf(context).get<const TemplatePtr&>();
        QEL_ASSERT_EXPLAINED(stored != nullptr, 0x51c0e12b, "the Context holds an empty template", "");
        return newContextTemplate(*stored);
    });
}

}  // extern "C"
