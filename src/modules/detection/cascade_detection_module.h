#pragma once
// The cascade face detector: face detectors run one after another on the caller's Context until
// one of them leaves a non-empty "objects"; later ones do not run. "face_detectors" lists their
// configurations in order (an array: anything else fails with kCascadeEntriesCode), each already
// completed by the block factory; its "modification" chooses the detector: "cascade" a nested
// cascade, else containing "blf" the BLF detector, else containing "uld" the ULD detector, else
// the face detection block. An "objects" already in the Context is emptied first; a failed run
// leaves the Context as it was. One run at a time (the block factory's wrapper).
#include <cstdint>
#include <memory>
#include <vector>

#include "data/context/v2/context.h"
#include "processing_block/processing_block.h"

namespace qel::modules {

constexpr std::uint32_t kCascadeEntriesCode = 0x6c3a9e01;

class CascadeDetectionModule : public ProcessingBlock {
public:
    explicit CascadeDetectionModule(const data::context::v2::Context& config);
    ~CascadeDetectionModule() override;

    void process(data::context::v2::Context& caller) override;

    std::size_t detectorCount() const { return detectors.size(); }

private:
    std::vector<std::unique_ptr<ProcessingBlock>> detectors;
};

}  // namespace qel::modules
