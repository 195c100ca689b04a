#pragma once
// The template index block: adds the caller's templates ("templates", else "template": objects of
// "template" and "uuid") to the index of the Context's "template_index", or to the block's own
// index, which it then publishes there. The index travels as a shared TemplateIndexArray. Every
// object is read, and the index checks them all, before one is added: a refused run adds nothing.
// An object of no such "template" fails with 0x2d6c91f6, one of no "uuid" text with 0x2d6c91f7,
// each named by its path ("template", "templates/<n>"); a "template_index" of another kind fails
// with 0x2d6c91f8, "templates" that is no array with 0x2d6c91f9, each naming the key.
#include <cstdint>
#include <memory>
#include <string>

#include "modules/recognition/resizable_template_index.h"
#include "processing_block/processing_block.h"

namespace qel::modules {

// The holder of one resizable index, asynchronous or synchronous, empty and of one method.
struct TemplateIndexArray {
    TemplateIndexArray(std::int64_t reserve, const std::string& method, bool async);
    std::unique_ptr<ResizableTemplateIndex> index;
};

class TemplateIndexModule2 : public ProcessingBlock {
public:
    // "template_extractor_method" ("1000_1"), "reserve_memory" (1; a negative count fails with
    // 0x2d6c91f3), "is_async" (false).
    explicit TemplateIndexModule2(const data::context::v2::Context& config);
    void process(data::context::v2::Context& data) override;

private:
    std::string method;
    std::shared_ptr<TemplateIndexArray> ownArray;
};

}  // namespace qel::modules
