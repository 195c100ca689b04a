#pragma once
// The verification block: compares "template1" with "template2" of the caller's Context and
// writes "distance", "far", "frr" and "score" into its "result", by the method's kernel and ROC
// table (the same figures the matcher reports for the pair).
#include <cstdint>

#include "modules/recognition/roc_table.h"
#include "processing_block/processing_block.h"

namespace qel::modules {

class VerificationModule : public ProcessingBlock {
public:
    // Two templates of one method that is not the block's.
    static constexpr std::uint32_t kOtherMethodCode = 0x6b1c30a2;
    // "template1" or "template2" that is no template object (template_object.h).
    static constexpr std::uint32_t kNoTemplateCode = 0x4c0d78ce;

    // "template_extractor_method" ("1000_1"; another name fails with kUnknownBlockMethodCode)
    // chooses the kernel, the count of values and the ROC table; a method without ROC rows fails
    // with 0xa67072e8, naming the method. Templates of two methods fail with 0xd09df48f naming
    // both, two of another method than the block's with kOtherMethodCode.
    explicit VerificationModule(const data::context::v2::Context& config);
    void process(data::context::v2::Context& data) override;

private:
    std::int32_t methodRow;
    bool floatFeatures;
    std::int32_t featureCount;
    RocTable rocTable;
};

}  // namespace qel::modules
