// A refused add changes nothing: not the index (of either kind, as a dynamic index's add_4 reaches
// it through its wrapper, or the template index block's own or caller's index) and not the
// caller's Context. The whole input is checked before the first template is added, so the
// corrected input is taken afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/recognition/async_resizable_template_index.h"
#include "modules/recognition/blocks/block_runs.h"
#include "modules/recognition/blocks/template_index_module.h"
#include "modules/recognition/resizable_template_index_wrapper.h"
#include "modules/recognition/sync_resizable_template_index.h"
#include "support/engine_error.h"

namespace {

using qel::data::Template;
using qel::data::context::v2::Context;
using qel::modules::ResizableTemplateIndex;
using qel::modules::TemplateIndexArray;
using vultex_test::errorOf;
using vultex_test::makeBlockTemplate;

// One element of an add: a template of the index's method under a uuid, or a fault.
struct Element {
    enum Kind { Good, OtherMethod, NoTemplate, NoUuid } kind;
    std::string uuid;
};

const std::vector<std::string> kCorrected = {"b0", "b1", "b3"};

std::vector<Element> goodOnes(const std::vector<std::string>& uuids) {
    std::vector<Element> list;
    for (const std::string& uuid : uuids) list.push_back({Element::Good, uuid});
    return list;
}

Template templateFor(const Element& e) {
    return makeBlockTemplate(e.kind == Element::OtherMethod ? "100_1" : "1000_1",
                             static_cast<unsigned char>(e.uuid.empty() ? 0 : e.uuid.back()));
}

// Where templates are added: an index holding "u1", and what it holds.
class Target {
public:
    virtual ~Target() = default;
    // Refused: the error's code; taken: 0.
    virtual std::uint32_t add(const std::vector<Element>& elements) = 0;
    virtual ResizableTemplateIndex& index() = 0;
    // Codes of a missing template and a missing uuid, and of a uuid held (the arrays or vectors).
    virtual std::uint32_t noTemplateCode() const = 0;
    virtual std::uint32_t noUuidCode() const = 0;
    virtual std::uint32_t heldCode() const = 0;
    // The caller's Context is as it was after a refused run.
    virtual bool contextUnchanged() const { return true; }
};

// A dynamic index: the wrapper over either kind, added to as add_4 adds (arrays).
class DynamicIndex : public Target {
public:
    explicit DynamicIndex(bool async) {
        std::unique_ptr<ResizableTemplateIndex> made;
        if (async) made = std::make_unique<qel::modules::AsyncResizableTemplateIndex>(1, "1000_1");
        else made = std::make_unique<qel::modules::SyncResizableTemplateIndex>(1, "1000_1");
        wrapper = std::make_unique<murn::vultex::ResizableTemplateIndexWrapper>(std::move(made));
        EXPECT_EQ(add(goodOnes({"u1"})), 0u);
    }
    std::uint32_t add(const std::vector<Element>& elements) override {
        std::vector<Template> templates;
        for (const Element& e : elements) templates.push_back(templateFor(e));
        std::vector<const Template*> pointers;
        std::vector<const char*> uuids;
        for (std::size_t i = 0; i < elements.size(); ++i) {
            pointers.push_back(elements[i].kind == Element::NoTemplate ? nullptr : &templates[i]);
            uuids.push_back(elements[i].kind == Element::NoUuid ? nullptr : elements[i].uuid.c_str());
        }
        return errorOf([&] { wrapper->add(pointers.data(), uuids.data(), static_cast<std::int64_t>(elements.size())); })
            .code;
    }
    ResizableTemplateIndex& index() override { return *wrapper; }
    std::uint32_t noTemplateCode() const override { return 0xa3851f3f; }
    std::uint32_t noUuidCode() const override { return 0xa3851f8f; }
    std::uint32_t heldCode() const override { return 0xa3851fdf; }

private:
    std::unique_ptr<murn::vultex::ResizableTemplateIndexWrapper> wrapper;
};

// The template index block, adding to its own index or to the caller's "template_index".
class IndexBlock : public Target {
public:
    explicit IndexBlock(bool callersIndex) : block(vultex_test::makeRecognitionBlock("TEMPLATE_INDEX", "1000")) {
        if (callersIndex) given = std::make_shared<TemplateIndexArray>(1, "1000_1", false);
        EXPECT_EQ(add(goodOnes({"u1"})), 0u);
        Context published;
        block->process(published);
        array = published.at("template_index").get<std::shared_ptr<TemplateIndexArray>>();
        if (given) {
            EXPECT_NE(array, given);  // the own index stays apart
            array = given;
        }
    }
    std::uint32_t add(const std::vector<Element>& elements) override {
        Context data;
        data["mine"] = 1LL;
        if (given) data["template_index"] = given;
        data["templates"] = Context::createArray();
        for (const Element& e : elements) {
            Context object = vultex_test::templateObject(templateFor(e), e.uuid);
            if (e.kind == Element::NoTemplate) object["template"] = "bytes";
            if (e.kind == Element::NoUuid) object.erase("uuid");
            data["templates"].push_back(object);
        }
        const Context before = data;
        const std::uint32_t code = errorOf([&] { block->process(data); }).code;
        unchanged = data.compare(before);
        return code;
    }
    ResizableTemplateIndex& index() override { return *array->index; }
    std::uint32_t noTemplateCode() const override { return 0x2d6c91f6; }
    std::uint32_t noUuidCode() const override { return 0x2d6c91f7; }
    std::uint32_t heldCode() const override { return 0xa3851fcf; }
    bool contextUnchanged() const override { return unchanged; }

private:
    std::unique_ptr<murn::vultex::zqu::ProcessingBlock> block;
    std::shared_ptr<TemplateIndexArray> given;
    std::shared_ptr<TemplateIndexArray> array;
    bool unchanged = false;
};

// The uuids of `candidates` the index holds, with its size.
std::string heldOf(ResizableTemplateIndex& index, const std::vector<std::string>& candidates) {
    std::string held = "size " + std::to_string(index.size()) + ":";
    for (const std::string& uuid : candidates) {
        if (vultex_test::errorText([&] { index.at(uuid.c_str()); }).empty()) held += " " + uuid;
    }
    return held;
}

TEST(RefusedAdds, ChangeNothingInEitherIndexKindOrTheBlock) {
    const std::vector<std::string> all = {"u1", "b0", "b1", "b2", "b3"};
    // b0, b1, then the fault, then b3.
    const auto third = [](Element fault) {
        return std::vector<Element>{{Element::Good, "b0"}, {Element::Good, "b1"}, fault, {Element::Good, "b3"}};
    };
    const struct {
        const char* name;
        std::vector<Element> elements;
        std::function<std::uint32_t(const Target&)> code;
    } cases[] = {
        {"a uuid held", third({Element::Good, "u1"}), [](const Target& t) { return t.heldCode(); }},
        {"a uuid twice in the batch", third({Element::Good, "b0"}), [](const Target& t) { return t.heldCode(); }},
        {"a template of another method", third({Element::OtherMethod, "b2"}), [](const Target&) { return 0xa3851f5fu; }},
        {"no template", third({Element::NoTemplate, "b2"}), [](const Target& t) { return t.noTemplateCode(); }},
        {"no uuid", third({Element::NoUuid, ""}), [](const Target& t) { return t.noUuidCode(); }},
    };
    const struct {
        const char* name;
        std::function<std::unique_ptr<Target>()> make;
    } targets[] = {
        {"synchronous dynamic index", [] { return std::make_unique<DynamicIndex>(false); }},
        {"asynchronous dynamic index", [] { return std::make_unique<DynamicIndex>(true); }},
        {"block, its own index", [] { return std::make_unique<IndexBlock>(false); }},
        {"block, the caller's index", [] { return std::make_unique<IndexBlock>(true); }},
    };
    for (const auto& t : targets) {
        for (const auto& c : cases) {
            const std::unique_ptr<Target> target = t.make();
            EXPECT_EQ(target->add(c.elements), c.code(*target)) << t.name << ", " << c.name;
            EXPECT_EQ(heldOf(target->index(), all), "size 1: u1") << t.name << ", " << c.name;
            EXPECT_TRUE(target->contextUnchanged()) << t.name << ", " << c.name;
            EXPECT_EQ(target->add(goodOnes(kCorrected)), 0u) << t.name << ", " << c.name;
            EXPECT_EQ(heldOf(target->index(), all), "size 4: u1 b0 b1 b3") << t.name << ", " << c.name;
        }
    }
}

}  // namespace
