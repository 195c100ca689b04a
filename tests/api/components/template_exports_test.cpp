// The template exports and the template readers on malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api_base/api_object.h"
#include "api/components/context_template.h"
#include "api/handle_kinds.h"
#include "api_base/frame.h"
#include "data/context/v2/context.h"
#include "data/context/v2/ndarray.h"
#include "recognizer/block_template.h"
#include "recognizer/buffered_template.h"
#include "recognizer/templates_index.h"
#include "support/engine_error.h"
#include "support/caller_context.h"
#include "support/reported_error.h"
#include "support/template_streams.h"
#include "utils/host_endianness.h"
#include "vultex/vultex.h"

using namespace murn::vultex;
using qel::data::context::v2::Context;
using test_support::Bytes;
using test_support::BytesStream;
using test_support::RecordingStream;
using vultex_test::takeCode;

namespace {

// The name has to be one that findMethod knows, as the result is dereferenced without a check.
const MethodParams& method(const char* name) { return *findMethod(name); }

// The generator has a fixed seed, so two calls for one method give the same features and the tests
// can compare saved bytes. The allocator is passed by reference; the callers declare it before the
// template, so it is destroyed after it.
std::unique_ptr<BufferedTemplate> makeTemplate(const MethodParams& m, TemplateChunkAllocator& allocator) {
    std::mt19937 rng(4);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    // The two parts have their own sizes in the method's parameters and are filled one after the
    // other from the same generator.
    std::vector<float> features(m.feature_size), small(m.small_feature_size);
    for (float& v : features) v = normal(rng);
    for (float& v : small) v = normal(rng);
    return std::make_unique<BufferedTemplate>(m, features.data(), small.data(), allocator);
}

// Gives the bytes of a valid template of the named method. The template itself is dropped at the
// end of the statement, before the allocator it was made with.
Bytes savedForm(const char* name) {
    TemplateChunkAllocator allocator(method(name));
    RecordingStream out;
    makeTemplate(method(name), allocator)->save(out);
    return out.bytes();
}

// The first n bytes; n must not exceed the length, as the iterator is moved without a check.
Bytes head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

// Leaves the error in the caller's variable, so each caller decides when to take the code.
void* loadContextTemplate(const Bytes& bytes, void*& error) {
    BytesStream in(bytes);
    return VULTEX_FN(ContextTemplate_loadTemplate)(&in, BytesStream::callback, &error);
}

// Copies the bytes into an owned buffer of exactly their length. The conversion is given no
// separate size, so a blob made from cut bytes is how the tests offer one that is too short.
std::shared_ptr<unsigned char> blobOf(const Bytes& bytes) {
    auto blob = qel::data::makeOwnedBlob(bytes.size());
    std::memcpy(blob.get(), bytes.data(), bytes.size());
    return blob;
}

// For contexts that must be refused: it expects a null result and returns the code. A conversion
// that succeeds fails the check here.
std::uint32_t convertCode(Context context) {
    void* error = nullptr;
    const vultex_test::CallerContext handed(std::move(context));
    void* t = VULTEX_FN(ContextTemplate_convert)(handed.handle(), &error);
    EXPECT_EQ(t, nullptr);
    return takeCode(error);
}

}  // namespace

// Saves a template of the object interface, loads those bytes as a ContextTemplate and saves them
// again. Both saves must give the same bytes, so a form written by one interface can be read by
// the other.
TEST(TemplateExports, SavedFormsCrossBetweenTheTwoTemplateKinds) {
    const MethodParams& m = method("method12v50m");
    TemplateChunkAllocator allocator(m);
    const auto t = makeTemplate(m, allocator);
    void* error = nullptr;
    RecordingStream name, form;
    VULTEX_FN(Template_getMethodName)(toHandle(t.get()), &name, RecordingStream::callback, &error);
    VULTEX_FN(Template_save)(toHandle(t.get()), &form, RecordingStream::callback, &error);
    ASSERT_EQ(takeCode(error), 0u);
    // The whole name arrives in one write. It has no trace of the trailing m of method12v50m,
    // while the ContextTemplate's name below, 50m_1, keeps it.
    EXPECT_EQ(name.writes, (std::vector<Bytes>{Bytes{'M', 'e', 't', 'h', 'o', 'd', '_', '1', '2', '.', '5', '0'}}));

    BytesStream in(form.bytes());
    void* ct = VULTEX_FN(ContextTemplate_loadTemplate)(&in, BytesStream::callback, &error);
    ASSERT_EQ(takeCode(error), 0u);
    // The load takes the whole form in two reads, so a stream callback is not called once for each
    // field.
    EXPECT_EQ(in.reads, 2u);
    RecordingStream ct_name, ct_form;
    VULTEX_FN(ContextTemplate_getMethodName)(ct, &ct_name, RecordingStream::callback, &error);
    VULTEX_FN(ContextTemplate_save)(ct, &ct_form, RecordingStream::callback, &error);
    EXPECT_EQ(VULTEX_FN(ContextTemplate_size)(ct, &error), 288);
    EXPECT_EQ(takeCode(error), 0u);
    EXPECT_EQ(ct_name.bytes(), (Bytes{'5', '0', 'm', '_', '1'}));
    EXPECT_EQ(ct_form.writes, std::vector<Bytes>{form.bytes()});
    VULTEX_FN(ContextTemplate_destructor)(ct);
    // The destructor has no exception slot, so a null handle has to pass silently.
    VULTEX_FN(ContextTemplate_destructor)(nullptr);
}

TEST(TemplateExports, FormatZeroSavesInOneCallAndConvertSharesTheBlob) {
    // Built by hand: a label of 4 bytes, 288 bytes of content and an end label of 4, together 296.
    // The content needs no meaning here, as the test only moves it through.
    Bytes form = test_support::concat({{0xaa, 0x37, 0x69, 0xd9}, Bytes(288, 0x5a), {0x1b, 0xd4, 0xc9, 0x93}});
    const auto blob = blobOf(form);
    const vultex_test::CallerContext context;
    (*context)["blob"] = blob;
    void* error = nullptr;
    void* ct = VULTEX_FN(ContextTemplate_convert)(context.handle(), &error);
    ASSERT_EQ(takeCode(error), 0u);
    // The same address and not merely equal bytes: the conversion shares the caller's buffer. A
    // copy would still pass the checks on the saved form below.
    EXPECT_EQ(fromHandle<ContextTemplate>(ct, kContextTemplateHandle).value.getData(), blob.get());
    RecordingStream out, name;
    VULTEX_FN(ContextTemplate_save)(ct, &out, RecordingStream::callback, &error);
    VULTEX_FN(ContextTemplate_getMethodName)(ct, &name, RecordingStream::callback, &error);
    EXPECT_EQ(takeCode(error), 0u);
    EXPECT_EQ(out.writes, std::vector<Bytes>{form});
    EXPECT_EQ(name.bytes(), (Bytes{'1', '0', '0', '0', '_', '1'}));
    VULTEX_FN(ContextTemplate_destructor)(ct);
}

// Templates in Contexts compare by method and bytes, not by the object that holds them.
TEST(TemplateExports, TemplatesInContextsCompareByMethodAndBytes) {
    const Bytes form = test_support::concat({{0xaa, 0x37, 0x69, 0xd9}, Bytes(288, 0x5a), {0x1b, 0xd4, 0xc9, 0x93}});
    Bytes changed = form;
    // Byte 150 lies in the content, which runs from 4 to 291, so both labels stay intact and the
    // method is still recognised. Flipping one bit is the smallest difference the comparison has
    // to notice.
    changed[150] ^= 1;
    const Bytes other_method = savedForm("method12v50m");
    using TemplatePtr = std::shared_ptr<qel::data::Template>;
    // Makes a new buffer and a new template on each call, so two leaves of the same bytes share no
    // object and can be equal only by their content.
    const auto leaf = [](const Bytes& bytes) { return Context(std::make_shared<qel::data::Template>(blobOf(bytes), bytes.size())); };
    struct Case {
        const char* name;
        Context first, second;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"alike bytes", leaf(form), leaf(form), true},
        {"a byte apart", leaf(form), leaf(changed), false},
        {"another method", leaf(form), leaf(other_method), false},
        {"empty on both sides", Context(TemplatePtr()), Context(TemplatePtr()), true},
        {"empty on one side", leaf(form), Context(TemplatePtr()), false},
    };
    for (const Case& c : cases) {
        // Compared in both directions, as the answer must not depend on which side is empty or of
        // another method.
        EXPECT_EQ(c.first.compare(c.second), c.equal) << c.name;
        EXPECT_EQ(c.second.compare(c.first), c.equal) << c.name;
    }
}

// The template form of a Context: a template put in is a shared copy of the caller's (which the
// caller still frees), and a template got out is a new ContextTemplate over the same bytes.
TEST(TemplateExports, ContextTemplateFormInAContext) {
    const Bytes form = test_support::concat({{0xaa, 0x37, 0x69, 0xd9}, Bytes(288, 0x5a), {0x1b, 0xd4, 0xc9, 0x93}});
    const auto blob = blobOf(form);
    const vultex_test::CallerContext holder;
    (*holder)["blob"] = blob;
    void* error = nullptr;
    void* put = VULTEX_FN(ContextTemplate_convert)(holder.handle(), &error);
    ASSERT_EQ(takeCode(error), 0u);
    void* root = QELContext_create(&error);
    // The slot belongs to the root and is never freed on its own; destroying the root at the end
    // releases it.
    void* slot = QELContext_getOrInsertByKey(root, "template", &error);
    QELContext_putContextTemplate(slot, put, &error);
    ASSERT_EQ(takeCode(error), 0u);
    EXPECT_EQ(QELContext_isContextTemplate(slot, &error), 1);
    VULTEX_FN(ContextTemplate_destructor)(put);  // the Context keeps its own copy

    void* got = QELContext_getContextTemplate(slot, &error);
    ASSERT_EQ(takeCode(error), 0u);
    ASSERT_NE(got, nullptr);
    // The bytes are still at the caller's address although the template that was put in has been
    // freed: the Context holds a share of the buffer.
    EXPECT_EQ(fromHandle<ContextTemplate>(got, kContextTemplateHandle).value.getData(), blob.get());
    RecordingStream saved, name;
    VULTEX_FN(ContextTemplate_save)(got, &saved, RecordingStream::callback, &error);
    VULTEX_FN(ContextTemplate_getMethodName)(got, &name, RecordingStream::callback, &error);
    // The size covers the labels too: 4 + 288 + 4 = 296.
    EXPECT_EQ(VULTEX_FN(ContextTemplate_size)(got, &error), 296);
    EXPECT_EQ(takeCode(error), 0u);
    EXPECT_EQ(saved.bytes(), form);
    EXPECT_EQ(name.bytes(), (Bytes{'1', '0', '0', '0', '_', '1'}));
    // A second get is another object; putting a got template back works the same.
    void* again = QELContext_getContextTemplate(slot, &error);
    EXPECT_NE(again, got);
    void* other = QELContext_getOrInsertByKey(root, "other", &error);
    QELContext_putContextTemplate(other, again, &error);
    EXPECT_EQ(takeCode(error), 0u);
    // Each got template belongs to the caller, who frees it even after putting it into another
    // slot. The read from `other` below shows that the slot does not depend on it.
    VULTEX_FN(ContextTemplate_destructor)(again);
    void* copied = QELContext_getContextTemplate(other, &error);
    EXPECT_EQ(VULTEX_FN(ContextTemplate_size)(copied, &error), 296);
    EXPECT_EQ(takeCode(error), 0u);
    VULTEX_FN(ContextTemplate_destructor)(copied);

    // Wrong kinds and bad values: each fails with its code and changes nothing.
    constexpr std::uint32_t kNull = kNullHandleCode, kWrong = kWrongHandleCode;
    // A live template of the object interface, for the case that offers one where a
    // ContextTemplate is expected.
    TemplateChunkAllocator allocator(method("method12v50m"));
    const auto object_template = makeTemplate(method("method12v50m"), allocator);
    // A handle that was valid and is already released. It is expected to be refused as a wrong
    // handle, not as a null one.
    void* freed = VULTEX_FN(ContextTemplate_convert)(holder.handle(), &error);
    VULTEX_FN(ContextTemplate_destructor)(freed);
    // Used by the put cases as the target. It is read again after "nothing" has been inserted, so
    // a slot must stay valid while other keys are added to the root.
    void* number = QELContext_getOrInsertByKey(root, "number", &error);
    QELContext_putLong(number, 5, &error);
    void* nothing = QELContext_getOrInsertByKey(root, "nothing", &error);
    // Holds the template type with no template inside. A get tells this from a value of another
    // type: 0x51c0e12b here, 0x51c0e02b for a number or for nothing.
    const vultex_test::CallerContext empty_template;
    *empty_template = std::shared_ptr<qel::data::Template>();
    ASSERT_EQ(takeCode(error), 0u);
    // Takes the code after each put, so the shared error variable starts clean for the next case.
    const auto putCode = [&](void* context, void* templ) {
        QELContext_putContextTemplate(context, templ, &error);
        return takeCode(error);
    };
    // A failed get must also return null, so a caller who looks only at the result does not take
    // it for a template.
    const auto getCode = [&](void* context) {
        void* t = QELContext_getContextTemplate(context, &error);
        EXPECT_EQ(t, nullptr);
        return takeCode(error);
    };
    struct Case {
        const char* name;
        std::function<std::uint32_t()> call;
        std::uint32_t code;
    };
    const std::vector<Case> cases = {
        {"put: null template", [&] { return putCode(number, nullptr); }, kNull},
        {"put: a Context as the template", [&] { return putCode(number, root); }, kWrong},
        {"put: an object-interface template", [&] { return putCode(number, toHandle(object_template.get())); }, kWrong},
        {"put: a freed template", [&] { return putCode(number, freed); }, kWrong},
        {"put: null Context", [&] { return putCode(nullptr, got); }, kNull},
        {"put: a template as the Context", [&] { return putCode(got, got); }, kWrong},
        {"get: a number", [&] { return getCode(number); }, 0x51c0e02b},
        {"get: nothing", [&] { return getCode(nothing); }, 0x51c0e02b},
        {"get: an empty template", [&] { return getCode(empty_template.handle()); }, 0x51c0e12b},
        {"get: null Context", [&] { return getCode(nullptr); }, kNull},
        {"get: a template as the Context", [&] { return getCode(got); }, kWrong},
        {"convert: a template as the Context", [&] {
             EXPECT_EQ(VULTEX_FN(ContextTemplate_convert)(got, &error), nullptr);
             return takeCode(error);
         }, kWrong},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.code) << c.name;
    // The number was the target of the refused puts and still reads 5, so a put checks its
    // template before it touches the slot.
    EXPECT_EQ(QELContext_getLong(number, &error), 5);
    // The failed get has not turned the empty slot into anything else.
    EXPECT_EQ(QELContext_isNone(nothing, &error), 1);
    EXPECT_EQ(takeCode(error), 0u);
    // This template was passed as a Context in several cases, and must come through those refusals
    // still usable.
    EXPECT_EQ(VULTEX_FN(ContextTemplate_size)(got, &error), 296);
    VULTEX_FN(ContextTemplate_destructor)(got);
    QELContext_destroy(root);
}

TEST(TemplateExports, MalformedInputGetsItsCode) {
    // The sum gives the places to cut: 4 is the end of the begin label, 260 the end of the
    // features, 284 the end of the small features, and 286 is inside the end label.
    const Bytes form = savedForm("method12v50");  // 4 + 256 + 24 + 4
    const Bytes foreign = savedForm("method9v30");
    const MethodParams& m = method("method12v50");
    // Opens as one method's form and ends with the first four bytes of another's. It is expected
    // to fail with the code for a bad remainder, not with the one for an unknown beginning.
    const Bytes mixed = test_support::concat({head(savedForm("method12v100m"), 276), head(foreign, 4)});
    // Returns a function to be run later by the loop. The bytes are captured by value, because the
    // arguments are mostly temporaries that are gone by then, while m outlives the loop. Each run
    // has its own allocator, so a failed read leaves nothing for the next.
    auto readCode = [&](const Bytes& bytes) {
        return [&m, bytes] {
            TemplateChunkAllocator allocator(m);
            BytesStream in(bytes);
            qel::utils::HostEndianness endianness;
            return vultex_test::errorOf([&] { readTemplate(m, in, allocator, false, endianness); }).code;
        };
    };
    auto loadCode = [](const Bytes& bytes) {
        return [bytes] {
            void* error = nullptr;
            EXPECT_EQ(loadContextTemplate(bytes, error), nullptr);
            return takeCode(error);
        };
    };
    // On a refusal nothing may have been written, so the caller's stream is not left with part of
    // a template.
    auto saveCode = [](void* handle, bool with_stream) {
        return [handle, with_stream] {
            void* error = nullptr;
            RecordingStream out;
            VULTEX_FN(Template_save)(handle, with_stream ? &out : nullptr, RecordingStream::callback, &error);
            EXPECT_TRUE(out.writes.empty());
            return takeCode(error);
        };
    };
    // Conversion codes fall into three groups: 0xa69cdf84 when there is no usable blob (no key, no
    // map, no buffer), 0x5be0c1a7 when its method is not accepted, and 0x2f6d93e4 when it is too
    // short. A blob of two bytes cannot even hold the 4-byte label and counts as too short.
    auto convert = [](std::function<void(Context&)> fill) {
        return [fill] {
            Context context;
            fill(context);
            return convertCode(std::move(context));
        };
    };
    // An object of the interface that is not a template, so the save gets a live handle of the
    // wrong kind. It lives on the stack and is only lent to the call.
    apiException not_a_template(7, "x");
    TemplateChunkAllocator allocator(m);
    const auto real = makeTemplate(m, allocator);
    // The stream cases split at the begin label. A missing or foreign label gives 0x6b4b4115 from
    // readTemplate and 0xa52cef82 from the ContextTemplate load. Once the label is accepted, any
    // cut or wrong end gives 0x3e16469b and 0xc53c94c9.
    struct Case {
        const char* what;
        std::function<std::uint32_t()> call;
        std::uint32_t code;
    } cases[] = {
        {"template stream empty", readCode({}), 0x6b4b4115},
        {"template cut after the begin label", readCode(head(form, 4)), 0x3e16469b},
        {"template cut after the features", readCode(head(form, 260)), 0x3e16469b},
        {"template cut after the small features", readCode(head(form, 284)), 0x3e16469b},
        {"template cut inside the end label", readCode(head(form, 286)), 0x3e16469b},
        {"template of another method", readCode(foreign), 0x6b4b4115},
        {"template with another method's end label", readCode(test_support::concat({head(form, 284), head(foreign, 4)})),
         0x3e16469b},
        {"foreign object saved as a template", saveCode(toHandle(&not_a_template), true), 0x2b086de7},
        {"null template saved", saveCode(nullptr, true), 0x4e554c4c},
        {"template saved to a null stream", saveCode(toHandle(real.get()), false), 0xd3d44e52},
        {"block template stream empty", loadCode({}), 0xa52cef82},
        {"block template of another method", loadCode(foreign), 0xa52cef82},
        {"block template cut after the begin label", loadCode(head(form, 4)), 0xc53c94c9},
        {"block template cut after the features", loadCode(head(form, 260)), 0xc53c94c9},
        {"block template with another format's end label", loadCode(mixed), 0xc53c94c9},
        {"block template without a read callback",
         [] {
             void* error = nullptr;
             // Any address that is not null will do as the stream, since without a callback
             // nothing can read it; this leaves the callback as the thing refused.
             int stream = 0;
             EXPECT_EQ(VULTEX_FN(ContextTemplate_loadTemplate)(&stream, nullptr, &error), nullptr);
             return takeCode(error);
         },
         0x1c414d47},
        {"conversion without a blob", convert([](Context& c) { c["other"] = 1; }), 0xa69cdf84},
        {"conversion of a Context that is no map", convert([](Context& c) { c = 5; }), 0xa69cdf84},
        {"conversion of a blob that is no buffer", convert([](Context& c) { c["blob"] = 5; }), 0xa69cdf84},
        {"conversion of a blob of another method", convert([&](Context& c) { c["blob"] = blobOf(foreign); }),
         0x5be0c1a7},
        {"conversion of a blob shorter than its form", convert([&](Context& c) { c["blob"] = blobOf(head(form, 200)); }),
         0x2f6d93e4},
        {"conversion of a two-byte blob", convert([&](Context& c) { c["blob"] = blobOf(head(form, 2)); }), 0x2f6d93e4},
        {"conversion of a null Context",
         [] {
             void* error = nullptr;
             VULTEX_FN(ContextTemplate_convert)(nullptr, &error);
             return takeCode(error);
         },
         0x4e554c4c},
        {"block template size of null",
         [] {
             void* error = nullptr;
             // A refused size is 0, so the code has to be read to know that the call failed.
             EXPECT_EQ(VULTEX_FN(ContextTemplate_size)(nullptr, &error), 0);
             return takeCode(error);
         },
         0x4e554c4c},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.code) << c.what;
}

// Takes an index of three templates through its exports, first with good arguments and then with
// bad ones, each of which has its own code.
TEST(TemplateExports, IndexExportsReachTheIndex) {
    const MethodParams& m = method("method12v100");
    TemplateChunkAllocator allocator(m);
    std::vector<std::unique_ptr<BufferedTemplate>> templates;
    std::vector<const apiObject*> entries;
    for (int i = 0; i < 3; ++i) {
        templates.push_back(makeTemplate(m, allocator));
        // The index wants plain pointers. They point to the templates on the heap, so they stay
        // valid when the vector of owners grows.
        entries.push_back(templates.back().get());
    }
    auto* index = new BufferedTemplatesIndex(m, 2, entries.size(), entries.data());
    void* handle = toHandle(index);
    void* error = nullptr;
    RecordingStream name, form, at_form;
    VULTEX_FN(TemplatesIndex_getMethodName)(handle, &name, RecordingStream::callback, &error);
    EXPECT_EQ(VULTEX_FN(TemplatesIndex_size)(handle, &error), 3u);
    // Room for 4 is accepted without an error; a negative count is refused further down.
    VULTEX_FN(TemplatesIndex_reserveSearchMemory)(handle, 4, &error);
    void* at = VULTEX_FN(TemplatesIndex_at)(handle, 2, &error);
    ASSERT_EQ(takeCode(error), 0u);
    EXPECT_EQ(name.writes, (std::vector<Bytes>{Bytes{'M', 'e', 't', 'h', 'o', 'd', '_', '1', '2', '.', '1', '0', '0'}}));
    // The index is destroyed before its template is used: what TemplatesIndex_at returned is an
    // object of its own, which the caller frees separately below.
    VULTEX_FN(apiObject_destructor)(handle);
    VULTEX_FN(Template_save)(at, &at_form, RecordingStream::callback, &error);
    // The original is saved directly, without the export, so the comparison has a reference that
    // the export did not produce.
    templates[2]->save(form);
    EXPECT_EQ(at_form.bytes(), form.bytes());
    VULTEX_FN(apiObject_destructor)(at);

    // A new index for the refusals, as the first is already destroyed; the handle variable is
    // reused and is freed in the last line.
    auto* second = new BufferedTemplatesIndex(m, 1, entries.size(), entries.data());
    handle = toHandle(second);
    // Positions start at zero, so -1 is just below the range. The result is null and there is
    // nothing to free.
    EXPECT_EQ(VULTEX_FN(TemplatesIndex_at)(handle, -1, &error), nullptr);
    EXPECT_EQ(takeCode(error), 0xa5a7e1d6u);
    VULTEX_FN(TemplatesIndex_reserveSearchMemory)(handle, -1, &error);
    EXPECT_EQ(takeCode(error), 0x43231da3u);
    // A template in the index's place gives size 0, as a null handle does; only the codes tell the
    // two apart.
    EXPECT_EQ(VULTEX_FN(TemplatesIndex_size)(toHandle(templates[0].get()), &error), 0u);
    EXPECT_EQ(takeCode(error), 0x610f8926u);
    EXPECT_EQ(VULTEX_FN(TemplatesIndex_size)(nullptr, &error), 0u);
    EXPECT_EQ(takeCode(error), 0x4e554c4cu);
    VULTEX_FN(apiObject_destructor)(handle);
}
