#pragma once
// The block factory and the wrapper it puts around every block it makes.
//
// Construction: the registry row of "unit_type" and "modification" (the unit's first row when
// none is named) and "version" (the row's first when none is named) is found, else an error
// naming what is unknown; the configuration is completed (the model paths under the
// installation root, "@sdk_path" of the Context or else the root given, each file checked;
// "model_version"; "template_extractor_method" when absent; the row's own keys) and the block
// made from it. A row's entries (the blocks a "cascade" runs) are completed in place as rows of
// their own; blocks with entries nest at most kMaxNestedBlocks deep, one inside another.
//
// process runs the block under a busy mark, through runBlock (block_runner.h) with the objects
// and image its row reads: a second run while one is in progress fails with
// code 0xff837ac1. A standard error of the block leaves as a standard runtime error with the
// same text; engine errors keep their code.
#include <atomic>
#include <memory>
#include <string>

#include "block_factory/block_registry.h"
#include "data/context/v2/context.h"
#include "processing_block/processing_block.h"

namespace murn::vultex::zqu {

constexpr std::uint32_t kBlockBusyCode = 0xff837ac1;
constexpr std::uint32_t kUnknownUnitCode = 0x836504b1;
constexpr std::uint32_t kUnknownModificationCode = 0x836504b2;
constexpr std::uint32_t kUnknownVersionCode = 0x836504b3;
constexpr std::uint32_t kMissingModelCode = 0x836504b4;
constexpr std::uint32_t kNestedTooDeepCode = 0x836504b5;
constexpr int kMaxNestedBlocks = 8;

class ProcessingBlock : public qel::modules::ProcessingBlock {
public:
    ProcessingBlock(const qel::data::context::v2::Context& config, const std::string& root);
    ~ProcessingBlock() override;

    void process(qel::data::context::v2::Context& context) override;

    const std::string& unitType() const { return _unit_type; }
    // The configuration the block was made from.
    const qel::data::context::v2::Context& completedConfig() const { return _config; }

private:
    std::string _unit_type;
    ObjectsRead _reads = ObjectsRead::Undeclared;
    bool _reads_image = false;
    qel::data::context::v2::Context _config;
    std::unique_ptr<qel::modules::ProcessingBlock> _block;
    std::atomic_flag _busy = ATOMIC_FLAG_INIT;
};

}  // namespace murn::vultex::zqu
