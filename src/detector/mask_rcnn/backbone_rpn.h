#pragma once
// The first network stage: backbone, feature pyramid and region proposal network. Reads
// "image@in" into the model's "Image" input; writes "firstStageResults" (proposals from the
// anchors refined by "RPNBox" and ranked by the object scores of "RPNScore"), "fpnTensors"
// (the outputs named with "FPN", largest first) and "firstStageTensors" (its proxy).
// Construction refuses models and parameters that disagree with engine errors.
#include "detector/mask_rcnn/box_operations.h"
#include "detector/mask_rcnn/processing_block.h"
#include "detector/mask_rcnn/records.h"
#include "detector/mask_rcnn/tflite_proxy.h"

#include <memory>
#include <vector>

namespace qel::processing {

class BackboneAndRPNTFLite : public ProcessingBlock {
public:
    BackboneAndRPNTFLite(const utils::TFLiteModelSource& source, const std::vector<float>& anchorScales,
                         const std::vector<float>& anchorRatios, int anchorStride, int preNmsMaxProposals,
                         int postNmsMaxProposals, int numThreads, float nmsThreshold);
    void process(Blackboard& blackboard) override;

    // The "Image" input's dimensions.
    const std::vector<int>& inputShape() const;
    const std::vector<FPNTensor>& featureLevels() const { return _fpnTensors; }

private:
    std::shared_ptr<utils::TFLiteProxy> _proxy;
    std::vector<Box> _anchors;
    std::vector<FPNTensor> _fpnTensors;
    int _preNmsMaxProposals;
    int _postNmsMaxProposals;
    float _nmsThreshold;
};

}  // namespace qel::processing
