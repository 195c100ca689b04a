#include "modules/recognition/blocks/template_index_module.h"

#include "data/context/v2/context.h"
#include "modules/recognition/async_resizable_template_index.h"
#include "modules/recognition/blocks/template_object.h"
#include "modules/recognition/sync_resizable_template_index.h"
#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;

TemplateIndexArray::TemplateIndexArray(std::int64_t reserve, const std::string& method, bool async) {
    if (async) {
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

void addObject(ResizableTemplateIndex& index, const Context& object, const std::string& name) {
    const auto one = templateOf(object, name, 0x2d6c91f6);
    const std::string uuid = uuidOf(object, name, 0x2d6c91f7);
    QEL_ASSERT_EXPLAINED(one != nullptr, 0x2d6c91f4, "a template object holds no template", "");
    index.add(*one, uuid);
}

}  // namespace

TemplateIndexModule2::TemplateIndexModule2(const Context& config)
    : method(config.get<std::string>("template_extractor_method", "1000_1")),
      ownArray(std::make_shared<TemplateIndexArray>(reserveOf(config), method, config.get<bool>("is_async", false))) {}

void TemplateIndexModule2::process(Context& data) {
    const bool given = data.contains("template_index");
    const std::shared_ptr<TemplateIndexArray> target =
        given ? data.at("template_index").get<std::shared_ptr<TemplateIndexArray>>() : ownArray;
    QEL_ASSERT_EXPLAINED(target != nullptr && target->index != nullptr, 0x2d6c91f5, "the template index is empty", "");
    if (data.contains("templates")) {
        std::size_t n = 0;
        for (const Context& object : data.at("templates"))
            addObject(*target->index, object, "templates/" + std::to_string(n++));
    } else if (data.contains("template")) {
        addObject(*target->index, data.at("template"), "template");
    }
    if (!given) data["template_index"] = ownArray;
}

}  // namespace qel::modules
