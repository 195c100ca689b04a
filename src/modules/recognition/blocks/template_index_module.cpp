/*
 * Gathers the template objects of one run into a batch and adds that batch to a template index,
 * either the one found in the Context or the block's own. The constructor builds the own index
 * once and process reuses it, so it gathers templates across runs. The batch is two parallel
 * vectors filled by appendObject: position i of both belongs to the same object.
 */
#include "modules/recognition/blocks/template_index_module.h"

#include <vector>

#include "data/context/v2/context.h"
#include "data/context/v2/context_input.h"
#include "modules/recognition/async_resizable_template_index.h"
#include "modules/recognition/blocks/template_object.h"
#include "modules/recognition/sync_resizable_template_index.h"
#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;
using data::context::v2::refuseInput;
using data::context::v2::requiredInput;

TemplateIndexArray::TemplateIndexArray(std::int64_t reserve, const std::string& method, bool async) {
    if (async) {
        // Both kinds are held through the base class pointer, so process adds to either in the
        // same way.
        index = std::make_unique<AsyncResizableTemplateIndex>(reserve, method);
    } else {
        index = std::make_unique<SyncResizableTemplateIndex>(reserve, method);
    }
}

namespace {

std::int64_t reserveOf(const Context& config) {
    const std::int64_t reserve = config.get<long long>("reserve_memory", 1);
    QEL_ASSERT_EXPLAINED(reserve >= 0, 0x2d6c91f3, "reserve_memory must not be negative", "");
    return reserve;
}

// The template and uuid of one template object, the Context's `name`, appended to the batch.
void appendObject(const Context& object, const std::string& name, std::vector<data::Template>& templates,
                  std::vector<std::string>& uuids) {
    // Both fields are read and checked before either vector grows, so a refused object cannot
    // leave the two with different lengths.
    const auto one = templateOf(object, name, 0x2d6c91f6);
    std::string uuid = uuidOf(object, name, 0x2d6c91f7);
    QEL_ASSERT_EXPLAINED(one != nullptr, 0x2d6c91f4, "a template object holds no template", "");
    templates.push_back(*one);
    uuids.push_back(std::move(uuid));
}

}  // namespace

// The initializer of ownArray reads method, so method must stay declared before ownArray in the
// class.
TemplateIndexModule2::TemplateIndexModule2(const Context& config)
    : method(config.get<std::string>("template_extractor_method", "1000_1")),
      ownArray(std::make_shared<TemplateIndexArray>(reserveOf(config), method, config.get<bool>("is_async", false))) {}

void TemplateIndexModule2::process(Context& data) {
    // Noted before the key is written at the end. A later run on the same Context finds the key
    // and reaches the same shared holder through it.
    const bool given = data.contains("template_index");
    const std::shared_ptr<TemplateIndexArray> target =
        given ? requiredInput<std::shared_ptr<TemplateIndexArray>>(
                    data, "template_index",
                    "the template index a template index block wrote (a dynamic template index is added to "
                    "through its own functions)",
                    0x2d6c91f8)
              : ownArray;
    QEL_ASSERT_EXPLAINED(target != nullptr && target->index != nullptr, 0x2d6c91f5, "the template index is empty", "");
    // Every object is read, and the index checks them all, before one is added.
    std::vector<data::Template> templates;
    std::vector<std::string> uuids;
    // The list wins when both keys are present, even if it is empty; "template" is then not read.
    if (data.contains("templates")) {
        const Context& list = data.at("templates");
        if (!list.isArray()) refuseInput(data, "templates", "an array of template objects", 0x2d6c91f9);
        std::size_t n = 0;
        for (const Context& object : list) appendObject(object, "templates/" + std::to_string(n++), templates, uuids);
    } else if (data.contains("template")) {
        appendObject(data.at("template"), "template", templates, uuids);
    }
    // A run without templates skips the add but still publishes the block's own index below, so a
    // later reader of the Context finds the key.
    if (!templates.empty()) target->index->add(templates, uuids);
    if (!given) data["template_index"] = ownArray;
}

}  // namespace qel::modules
