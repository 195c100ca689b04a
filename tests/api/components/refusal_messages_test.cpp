// Refusals as a caller of the C interface reads them: each message names what it refuses (the
// key, the uuid, the position, both methods) and carries no text of a library or of a C++ type.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "api/components/context_template.h"
#include "api/components/export_handle.h"
#include "api/service.h"
#include "data/context/v2/context.h"
#include "modules/recognition/blocks/template_index_module.h"
#include "modules/recognition/resizable_template_index_wrapper.h"
#include "modules/recognition/template_forms.h"
#include "recognizer/method_params.h"
#include "recognizer/recognizer_test_support.h"
#include "support/caller_context.h"
#include "support/reported_error.h"
#include "support/temp_path.h"
#include "support/template_streams.h"
#include "vultex/vultex.h"

namespace {

using namespace murn::vultex;
using export_test::Handle;
using qel::data::context::v2::Context;
using test_support::BytesStream;
using test_support::RecordingStream;
using vultex_test::CallerContext;

// Texts no message may carry: a standard library's own and C++ type names.
const char* const kForeignTexts[] = {"::", "std", "unordered_map", "map::at", "long long", "shared_ptr"};

// Runs the call with an empty exception slot and returns just the text of what it reported; the
// code is dropped because these tests are about wording.
std::string messageOf(const std::function<void(void**)>& call) {
    void* exception = nullptr;
    call(&exception);
    return vultex_test::takeCodeAndMessage(exception).second;
}

// A service whose root holds the blocks' ROC file, its blocks, and two dynamic indexes holding "a".
class Installation {
public:
    // Builds the folder before the service, which is given that folder as its configuration path.
    // The steps are checked with EXPECT, as a constructor cannot use the ASSERT forms, which
    // return from the function.
    Installation() : root(test_support::uniqueTempPath("messages_root")) {
        std::filesystem::create_directories(root + "/conf/vultex");
        std::filesystem::copy_file(std::string(VULTEX_SOURCE_DIR) + "/conf/block_roc_tables.xml",
                                   root + "/conf/vultex/block_roc_tables.xml");
        service = std::make_unique<VultexService>((root + "/conf/vultex").c_str());
        // The order false, true is what makes indexes[0] the synchronous index and indexes[1] the
        // asynchronous one; the test picks them by these places.
        for (bool async : {false, true}) {
            const CallerContext config(Context::createObject({{"async", async}}));
            void* e = nullptr;
            void* index = VULTEX_FN(VultexService_createDynamicTemplateIndex_2)(toHandle(service.get()),
                                                                                config.handle(), &e);
            EXPECT_EQ(vultex_test::takeCode(e), 0u);
            void* one = newContextTemplate(vultex_test::makeBlockTemplate("1000_1", 1));
            VULTEX_FN(DynamicTemplateIndex_add_3)(index, one, "a", &e);
            EXPECT_EQ(vultex_test::takeCode(e), 0u);
            // The template is freed straight after the add, so the index has to hold what it needs
            // by itself and not through the caller's object.
            VULTEX_FN(ContextTemplate_destructor)(one);
            indexes.push_back(index);
        }
    }
    // Blocks go first, then the indexes, then the folder. The service is a member, so it is
    // destroyed after this body has run and outlives the blocks and indexes made through it.
    ~Installation() {
        for (void* block : blocks) QELProcessingBlock_destroy(block);
        for (void* index : indexes) VULTEX_FN(DynamicTemplateIndex_destructor)(index);
        std::filesystem::remove_all(root);
    }
    // The raw handles are freed in the destructor, so a copy would free them a second time.
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    // Makes a block of the given unit type and stores it in blocks at once. The returned handle is
    // borrowed: the destructor frees it, and callers must not.
    void* block(const char* unit) {
        const CallerContext config(Context::createObject({{"unit_type", unit}, {"modification", "1000"}}));
        void* e = nullptr;
        blocks.push_back(
            VULTEX_FN(VultexService_ProcessingBlock_createProcessingBlock)(toHandle(service.get()), config.handle(), &e));
        EXPECT_EQ(vultex_test::takeCode(e), 0u) << unit;
        return blocks.back();
    }
    // The message of `unit`'s run on `data`.
    std::string run(const char* unit, const Context& data) {
        // The block is made outside messageOf, so a failure to create it is reported by block()
        // and cannot be taken for the message of the run.
        void* made = block(unit);
        const CallerContext handed(data);
        return messageOf([&](void** e) { QELProcessingBlock_processContext(made, handed.handle(), e); });
    }

    const std::string root;
    std::unique_ptr<VultexService> service;
    std::vector<void*> indexes;  // synchronous, asynchronous
    std::vector<void*> blocks;
};

// ContextTemplate_convert of a Context `fill` makes through the C functions.
std::string convertMessage(const std::function<void(void* root)>& fill) {
    // The root is built with the C functions and not as a C++ Context, because the cases differ in
    // how the blob was put in. The message is taken before the root is destroyed.
    void* e = nullptr;
    void* root = QELContext_create(&e);
    fill(root);
    const std::string message = messageOf([&](void** x) { VULTEX_FN(ContextTemplate_convert)(root, x); });
    QELContext_destroy(root);
    return message;
}

// The object interface's recognizer of `impl_name` and a template of another method it is given.
struct ObjectInterface {
    // The member order matters. Each initializer uses members above it: the tree gives the method
    // files and the service, the service the recognizers, the recognizers the templates.
    // Destruction runs the other way, so templates go before their recognizers and the tree goes
    // last.
    recognizer_test::ConfTree tree;
    const std::string ownMethod = tree.method("own.yml", "method12v50");
    const std::string otherMethod = tree.method("other.yml", "method12v30");
    Handle service = makeService(tree);
    Handle recognizer = make(ownMethod);
    // A second recognizer, of method12v30, exists only to load a template of that method; the
    // cases then offer this template to the first recognizer.
    Handle other = make(otherMethod);
    Handle own = load(recognizer, "method12v50");
    Handle foreign = load(other, "method12v30");

    static Handle makeService(const recognizer_test::ConfTree& tree) {
        void* e = nullptr;
        Handle made(VULTEX_FN(VultexService_constructor2)(tree.conf.c_str(), nullptr, nullptr, &e));
        EXPECT_EQ(vultex_test::takeCode(e), 0u);
        return made;
    }
    Handle make(const std::string& path) {
        void* e = nullptr;
        Handle r(VULTEX_FN(VultexService_createRecognizer2)(service.get(), path.c_str(), 0, nullptr, nullptr, 0, 1, 0, &e));
        EXPECT_EQ(vultex_test::takeCode(e), 0u) << path;
        return r;
    }
    // Loads a saved template of method impl through the recognizer `by`. The two must be of the
    // same method, as a refused load fails the check on the code.
    static Handle load(const Handle& by, const char* impl) {
        BytesStream bytes(recognizer_test::savedTemplate(*findMethod(impl), 0.01f));
        void* e = nullptr;
        Handle t(VULTEX_FN(Recognizer_loadTemplate)(by.get(), &bytes, BytesStream::callback, &e));
        EXPECT_EQ(vultex_test::takeCode(e), 0u) << impl;
        return t;
    }
};

TEST(RefusalMessages, NameWhatIsRefusedInTheCallersWords) {
    Installation installed;
    ObjectInterface objects;
    // Takes the data by value and returns the completed copy, so an object such as knnAsText is
    // left unchanged. The queries are a proper template, which leaves the index or the knn as the
    // only thing to refuse.
    const auto withIndex = [](Context data, const Context& index) {
        data["template_index"] = index;
        data["queries"] = std::make_shared<qel::data::Template>(vultex_test::makeBlockTemplate("1000_1", 2));
        return data;
    };
    // Gives each side a template of the named method, so the pair is complete and the block can
    // object only to the two methods differing.
    const auto pair = [](const char* first, const char* second) {
        Context data;
        data["template1"]["template"] = std::make_shared<qel::data::Template>(vultex_test::makeBlockTemplate(first, 1));
        data["template2"]["template"] = std::make_shared<qel::data::Template>(vultex_test::makeBlockTemplate(second, 1));
        return data;
    };
    // The digits are those of a usable number, but the value is a text; the refusal has to come
    // from its type.
    Context knnAsText;
    knnAsText["knn"] = "3";
    void* sync = installed.indexes[0];
    void* async = installed.indexes[1];
    // Goes from the handle to the wrapper and then to its ResizableTemplateIndex base, so the
    // pointer is the right one for that base. Put into a Context it is a bare address, and the
    // message is expected to say so.
    auto* asAddress = static_cast<qel::modules::ResizableTemplateIndex*>(static_cast<ResizableTemplateIndexWrapper*>(sync));
    RecordingStream text;
    // The cases share these outputs by reference and never read them; the calls just need
    // somewhere to write.
    double distance, far, frr;
    std::int64_t positions[1];
    float distances[1], fars[1], frrs[1];
    // Each case holds its call as a function, so nothing runs until the loop reaches it, and a
    // list of texts that must all appear in the message.
    const struct {
        const char* what;
        std::function<std::string()> message;
        std::vector<std::string> names;
    } cases[] = {
        {"at_by_uuid of a uuid not held, synchronous",
         [&] { return messageOf([&](void** e) { VULTEX_FN(DynamicTemplateIndex_at_by_uuid)(sync, "nobody", e); }); },
         {"nobody"}},
        {"at_by_uuid of a uuid not held, asynchronous",
         [&] { return messageOf([&](void** e) { VULTEX_FN(DynamicTemplateIndex_at_by_uuid)(async, "nobody", e); }); },
         {"nobody"}},
        {"at_by_index past the size, synchronous",
         [&] {
             // Each index holds the single template "a", so position 5 is well past the end; the
             // message must repeat the position asked for.
             return messageOf([&](void** e) { VULTEX_FN(DynamicTemplateIndex_at_by_index)(sync, 5, &text, RecordingStream::callback, e); });
         },
         {"position 5"}},
        {"at_by_index past the size, asynchronous",
         [&] {
             return messageOf([&](void** e) { VULTEX_FN(DynamicTemplateIndex_at_by_index)(async, 5, &text, RecordingStream::callback, e); });
         },
         {"position 5"}},
        {"a null uuid in add_4",
         [&] {
             // The same good template is given twice and the first uuid is good, so only the
             // second entry can be refused. The message must point to that place, counted from
             // zero.
             void* one = newContextTemplate(vultex_test::makeBlockTemplate("1000_1", 3));
             void* templates[] = {one, one};
             const char* uuids[] = {"b", nullptr};
             const std::string m =
                 messageOf([&](void** e) { VULTEX_FN(DynamicTemplateIndex_add_4)(sync, templates, uuids, 2, e); });
             VULTEX_FN(ContextTemplate_destructor)(one);
             return m;
         },
         {"uuids[1]"}},
        {"a matcher's template_index as text",
         [&] { return installed.run("MATCHER_MODULE", withIndex(Context(), Context("index"))); },
         {"\"template_index\"", "a text"}},
        {"a matcher's template_index as a number",
         [&] { return installed.run("MATCHER_MODULE", withIndex(Context(), Context(5LL))); }, {"\"template_index\""}},
        {"a matcher's knn as text",
         [&] {
             // The index here is of a kind the matcher takes, unlike in the two cases above, so
             // the message has to be about knn.
             return installed.run("MATCHER_MODULE",
                                  withIndex(knnAsText, Context(std::make_shared<qel::modules::TemplateIndexArray>(
                                                           1, "1000_1", false))));
         },
         {"\"knn\"", "a text"}},
        {"a dynamic index given to the template index block",
         [&] { return installed.run("TEMPLATE_INDEX", Context::createObject({{"template_index", asAddress}})); },
         {"\"template_index\"", "an address"}},
        {"the verification block given two methods", [&] { return installed.run("VERIFICATION_MODULE", pair("50_1", "30_1")); },
         {"50_1", "30_1"}},
        {"convert without a blob", [] { return convertMessage([](void*) {}); }, {"\"blob\""}},
        {"convert of a buffer of allocDataPtr",
         [] {
             return convertMessage([](void* root) {
                 void* e = nullptr;
                 // 296 bytes is the full length of a saved 1000_1 template, 4 + 288 + 4, so the
                 // length gives no cause for refusal and the kind of the value is what remains.
                 QELContext_allocDataPtr(QELContext_getOrInsertByKey(root, "blob", &e), 296, &e);
             });
         },
         {"\"blob\"", "a data address"}},
        {"convert of a caller's address",
         [] {
             // Static storage keeps the address valid for the whole call and lets the inner lambda
             // use the array without capturing it.
             static unsigned char bytes[296];
             return convertMessage([](void* root) {
                 void* e = nullptr;
                 QELContext_putDataPtr(QELContext_getOrInsertByKey(root, "blob", &e), bytes, &e);
             });
         },
         {"\"blob\""}},
        {"verifyMatch across methods",
         [&] {
             return messageOf([&](void** e) {
                 // One template fits the recognizer and the other does not. The message must name
                 // both methods, so that the caller can tell which side is wrong.
                 VULTEX_FN(Recognizer_verifyMatch)(objects.recognizer.get(), objects.own.get(), objects.foreign.get(),
                                                   &distance, &far, &frr, e);
             });
         },
         {"method12v30", "method12v50"}},
        {"createIndex across methods",
         [&] {
             void* gallery[] = {objects.own.get(), objects.foreign.get()};
             return messageOf([&](void** e) {
                 // Wrapped in a temporary Handle, so an index that was made against expectation
                 // does not stay behind.
                 Handle(VULTEX_FN(Recognizer_createIndex)(objects.recognizer.get(), 2, gallery, 1, e));
             });
         },
         {"method12v30", "method12v50"}},
        {"search across methods",
         [&] {
             void* gallery[] = {objects.own.get()};
             void* query[] = {objects.foreign.get()};
             void* e = nullptr;
             // The index is built from a fitting template and its creation is checked on its own,
             // so the message that follows can only come from the search and its foreign query.
             Handle index(VULTEX_FN(Recognizer_createIndex)(objects.recognizer.get(), 1, gallery, 1, &e));
             EXPECT_EQ(vultex_test::takeCode(e), 0u);
             return messageOf([&](void** x) {
                 VULTEX_FN(Recognizer_search)(objects.recognizer.get(), 1, 1, query, index.get(), 1, positions, distances,
                                              fars, frrs, x);
             });
         },
         {"method12v30", "method12v50"}},
    };
    for (const auto& c : cases) {
        const std::string message = c.message();
        // Tells a call that raised nothing from one with a poorly worded message; otherwise both
        // would show up only as missing names.
        EXPECT_NE(message, "no error") << c.what;
        for (const std::string& name : c.names) EXPECT_NE(message.find(name), std::string::npos) << c.what << ": " << message;
        for (const char* foreign : kForeignTexts) {
            // A library or type name in the text means that an inner exception reached the caller
            // unworded. The case and the whole message are printed, since many cases share this
            // line.
            EXPECT_EQ(message.find(foreign), std::string::npos) << c.what << " carries " << foreign << ": " << message;
        }
    }
}

}  // namespace
