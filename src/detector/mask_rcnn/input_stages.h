#pragma once
// The pipeline's input stages. MeanStdNormalizer reads the gray picture "image" and writes
// "image@in": (x - mean) / deviation * 33 + 128 in three equal float channels (a picture
// without deviation becomes 128 everywhere). MoldingModifier reads "image@in", fits it into
// the network input keeping its aspect ratio, pads it with the mean value, maps values by
// (v - mean) / divisor and writes "image@in" and "window" (where the picture lies, pixels).
#include "detector/mask_rcnn/processing_block.h"

#include <opencv2/core/types.hpp>

namespace qel::processing {

class MeanStdNormalizer : public ProcessingBlock {
public:
    void process(Blackboard& blackboard) override;
};

class MoldingModifier : public ProcessingBlock {
public:
    MoldingModifier(const cv::Size& targetSize, float meanValue, float divisor)
        : _targetSize(targetSize), _meanValue(meanValue), _divisor(divisor) {}
    void process(Blackboard& blackboard) override;

private:
    cv::Size _targetSize;
    float _meanValue;
    float _divisor;
};

}  // namespace qel::processing
