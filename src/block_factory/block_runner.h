#pragma once
// The one way the factory's wrapper runs a block, so that every block it makes keeps the same
// contract whatever its own code does:
// - a block that reads "image" refuses a Context without one (imageEntry), before anything runs;
// - the block runs on a copy of the caller's Context whose result moves into place on success
//   (keepOnFailure): a refusal leaves the caller's Context and every handle into it as they were;
// - a block that answers objects of one class (ObjectsRead::Faces, ObjectsRead::Bodies) is given
//   in "objects" only those (isObjectOfClass); the others are kept aside and come back at their
//   places as they came. The objects the block hands back take the places of those it was given,
//   in order; any further ones follow at the end. When "objects" holds objects but none of its
//   class, the block has nothing to answer and does not run.
#include "block_factory/block_registry.h"
#include "data/context/v2/context.h"
#include "processing_block/processing_block.h"

namespace murn::vultex::zqu {

void runBlock(qel::modules::ProcessingBlock& block, ObjectsRead reads, bool reads_image,
              qel::data::context::v2::Context& caller);

}  // namespace murn::vultex::zqu
