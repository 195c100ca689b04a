#pragma once
// The second network stage: for each proposal of "firstStageResults" crops its features from
// the first stage's pyramid ("fpnTensors", "firstStageTensors") into the head's first input,
// picks the best class of "MaskRCNNClass" and refines the box by that class's "MaskRCNNBox"
// values; then suppresses per class and writes "results", boxes relative to "window".
// Construction refuses head models that disagree with the class names.
#include "detector/mask_rcnn/box_operations.h"
#include "detector/mask_rcnn/processing_block.h"
#include "detector/mask_rcnn/records.h"
#include "detector/mask_rcnn/tflite_proxy.h"

#include <string>
#include <vector>

namespace qel::processing {

class ClassifierHeadTFLite : public ProcessingBlock {
public:
    ClassifierHeadTFLite(const utils::TFLiteModelSource& source, const std::vector<std::string>& classNames,
                         int detectionMaxInstances, int numThreads, float detectionNmsThreshold,
                         float detectionMinConfidence);
    void process(Blackboard& blackboard) override;

    // Refuses a head input that holds fewer values than a crop from one of `levels` writes.
    void requireInputFits(const std::vector<FPNTensor>& levels) const;

    struct ClassifiedBox {
        Box box;
        float score;
        std::int32_t classId;
    };
    // Per-class suppression and the overall limit.
    std::vector<ClassifiedBox> suppressPerClass(const std::vector<ClassifiedBox>& boxes) const;

private:
    ClassifiedBox classify(const Box& proposal, const Box& window, const std::vector<FPNTensor>& levels,
                           utils::TFLiteProxy& firstStage);

    utils::TFLiteProxy _proxy;
    std::vector<std::string> _classNames;
    int _detectionMaxInstances;
    float _detectionNmsThreshold;
    float _detectionMinConfidence;
};

// The best class of n probabilities: the first strict maximum of classes 1 .. n-1 (score 0
// when none is positive), replaced by class 0 only when its probability is higher.
std::pair<std::int32_t, float> bestClass(const float* probabilities, int n);

}  // namespace qel::processing
