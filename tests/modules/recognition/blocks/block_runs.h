#pragma once
// The recognition blocks as the factory makes them, over an installation root, and the Context
// forms the tests hand them.
#include <memory>
#include <string>

#include "data/context/v2/context.h"
#include "modules/recognition/blocks/roc_installation.h"
#include "modules/recognition/template_forms.h"
#include "block_factory/block_factory.h"

namespace vultex_test {

using qel::data::context::v2::Context;

// A block of `unit` and `modification` (version 1) under `root`, with extra configuration keys.
inline std::unique_ptr<murn::vultex::zqu::ProcessingBlock> makeRecognitionBlock(
    const std::string& unit, const std::string& modification, const std::string& root = rocRootForAllMethods(),
    Context config = Context()) {
    config["unit_type"] = unit;
    config["modification"] = modification;
    return std::make_unique<murn::vultex::zqu::ProcessingBlock>(config, root);
}

// A template object as the extractor writes it: "template" and "uuid".
inline Context templateObject(const qel::data::Template& one, const std::string& uuid) {
    Context object;
    object["template"] = std::make_shared<qel::data::Template>(one);
    object["uuid"] = uuid;
    return object;
}

}  // namespace vultex_test
