// The dynamic template index exports: the service's makers, the index's operations through its
// handle, takeover by concatenation, and the Context functions that carry an index's address.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "api/components/context_template.h"
#include "api/components/export_handle.h"
#include "api/service.h"
#include "data/context/v2/context.h"
#include "modules/recognition/resizable_template_index_wrapper.h"
#include "modules/recognition/sync_resizable_template_index.h"
#include "modules/recognition/template_forms.h"
#include "recognizer/recognizer_test_support.h"
#include "support/caller_context.h"
#include "support/engine_error.h"
#include "support/held_call.h"
#include "support/project_conf.h"
#include "support/reported_error.h"
#include "support/template_streams.h"
#include "vultex/vultex.h"

namespace {

using namespace murn::vultex;
using qel::data::context::v2::Context;
using test_support::RecordingStream;
using vultex_test::makeBlockTemplate;
using vultex_test::takeCode;

using vultex_test::reportedCode;

// Expected from each function in the table of HandlesOfEachKind when the handle under test is
// null.
constexpr std::uint32_t kNullHandle = 0x4e554c4c;
// Expected when the handle under test is a live object of another kind, such as a ContextTemplate
// or a Context.
constexpr std::uint32_t kWrongHandle = 0x4b494e44;

// Holds what the tests hand to the C functions. Indexes made by emptyIndex are not kept here: each
// test destroys its own.
struct DynamicIndexFixture {
    VultexService service{test_support::kProjectConfFolder};  // nothing is read under its root
    // Keeps every template made by handleOf alive until the fixture ends. The unique_ptr matters:
    // the vector may move its elements as it grows, but the templates, whose addresses are out as
    // handles, stay where they are.
    std::vector<std::unique_ptr<ContextTemplate>> templates;

    // The fill shows up again as the first feature byte, which is how the tests tell one template
    // from another: handleOf(3) is recognised by a 3.
    void* handleOf(unsigned char fill, const char* method = "1000_1") {
        templates.push_back(std::make_unique<ContextTemplate>(makeBlockTemplate(method, fill)));
        // The conversion to apiObject comes before the one to void, because a handle is turned
        // back by casting to apiObject first. With another base address in the void pointer that
        // cast would be wrong.
        return static_cast<apiObject*>(templates.back().get());
    }
    void* emptyIndex(const char* json = "{}") {
        // The configuration lives only until this function returns, so the index may not depend on
        // it afterwards.
        const vultex_test::CallerContext config(Context::fromJsonString(json));
        void* e = nullptr;
        void* index =
            VULTEX_FN(VultexService_createDynamicTemplateIndex_2)(static_cast<apiObject*>(&service), config.handle(), &e);
        // Not fatal: on an error the test is marked failed but goes on with whatever handle came
        // back.
        EXPECT_EQ(takeCode(e), 0u);
        return index;
    }
};

// The uuid is not returned but written to a stream through a callback. The collected bytes carry
// their own length, so the string is built from the range and not from a terminated pointer.
std::string dynamicUuidAt(void* index, std::int64_t position) {
    RecordingStream out;
    void* e = nullptr;
    VULTEX_FN(DynamicTemplateIndex_at_by_index)(index, position, &out, RecordingStream::callback, &e);
    EXPECT_EQ(takeCode(e), 0u);
    const test_support::Bytes bytes = out.bytes();
    return std::string(bytes.begin(), bytes.end());
}

// Checks its own slot, so an unexpected refusal is reported apart from a wrong size.
std::int64_t dynamicSizeOf(void* index) {
    void* e = nullptr;
    const std::int64_t size = VULTEX_FN(DynamicTemplateIndex_size)(index, &e);
    EXPECT_EQ(takeCode(e), 0u);
    return size;
}

// Walks one index through its life with the default configuration, and then tries configurations
// the maker must refuse and the maker that starts from templates.
TEST(DynamicIndexExports, MakeAddReadRemove) {
    DynamicIndexFixture f;
    void* e = nullptr;
    void* index = f.emptyIndex();
    // An empty configuration gives a capacity of 1000 and, as read next, the method 1000_1.
    EXPECT_EQ(VULTEX_FN(DynamicTemplateIndex_capacity)(index, &e), 1000);
    RecordingStream name;
    VULTEX_FN(DynamicTemplateIndex_getMethodName)(index, &name, RecordingStream::callback, &e);
    const test_support::Bytes text = name.bytes();
    EXPECT_EQ(std::string(text.begin(), text.end()), "1000_1");

    VULTEX_FN(DynamicTemplateIndex_add_3)(index, f.handleOf(1), "a", &e);
    // Templates and uuids are matched by position in two arrays of equal length. After the single
    // add of "a" the order is a, b, c, so position 1 is "b".
    void* pair[] = {f.handleOf(2), f.handleOf(3)};
    const char* ids[] = {"b", "c"};
    VULTEX_FN(DynamicTemplateIndex_add_4)(index, pair, ids, 2, &e);
    ASSERT_EQ(takeCode(e), 0u);
    EXPECT_EQ(dynamicSizeOf(index), 3);
    EXPECT_EQ(dynamicUuidAt(index, 1), "b");
    // What comes back is a template the caller has to destroy. Its first feature byte is 3, the
    // fill given together with "c".
    void* copy = VULTEX_FN(DynamicTemplateIndex_at_by_uuid)(index, "c", &e);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(VULTEX_FN(ContextTemplate_size)(copy, &e), 296);
    EXPECT_EQ(static_cast<ContextTemplate*>(static_cast<apiObject*>(copy))->value.getFeatures()[0], 3);
    VULTEX_FN(ContextTemplate_destructor)(copy);
    // A uuid already held is refused and the template under it is not replaced. The next add fails
    // for another reason, a template of method 50_1 in an index of 1000_1, and has its own code.
    VULTEX_FN(DynamicTemplateIndex_add_3)(index, f.handleOf(4), "a", &e);
    EXPECT_EQ(takeCode(e), 0xa3851fcfu);
    VULTEX_FN(DynamicTemplateIndex_add_3)(index, f.handleOf(4, "50_1"), "d", &e);
    EXPECT_EQ(takeCode(e), 0xa3851f5fu);

    // An unknown uuid in the list is no error through C, and it does not stop the known one from
    // being removed: the size goes from 3 to 2.
    const char* removed[] = {"a", "nobody"};
    VULTEX_FN(DynamicTemplateIndex_remove_2)(index, removed, 2, &e);
    EXPECT_EQ(takeCode(e), 0u);
    EXPECT_EQ(dynamicSizeOf(index), 2);
    // Looking up a removed uuid is an error, unlike removing an unknown one.
    VULTEX_FN(DynamicTemplateIndex_at_by_uuid)(index, "a", &e);
    EXPECT_EQ(takeCode(e), 0xa3851f9fu);

    // "async" has to be a bool. The text "yes" is reported and not read as true.
    const vultex_test::CallerContext wrongType(Context::fromJsonString(R"({"async": "yes"})"));
    EXPECT_EQ(reportedCode([&](void** x) {
                  VULTEX_FN(VultexService_createDynamicTemplateIndex_2)(static_cast<apiObject*>(&f.service),
                                                                         wrongType.handle(), x);
              }),
              0xdcf87638u);
    // One configuration leaves "async" out and the other sets it, so an unknown method is refused
    // for both kinds of index with the same code.
    for (const char* json : {R"({"model_version": "1000_2"})", R"({"async": true, "model_version": "abc"})"}) {
        const vultex_test::CallerContext unknownMethod(Context::fromJsonString(json));
        EXPECT_EQ(reportedCode([&](void** x) {
                      VULTEX_FN(VultexService_createDynamicTemplateIndex_2)(static_cast<apiObject*>(&f.service),
                                                                             unknownMethod.handle(), x);
                  }),
                  qel::modules::kUnknownBlockMethodCode)
            << json;
    }
    // The configuration names 100_1 while the templates in `pair` are of 1000_1. Making the index
    // from them succeeds and holds both, although adding a template of another method to an
    // existing index is refused above.
    const vultex_test::CallerContext async(
        Context::fromJsonString(R"({"async": true, "capacity": 50, "model_version": "100_1"})"));
    void* made = VULTEX_FN(VultexService_createDynamicTemplateIndex_1)(static_cast<apiObject*>(&f.service), pair, ids,
                                                                       2, async.handle(), &e);
    ASSERT_EQ(takeCode(e), 0u);
    EXPECT_EQ(dynamicSizeOf(made), 2);
    VULTEX_FN(DynamicTemplateIndex_destructor)(made);
    VULTEX_FN(DynamicTemplateIndex_destructor)(index);
}

// Updating a person in either kind of index, through C: remove, then add under the same uuid, works
// at once; a removal of a uuid the index never held does not take a later template under it, and
// a capacity of ten million is made at once.
TEST(DynamicIndexExports, RemoveThenAddKeepsTheNewTemplate) {
    DynamicIndexFixture f;
    // The two texts differ only in "async", so the same steps run on both kinds of index.
    for (const char* json : {R"({"capacity": 10000000})", R"({"async": true, "capacity": 10000000})"}) {
        SCOPED_TRACE(json);
        void* e = nullptr;
        void* index = f.emptyIndex(json);
        // The first "alice" has fill 1 and the one added after the removal has fill 2, which lets
        // the lookup below tell the new template from a revived old one.
        VULTEX_FN(DynamicTemplateIndex_add_3)(index, f.handleOf(1), "alice", &e);
        // This comes before any add of "nobody". Were the removal remembered as pending, it would
        // strike the template added under that name below.
        VULTEX_FN(DynamicTemplateIndex_remove_1)(index, "nobody", &e);
        VULTEX_FN(DynamicTemplateIndex_remove_1)(index, "alice", &e);
        VULTEX_FN(DynamicTemplateIndex_add_3)(index, f.handleOf(2), "alice", &e);
        ASSERT_EQ(takeCode(e), 0u);
        for (const char* uuid : {"nobody", "x", "y"}) {  // each add of the async kind may start a merge
            VULTEX_FN(DynamicTemplateIndex_add_3)(index, f.handleOf(3), uuid, &e);
            ASSERT_EQ(takeCode(e), 0u);
        }
        // alice, nobody, x and y: the first alice is gone and the early removal of "nobody"
        // counted for nothing.
        EXPECT_EQ(dynamicSizeOf(index), 4);
        for (const char* uuid : {"alice", "nobody"}) {
            void* held = VULTEX_FN(DynamicTemplateIndex_at_by_uuid)(index, uuid, &e);
            ASSERT_EQ(takeCode(e), 0u) << uuid;
            // Expects 2 for alice, the second template, and 3 for nobody.
            EXPECT_EQ(static_cast<ContextTemplate*>(static_cast<apiObject*>(held))->value.getFeatures()[0],
                      std::string(uuid) == "alice" ? 2 : 3);
            VULTEX_FN(ContextTemplate_destructor)(held);
        }
        VULTEX_FN(DynamicTemplateIndex_destructor)(index);
    }
}

TEST(DynamicIndexExports, ConcatenationTakesOverTheOther) {
    DynamicIndexFixture f;
    void* e = nullptr;
    // One index is synchronous and the other asynchronous, so the takeover is also tried across
    // the two kinds.
    void* first = f.emptyIndex();
    void* second = f.emptyIndex(R"({"async": true})");
    VULTEX_FN(DynamicTemplateIndex_add_3)(first, f.handleOf(1), "a", &e);
    VULTEX_FN(DynamicTemplateIndex_add_3)(second, f.handleOf(2), "b", &e);
    // With itself: refused before any change.
    EXPECT_EQ(reportedCode([&](void** x) { VULTEX_FN(DynamicTemplateIndex_concatenate)(first, first, x); }), 0x7c6e5a02u);
    // The size is still 1, so the refused self-concatenation neither doubled nor emptied the
    // index.
    EXPECT_EQ(dynamicSizeOf(first), 1);
    VULTEX_FN(DynamicTemplateIndex_concatenate)(first, second, &e);
    ASSERT_EQ(takeCode(e), 0u);
    EXPECT_EQ(dynamicSizeOf(first), 2);
    // The other holds nothing now: every call but destruction is refused.
    EXPECT_EQ(reportedCode([&](void** x) { VULTEX_FN(DynamicTemplateIndex_size)(second, x); }), 0x7c6e5a01u);
    EXPECT_EQ(reportedCode([&](void** x) { VULTEX_FN(DynamicTemplateIndex_add_3)(second, f.handleOf(3), "c", x); }),
              0x7c6e5a01u);
    // Even an emptied index still has a handle to destroy. Doing it before the next read shows
    // that `first` does not depend on the other for the template it took over.
    VULTEX_FN(DynamicTemplateIndex_destructor)(second);
    EXPECT_EQ(dynamicUuidAt(first, 1), "b");
    VULTEX_FN(DynamicTemplateIndex_destructor)(first);
}

TEST(DynamicIndexExports, WrapperReportsMissingUuids) {
    // Works on the C++ wrapper directly, because the list of uuids not found is not visible
    // through the C removal used above.
    ResizableTemplateIndexWrapper wrapper(std::make_unique<qel::modules::SyncResizableTemplateIndex>(4, "1000_1"));
    wrapper.add(makeBlockTemplate("1000_1", 1), "a");
    // Starts with an entry so that the result shows whether the set is replaced or added to. It
    // ends as just "z", without "earlier".
    std::unordered_set<std::string> missing = {"earlier"};
    // False means that some uuid was not found, not that nothing happened: "a" is removed all the
    // same and the size drops to 0.
    EXPECT_FALSE(wrapper.remove({"a", "z"}, &missing));
    EXPECT_EQ(missing, (std::unordered_set<std::string>{"z"}));
    EXPECT_EQ(wrapper.size(), 0);
    // With nothing to remove nothing can be missing, so the answer is true. The set may be left
    // out by passing null.
    EXPECT_TRUE(wrapper.remove({}, nullptr));
}

TEST(DynamicIndexExports, ContextsCarryTheIndexAndTemplates) {
    DynamicIndexFixture f;
    void* e = nullptr;
    void* index = f.emptyIndex();
    const vultex_test::CallerContext context;
    // A fresh, empty Context answers no, without an error.
    EXPECT_EQ(QELContext_isDynamicTemplateIndex(context.handle(), &e), 0);
    QELContext_putDynamicTemplateIndex(context.handle(), index, &e);
    ASSERT_EQ(takeCode(e), 0u);
    EXPECT_EQ(QELContext_isDynamicTemplateIndex(context.handle(), &e), 1);
    // The very same address comes back, so the Context carries a reference and no copy. The index
    // is still the test's to destroy at the end.
    EXPECT_EQ(QELContext_getDynamicTemplateIndex(context.handle(), &e), index);
    // A ContextTemplate put into a Context comes back as a ContextTemplate of its own.
    const vultex_test::CallerContext holder;
    QELContext_putContextTemplate(holder.handle(), f.handleOf(9), &e);
    // Needs a destruction of its own, separate from the template in the fixture and from the
    // Context it was read from.
    void* back = QELContext_getContextTemplate(holder.handle(), &e);
    ASSERT_EQ(takeCode(e), 0u);
    EXPECT_EQ(VULTEX_FN(ContextTemplate_size)(back, &e), 296);
    EXPECT_EQ(takeCode(e), 0u);
    VULTEX_FN(ContextTemplate_destructor)(back);
    VULTEX_FN(DynamicTemplateIndex_destructor)(index);
}

TEST(DynamicIndexExports, HandlesOfEachKind) {
    DynamicIndexFixture f;
    void* index = f.emptyIndex();
    const vultex_test::CallerContext context;
    void* const notIndex = f.handleOf(1);  // a live public object of another kind
    // In each entry h takes the place under test and the rest is valid. The entry for add_1 passes
    // a ContextTemplate, which that function refuses with another code, as checked below, so the
    // expected codes also require the index to be examined before the template.
    const std::vector<std::pair<const char*, std::function<void(void*, void**)>>> functions = {
        {"add_1", [&](void* h, void** e) { VULTEX_FN(DynamicTemplateIndex_add_1)(h, f.handleOf(1), "u", e); }},
        {"add_3", [&](void* h, void** e) { VULTEX_FN(DynamicTemplateIndex_add_3)(h, f.handleOf(1), "u", e); }},
        {"remove_1", [](void* h, void** e) { VULTEX_FN(DynamicTemplateIndex_remove_1)(h, "u", e); }},
        {"concatenate", [&](void* h, void** e) { VULTEX_FN(DynamicTemplateIndex_concatenate)(h, index, e); }},
        {"concatenate's other", [&](void* h, void** e) { VULTEX_FN(DynamicTemplateIndex_concatenate)(index, h, e); }},
        {"size", [](void* h, void** e) { VULTEX_FN(DynamicTemplateIndex_size)(h, e); }},
        {"capacity", [](void* h, void** e) { VULTEX_FN(DynamicTemplateIndex_capacity)(h, e); }},
        {"at_by_uuid", [](void* h, void** e) { VULTEX_FN(DynamicTemplateIndex_at_by_uuid)(h, "u", e); }},
        {"get", [](void* h, void** e) { VULTEX_FN(DynamicTemplateIndex_get)(h, 0, e); }},
        {"putDynamicTemplateIndex", [&](void* h, void** e) { QELContext_putDynamicTemplateIndex(context.handle(), h, e); }},
    };
    for (const auto& named : functions) {
        SCOPED_TRACE(named.first);
        const auto& call = named.second;
        EXPECT_EQ(reportedCode([&](void** e) { call(nullptr, e); }), kNullHandle);
        EXPECT_EQ(reportedCode([&](void** e) { call(notIndex, e); }), kWrongHandle);
        // A Context comes from another family of handles than the index and its templates, and
        // must be recognised as foreign as well.
        EXPECT_EQ(reportedCode([&](void** e) { call(context.handle(), e); }), kWrongHandle);
    }
    // An object-interface template is wanted by add_1: a ContextTemplate is of the wrong kind.
    EXPECT_EQ(reportedCode([&](void** e) { VULTEX_FN(DynamicTemplateIndex_add_1)(index, notIndex, "u", e); }),
              0x2b086de7u);
    VULTEX_FN(DynamicTemplateIndex_destructor)(context.handle());  // not an index: nothing happens
    // Destroying null is accepted too. Only the last call has an index to free.
    VULTEX_FN(DynamicTemplateIndex_destructor)(nullptr);
    VULTEX_FN(DynamicTemplateIndex_destructor)(index);
}

// add_1 and add_2 take object-interface templates of the eight block methods: one of another
// method is refused naming its method and the eight, and the index is left as it was.
TEST(DynamicIndexExports, ObjectInterfaceTemplatesOfAnotherMethodAreNamed) {
    const recognizer_test::ConfTree tree;
    DynamicIndexFixture f;
    // The index is of method 50_1, so the first case fits it and the other two are refused for
    // their method.
    void* index = f.emptyIndex(R"({"model_version": "50_1"})");
    const std::string eight =
        "method12v1000 (1000_1), method12v100 (100_1), method12v50 (50_1), method12v30 (30_1), method12v1000m "
        "(1000m_1), method12v100m (100m_1), method12v50m (50m_1), method12v30m (30m_1)";
    // An empty expected text stands for success. The other texts end before the wrap code, which
    // is added later because it depends on the function called.
    const std::pair<const char*, std::string> cases[] = {
        {"method12v50", ""},
        {"method10v30", "Assertion failed (the template is of method Method_10.30: a dynamic index takes templates of "
                        "recognizers of the block methods " + eight + "), error code: 0xc53c94c8."},
        {"method6v7", "Assertion failed (the template is of method Method_6.7: a dynamic index takes templates of "
                      "recognizers of the block methods " + eight + "), error code: 0xc53c94c8."},
    };
    // A slot without an error gives an empty string, so success and refusal can be compared in the
    // same way.
    const auto messageOf = [](void* error) { return error ? recognizer_test::reported(error).message : std::string(); };
    std::int64_t added = 0;
    for (const auto& [method, expected] : cases) {
        SCOPED_TRACE(method);
        const std::string path = tree.method(std::string(method) + ".yml", method);
        void* e = nullptr;
        // The service makes the recognizer and the recognizer loads the template. Locals are
        // destroyed in reverse order, so the template goes first and the service last.
        const export_test::Handle service(VULTEX_FN(VultexService_constructor2)(tree.conf.c_str(), nullptr, nullptr, &e));
        const export_test::Handle recognizer(VULTEX_FN(VultexService_createRecognizer2)(
            service.get(), path.c_str(), 0, nullptr, nullptr, 0, 1, 0, &e));
        ASSERT_TRUE(recognizer) << recognizer_test::reported(e).message;
        test_support::BytesStream saved(recognizer_test::savedTemplate(*findMethod(method), 0.01f));
        const export_test::Handle templ(
            VULTEX_FN(Recognizer_loadTemplate)(recognizer.get(), &saved, test_support::BytesStream::callback, &e));
        ASSERT_TRUE(templ) << recognizer_test::reported(e).message;
        // The two adds use different uuids, the method name and "listed". With the same one the
        // second add could be refused as a duplicate and not for its method.
        VULTEX_FN(DynamicTemplateIndex_add_1)(index, templ.get(), method, &e);
        void* listed[] = {templ.get()};
        const char* uuids[] = {"listed"};
        // Kept apart from `e` because both messages are compared, and they differ in the wrap
        // code.
        void* listedError = nullptr;
        VULTEX_FN(DynamicTemplateIndex_add_2)(index, listed, uuids, 1, &listedError);
        const std::string refusal = expected;  // a structured binding is not captured before C++20
        // Completes the expected message for one function. An empty refusal stays empty, since
        // success has no wrap code to show.
        const auto withWrap = [&](const char* wrap) {
            return refusal.empty() ? refusal : refusal + " wrap code: " + wrap + ". sdk version: 3.25.0.";
        };
        EXPECT_EQ(messageOf(e), withWrap("0xa58ccf82"));
        EXPECT_EQ(messageOf(listedError), withWrap("0xa58ccf81"));
        // Both adds succeeded, one through each function. The count goes from 0 to 2 with the
        // first case and stays at 2, which shows that the refused adds stored nothing.
        if (expected.empty()) added += 2;
        EXPECT_EQ(dynamicSizeOf(index), added);
    }
    VULTEX_FN(DynamicTemplateIndex_destructor)(index);
}

// A synchronous index whose adds of the vector form first run `action`.
class HeldSyncIndex : public qel::modules::SyncResizableTemplateIndex {
public:
    // The same capacity and method as the plain indexes of the threaded test, so templates and
    // concatenation fit.
    HeldSyncIndex() : SyncResizableTemplateIndex(4, "1000_1") {}
    using SyncResizableTemplateIndex::add;
    // The action runs before anything is stored, so an add held here has started but has not
    // changed the tables. The test relies on the wrapper's single add arriving in this form too;
    // otherwise the gate would never be entered.
    std::int64_t add(const std::vector<qel::data::Template>& templates, const std::vector<std::string>& uuids) override {
        if (action) action();
        return SyncResizableTemplateIndex::add(templates, uuids);
    }

    // Empty means a plain add. It is set before the adding thread starts and cleared after that
    // thread is joined, so it needs no lock.
    std::function<void()> action;
};

// While an add runs on a synchronous index, every other call on its tables is refused at once with
// the kind's busy error and changes nothing; its size, method name and a search's visit are served
// beside it. Once the add has returned, each of those calls is served again.
TEST(DynamicIndexExportsThreaded, ASynchronousIndexServesOneTableCallAtATime) {
    using qel::modules::SyncResizableTemplateIndex;
    using vultex_test::EngineError;
    using vultex_test::errorOf;
    auto owned = std::make_unique<HeldSyncIndex>();
    // Taken before the index moves into the wrapper, as the only way to set the action later. It
    // is valid as long as the wrapper holds the index.
    HeldSyncIndex& inner = *owned;
    ResizableTemplateIndexWrapper index(std::move(owned));
    index.add(makeBlockTemplate("1000_1", 1), "a");
    // The source of the concatenation. It is checked after the refusals to still hold its one
    // template.
    ResizableTemplateIndexWrapper giver(std::make_unique<SyncResizableTemplateIndex>(4, "1000_1"));
    giver.add(makeBlockTemplate("1000_1", 2), "g");
    // The arrays below only point at this template. The add of arrays is called twice, once
    // refused and once served, so all three have to last to the end of the test.
    const qel::data::Template listed = makeBlockTemplate("1000_1", 3);
    const qel::data::Template* const listedTemplates[1] = {&listed};
    const char* const listedUuids[1] = {"c"};
    // Last, the removal: the reads before it find "a".
    const std::vector<std::pair<const char*, std::function<void()>>> tableCalls = {
        {"add", [&] { index.add(makeBlockTemplate("1000_1", 4), "b"); }},
        {"add of arrays", [&] { index.add(listedTemplates, listedUuids, 1); }},
        {"concatenate", [&] { index.concatenate(giver); }},
        {"uuid at a position", [&] { index.at(std::int64_t{0}); }},
        {"template of a uuid", [&] { index.at("a"); }},
        {"template at a position", [&] { index.get(0); }},
        {"capacity", [&] { index.capacity(); }},
        {"remove", [&] { index.remove("a"); }},
    };

    test_support::HeldCall gate;
    inner.action = gate.action();
    std::thread held([&] { index.add(makeBlockTemplate("1000_1", 5), "held"); });
    // Waits until the add is really inside the action. Without this the calls below could come
    // first and be served.
    gate.entered.get_future().wait();
    // These calls run on the thread that later opens the gate. If one of them waited for its turn
    // and was not refused, the test would hang here.
    for (const auto& [name, call] : tableCalls) {
        EXPECT_EQ(errorOf(call),
                  (EngineError{0x92a4d244, "Error 'a synchronous DynamicTemplateIndex serves one call at a time: another "
                                           "call on it is in progress', error code: 0x92a4d244."}))
            << name;
    }
    // Only "a" counts: the held add has stored nothing yet, and none of the refused calls changed
    // the tables.
    EXPECT_EQ(index.size(), 1);
    EXPECT_EQ(index.getMethodName(), "1000_1");
    {
        // The visit ends with this block, before the held add is let go, so that add never has to
        // wait for it.
        const qel::modules::LockedIndexParts search(index);
        EXPECT_EQ((*search.begin()).size(), 1);
    }
    gate.release.set_value();
    held.join();
    // The refused concatenation must not have emptied its source on the way.
    EXPECT_EQ(giver.size(), 1);

    // The later adds pass through the same action, and the gate has already been used. Clearing it
    // lets them run straight through.
    inner.action = nullptr;
    for (const auto& [name, call] : tableCalls) EXPECT_FALSE(errorOf(call).raised) << name;
    // Starts from a and held, 2 templates. Adding b, c and g makes 5, and removing "a" leaves 4.
    EXPECT_EQ(index.size(), 4);  // held, b, c and g: "a" removed
}

// A caller saves an asynchronous index by position. With no further call, positions 0 to
// size - 1 soon name every template once: after many removals, and after a concatenation into the
// idle index (read until they do, for many seconds at most).
TEST(DynamicIndexExportsThreaded, PositionsNameEveryTemplateSoonAfterTheLastCall) {
    DynamicIndexFixture f;
    void* e = nullptr;
    // Size and positions are read by separate calls, and an asynchronous index may change its
    // parts between them. A refused read therefore gives an empty list, which matches none of the
    // expected ones and so counts as not ready yet. Sorting makes the comparison independent of
    // the order of positions.
    const auto savedByPosition = [](void* index) {
        std::vector<std::string> uuids;
        void* x = nullptr;
        const std::int64_t size = VULTEX_FN(DynamicTemplateIndex_size)(index, &x);
        bool refused = takeCode(x) != 0;
        for (std::int64_t i = 0; i < size && !refused; ++i) {
            RecordingStream out;
            VULTEX_FN(DynamicTemplateIndex_at_by_index)(index, i, &out, RecordingStream::callback, &x);
            refused = takeCode(x) != 0;
            const test_support::Bytes bytes = out.bytes();
            uuids.emplace_back(bytes.begin(), bytes.end());
        }
        if (refused) uuids.clear();
        std::sort(uuids.begin(), uuids.end());
        return uuids;
    };
    // Asks again every 10 milliseconds for up to 30 seconds. The result comes from one more read
    // after the loop, so the state must also last beyond the first match.
    const auto eventuallySaved = [&](void* index, std::vector<std::string> expected) {
        std::sort(expected.begin(), expected.end());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (savedByPosition(index) != expected && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return savedByPosition(index) == expected;
    };
    void* index = f.emptyIndex(R"({"async": true})");
    // One template serves for every uuid, because only the uuids are compared.
    void* templ = f.handleOf(1);
    std::vector<std::string> held;
    for (int i = 0; i < 300; ++i) {
        const std::string uuid = "t" + std::to_string(i);
        VULTEX_FN(DynamicTemplateIndex_add_3)(index, templ, uuid.c_str(), &e);
        ASSERT_EQ(takeCode(e), 0u);
        held.push_back(uuid);
    }
    // Has to hold before the removals start, or a later failure could not be put down to them.
    ASSERT_TRUE(eventuallySaved(index, held));
    // Removes t0, t3 and so on up to t297: 100 of the 300, spread over the whole index and not
    // taken from one end.
    for (int i = 0; i < 300; i += 3) {
        VULTEX_FN(DynamicTemplateIndex_remove_1)(index, ("t" + std::to_string(i)).c_str(), &e);
        ASSERT_EQ(takeCode(e), 0u);
    }
    // Repeats the rule of the loop above on the text: "t12" gives 12, which is divisible by 3, so
    // it is dropped. The two must stay in step.
    const auto removed = [](const std::string& uuid) { return std::stoi(uuid.substr(1)) % 3 == 0; };
    held.erase(std::remove_if(held.begin(), held.end(), removed), held.end());
    EXPECT_TRUE(eventuallySaved(index, held)) << "after removals";

    void* other = f.emptyIndex(R"({"async": true})");
    // The prefix "c" keeps these uuids distinct from the "t" ones. The expected list grows to 250.
    for (int i = 0; i < 50; ++i) {
        const std::string uuid = "c" + std::to_string(i);
        VULTEX_FN(DynamicTemplateIndex_add_3)(other, templ, uuid.c_str(), &e);
        ASSERT_EQ(takeCode(e), 0u);
        held.push_back(uuid);
    }
    VULTEX_FN(DynamicTemplateIndex_concatenate)(index, other, &e);
    ASSERT_EQ(takeCode(e), 0u);
    // Destroyed before the positions are read, so what was taken over must live on in `index`
    // alone.
    VULTEX_FN(DynamicTemplateIndex_destructor)(other);
    EXPECT_TRUE(eventuallySaved(index, held)) << "after a concatenation";
    VULTEX_FN(DynamicTemplateIndex_destructor)(index);
}

// A search visiting the parts of `other` holds its hand-over back until the visit ends: the
// parts stay those of a live index, and the concatenation then takes every template over.
TEST(DynamicIndexExportsThreaded, AVisitOfTheOthersPartsHoldsItsHandOverBack) {
    using qel::modules::SyncResizableTemplateIndex;
    const qel::data::Template held = makeBlockTemplate("1000_1", 1);
    ResizableTemplateIndexWrapper target(std::make_unique<SyncResizableTemplateIndex>(4, "1000_1"));
    ResizableTemplateIndexWrapper other(std::make_unique<SyncResizableTemplateIndex>(4, "1000_1"));
    other.add(held, "a");
    // Written by the concatenating thread and read by this one while both run, hence atomic.
    std::atomic<bool> concatenated{false};
    // Declared outside the block so that it can be joined after the visit has ended. Joining
    // inside would wait for a concatenation that itself waits for the visit.
    std::thread concatenation;
    {
        const qel::modules::LockedIndexParts visit(other);
        concatenation = std::thread([&] {
            target.concatenate(other);
            concatenated = true;
        });
        // Gives the other thread time to reach the hand-over. The check after it shows only that
        // the concatenation has not finished, which must hold however slowly that thread starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(concatenated);
        EXPECT_EQ(visit.size(), 1u);
        EXPECT_EQ((*visit.begin()).size(), 1);
        // The owner still answers for the part, and nothing in it is marked as removed.
        EXPECT_TRUE(visit.owner().removedPositions(*visit.begin()).empty());
    }
    // The visit ended with the block above, so the concatenation can now complete and the join
    // returns.
    concatenation.join();
    EXPECT_EQ(target.size(), 1);
    EXPECT_EQ(vultex_test::errorOf([&] { other.size(); }), (vultex_test::EngineError{0x7c6e5a01, ""}));
}

// While `other` is being handed over (its hand-over waiting for a visit), a concatenation that
// would give to it or take it is refused with 0x7c6e5a03 before anything changes.
TEST(DynamicIndexExportsThreaded, ConcatenationsWithAnIndexBeingHandedOverAreRefused) {
    using qel::modules::SyncResizableTemplateIndex;
    using vultex_test::EngineError;
    using vultex_test::errorOf;
    const auto index = [] {
        return std::make_unique<ResizableTemplateIndexWrapper>(std::make_unique<SyncResizableTemplateIndex>(4, "1000_1"));
    };
    const auto target = index(), other = index(), third = index();
    other->add(makeBlockTemplate("1000_1", 1), "a");
    third->add(makeBlockTemplate("1000_1", 3), "c");
    // Counts the indexes `other` absorbed before its hand-over began. The number depends on
    // timing, so the final size is worked out from it.
    int taken = 0;
    std::thread handOver;
    {
        // A search's hold on `other`, without its parts' locks (a change of `other` waits for those).
        const auto visit = other->visit();
        handOver = std::thread([&] { target->concatenate(*other); });
        // `other` takes others in until its hand-over begins.
        EngineError refusal{0, "", false};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Nothing announces that the hand-over has begun, so it is found by trying: `other` is
        // given one small index after another until it refuses. The deadline keeps a missing
        // refusal from looping forever.
        while (!refusal.raised && std::chrono::steady_clock::now() < deadline) {
            const auto giver = index();
            // Numbered uuids, g0, g1 and so on, so that no two givers bring the same one.
            giver->add(makeBlockTemplate("1000_1", 2), "g" + std::to_string(taken));
            refusal = errorOf([&] { other->concatenate(*giver); });
            if (refusal.raised) {
                // A refusal must come before anything moves: the giver still has its template.
                EXPECT_EQ(giver->size(), 1);
            } else {
                ++taken;
            }
        }
        EXPECT_EQ(refusal, (EngineError{0x7c6e5a03, ""}));
        if (refusal.code == 0x7c6e5a03) {  // otherwise taking `other` would wait for the visit
            EXPECT_EQ(errorOf([&] { third->concatenate(*other); }), (EngineError{0x7c6e5a03, ""}));
            // The index that tried to take `other` keeps exactly what it had.
            EXPECT_EQ(third->size(), 1);
        }
    }
    // Outside the block, because the hand-over cannot finish while the visit is held.
    handOver.join();
    // The template "a" and one for each giver that was accepted: with two accepted, the size is 3.
    EXPECT_EQ(target->size(), 1 + taken);
}

// Adders keep adding to both indexes while `other` is concatenated into `target`: every add that
// succeeded is in `target` afterwards, and an add to `other` that comes too late is refused.
TEST(DynamicIndexExportsThreaded, AddersRunThroughTheHandOver) {
    DynamicIndexFixture f;
    // How the threads interleave differs from run to run, so several rounds give the race more
    // chances to show itself.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        void* target = f.emptyIndex(R"({"async": true})");
        void* other = f.emptyIndex(R"({"async": true})");
        void* e = nullptr;
        VULTEX_FN(DynamicTemplateIndex_add_3)(target, f.handleOf(1), "first", &e);
        ASSERT_EQ(takeCode(e), 0u);
        // Each thread writes only to its own record, and the main thread reads the records after
        // joining. No lock is needed for them.
        struct Adder {
            void* index;
            void* templ;
            std::vector<std::string> added;
            std::uint32_t refusal = 0;
        };
        // Two threads add to the index being given away and one to the index that takes it. The
        // vector is complete before any thread starts, so the references into it stay valid.
        std::vector<Adder> adders = {{other, f.handleOf(2), {}}, {other, f.handleOf(3), {}}, {target, f.handleOf(4), {}}};
        std::atomic<bool> handedOver{false};
        std::atomic<int> addsToOther{0};
        std::vector<std::thread> threads;
        for (std::size_t a = 0; a < adders.size(); ++a) {
            // The position is captured by value because the loop variable changes while the thread
            // is starting. Everything else is shared by reference.
            threads.emplace_back([&, a] {
                Adder& adder = adders[a];
                const bool toOther = adder.index == other;
                // The two kinds of adder stop differently. Those on `other` go on until an add is
                // refused, and the one on `target` until it sees the flag, which is set only after
                // the concatenation.
                for (int i = 0; toOther || !handedOver; ++i) {
                    // The thread's number comes first, as in "1-17", so uuids never collide, even
                    // once both indexes are joined.
                    const std::string uuid = std::to_string(a) + "-" + std::to_string(i);
                    void* x = nullptr;
                    VULTEX_FN(DynamicTemplateIndex_add_3)(adder.index, adder.templ, uuid.c_str(), &x);
                    adder.refusal = takeCode(x);
                    if (adder.refusal != 0) break;
                    // Recorded only after the add reported success, so the list is exactly what
                    // has to be found in `target` later.
                    adder.added.push_back(uuid);
                    if (toOther) ++addsToOther;
                }
            });
        }
        while (addsToOther < 200) std::this_thread::yield();
        // Starts once at least 200 adds to `other` have gone through, with the adders still at
        // work, so the hand-over meets adds in progress.
        VULTEX_FN(DynamicTemplateIndex_concatenate)(target, other, &e);
        EXPECT_EQ(takeCode(e), 0u);
        handedOver = true;
        // The adders on `other` end by themselves, since the emptied index refuses their next add.
        for (std::thread& t : threads) t.join();
        // Only after the joins, as the adders were using this handle until then.
        VULTEX_FN(DynamicTemplateIndex_destructor)(other);
        // Starts at 1 for the template "first", which was added before the threads.
        std::int64_t added = 1;
        for (const Adder& adder : adders) {
            EXPECT_EQ(adder.refusal, adder.index == other ? 0x7c6e5a01u : 0u);
            added += static_cast<std::int64_t>(adder.added.size());
            for (const std::string& uuid : adder.added) {
                void* held = VULTEX_FN(DynamicTemplateIndex_at_by_uuid)(target, uuid.c_str(), &e);
                ASSERT_EQ(takeCode(e), 0u) << uuid;
                VULTEX_FN(ContextTemplate_destructor)(held);
            }
        }
        // Every recorded uuid was found above. The equal size adds that nothing else is there: no
        // template arrived twice, and none whose add was reported as refused.
        EXPECT_EQ(dynamicSizeOf(target), added);
        VULTEX_FN(DynamicTemplateIndex_destructor)(target);
    }
}

}  // namespace
