#include "processing_block/processing_block.h"

#include "data/context/v2/context.h"

namespace qel::modules {

ProcessingBlock::~ProcessingBlock() = default;

data::context::v2::Context ProcessingBlock::getInfo() const { return {}; }

}  // namespace qel::modules

namespace qel {

ORVKProcessingBlock::~ORVKProcessingBlock() = default;

}  // namespace qel
