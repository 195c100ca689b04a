/*
 * Runs template index blocks on small Contexts and checks which index receives the templates and
 * what is refused. A run adds the input's templates to the block's own index, or to the caller's
 * array if the Context brings one under "template_index", and leaves that array under the same
 * key, where arrayOf reads it. The block's own index lives across runs. A run on an empty Context
 * therefore shows what it holds, which is how the tests look at it after a refused run.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "modules/recognition/async_resizable_template_index.h"
#include "modules/recognition/blocks/block_runs.h"
#include "modules/recognition/blocks/template_index_module.h"
#include "modules/recognition/sync_resizable_template_index.h"
#include "support/engine_error.h"

namespace {

using qel::data::context::v2::Context;
using qel::modules::TemplateIndexArray;
using vultex_test::errorOf;
using vultex_test::makeBlockTemplate;
using vultex_test::makeRecognitionBlock;
using vultex_test::templateObject;

// The fill byte goes up by one per uuid, so the templates of one call differ in content: {"a",
// "b"} get 1 and 2, and {"c", "d"} from 5 get 5 and 6.
Context withTemplates(std::initializer_list<const char*> uuids, unsigned char fill = 1) {
    Context data;
    data["templates"] = Context::createArray();
    for (const char* uuid : uuids) data["templates"].push_back(templateObject(makeBlockTemplate("1000_1", fill++), uuid));
    return data;
}

// The reference stays valid only while something, normally `data`, still holds the shared array.
const TemplateIndexArray& arrayOf(const Context& data) {
    return *data.at("template_index").get<const std::shared_ptr<TemplateIndexArray>&>();
}

TEST(TemplateIndexModule, OwnIndexGrowsAcrossRuns) {
    const auto block = makeRecognitionBlock("TEMPLATE_INDEX", "1000");
    Context first = withTemplates({"a", "b"});
    Context second = withTemplates({"c", "d"}, 5);
    block->process(first);
    block->process(second);
    EXPECT_EQ(arrayOf(second).index->size(), 4);
    // Both Contexts carry the same index, so `first` also sees the templates added by the second
    // run.
    EXPECT_TRUE(first.at("template_index").compare(second.at("template_index")));
    EXPECT_NE(dynamic_cast<qel::modules::SyncResizableTemplateIndex*>(arrayOf(second).index.get()), nullptr);

    // The caller's index grows; the block's own one is left alone.
    Context other;
    other["template_index"] = std::make_shared<TemplateIndexArray>(1, "1000_1", false);
    other["template"] = templateObject(makeBlockTemplate("1000_1", 9), "e");
    other["templates"] = Context::createArray();  // "templates" wins over "template", even empty
    block->process(other);
    EXPECT_EQ(arrayOf(other).index->size(), 0);
    // With the list gone the single "template" is read, and "e" is added to the caller's index,
    // which is still in `other`.
    other.erase("templates");
    block->process(other);
    EXPECT_EQ(arrayOf(other).index->size(), 1);
    EXPECT_EQ(arrayOf(second).index->size(), 4);

    // Nothing to add: the own index is published as it is.
    Context nothing;
    block->process(nothing);
    EXPECT_EQ(arrayOf(nothing).index->size(), 4);
}

TEST(TemplateIndexModule, DuplicateAddsNothing) {
    const auto block = makeRecognitionBlock("TEMPLATE_INDEX", "1000");
    // The second "a" has fill 3 and the first has fill 1, so it is the repeated uuid that is
    // refused, not repeated content.
    Context data = withTemplates({"a", "b", "a"});
    EXPECT_EQ(errorOf([&] { block->process(data); }).code, 0xa3851fcf);
    EXPECT_FALSE(data.contains("template_index"));
    // The refused run published nothing, so a further run has to fetch the own index. Size 0 shows
    // that "a" and "b", which stood before the duplicate, were not kept either.
    Context nothing;
    block->process(nothing);
    EXPECT_EQ(arrayOf(nothing).index->size(), 0);
}

// An object that is no template object is refused by its path, before any template is added.
TEST(TemplateIndexModule, ObjectsOfAnotherFormAreNamed) {
    // Here "template" is a nested Context keyed by method name, where the block expects a shared
    // Template.
    Context oldForm;
    oldForm["template"]["1000_1"]["blob"] = std::string("bytes");
    oldForm["uuid"] = std::string("old");
    Context noUuid;
    noUuid["template"] = std::make_shared<qel::data::Template>(makeBlockTemplate("1000_1", 3));
    const std::string kept = "Assertion failed (\"";
    struct Case {
        const char* name;
        Context object;
        bool listed;
        vultex_test::EngineError expected;
    };
    const Case cases[] = {
        {"old form in a list", oldForm, true,
         {0x2d6c91f6, kept + "templates/1\" is no template object: one holds \"template\", a template as the template "
                             "extractor puts it into an object's \"face_template\" (the old form, \"template\" / "
                             "\"<method>\" / \"blob\", is not read)), error code: 0x2d6c91f6."}},
        {"old form alone", oldForm, false, {0x2d6c91f6, ""}},
        {"no uuid", noUuid, true,
         {0x2d6c91f7, kept + "templates/1\" holds no \"uuid\" text beside its \"template\"), error code: 0x2d6c91f7."}},
    };
    for (const Case& c : cases) {
        // A new block per case keeps the size check below from depending on earlier cases.
        const auto block = makeRecognitionBlock("TEMPLATE_INDEX", "1000");
        // The valid "a" comes first, so the faulty object has position 1, counted from 0, and the
        // message names "templates/1". The final size of 0 then proves that "a" was not added
        // before the fault was found.
        Context data = c.listed ? withTemplates({"a"}) : Context();
        if (c.listed) data["templates"].push_back(c.object);
        else data["template"] = c.object;
        EXPECT_EQ(errorOf([&] { block->process(data); }), c.expected) << c.name;
        Context nothing;
        block->process(nothing);
        EXPECT_EQ(arrayOf(nothing).index->size(), 0) << c.name;
    }
}

TEST(TemplateIndexModule, ConfigurationChoosesTheIndex) {
    Context async;
    async["is_async"] = true;
    Context small;
    small["template_extractor_method"] = std::string("100_1");
    Context data1, data2;
    // The block is a temporary and is gone after this statement; the index lives on because data1
    // shares ownership of its array.
    makeRecognitionBlock("TEMPLATE_INDEX", "1000", vultex_test::rocRootForAllMethods(), async)->process(data1);
    makeRecognitionBlock("TEMPLATE_INDEX", "1000", vultex_test::rocRootForAllMethods(), small)->process(data2);
    EXPECT_NE(dynamic_cast<qel::modules::AsyncResizableTemplateIndex*>(arrayOf(data1).index.get()), nullptr);
    // The configured method wins over the "1000" the block is made with.
    EXPECT_EQ(arrayOf(data2).index->getMethodName(), "100_1");

    Context negative;
    negative["reserve_memory"] = -1LL;
    // Only the making of the block is wrapped, so the negative value has to be refused there and
    // not at the first run.
    EXPECT_EQ(errorOf([&] { makeRecognitionBlock("TEMPLATE_INDEX", "1000", vultex_test::rocRootForAllMethods(), negative); })
                  .code,
              0x2d6c91f3);
    // An index given by address is refused by its kind, naming the key.
    Context plain;
    qel::modules::SyncResizableTemplateIndex index(1, "1000_1");
    // The cast stores the address as a pointer to the base class, the kind of entry the expected
    // message describes. `index` is a local that the Context does not own.
    plain["template_index"] = static_cast<qel::modules::ResizableTemplateIndex*>(&index);
    const auto block = makeRecognitionBlock("TEMPLATE_INDEX", "1000");
    EXPECT_EQ(errorOf([&] { block->process(plain); }),
              (vultex_test::EngineError{0x2d6c91f8,
                                        "Assertion failed (\"template_index\" must be the template index a template "
                                        "index block wrote (a dynamic template index is added to through its own "
                                        "functions); it holds an address), error code: 0x2d6c91f8."}));
}

}  // namespace
