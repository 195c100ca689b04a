#pragma once
// Emotions V1 ("the_one"): the four-emotion face analyser; entries in descending confidence,
// ties with the larger analyser code first.
#include <string>

#include "estimators/emotions_estimator.h"
#include "estimators/face_analyser.h"

namespace cv {
class FileStorage;
}

namespace murn::vultex {

class EmotionsEstimatorV1 : public EmotionsEstimator {
public:
    // Key `analysis`: the analyser file relative to `root`.
    EmotionsEstimatorV1(cv::FileStorage& config, const std::string& root);
    ~EmotionsEstimatorV1() override;

    using EmotionsEstimator::estimateEmotions;
    Emotions estimateEmotions(const RawSample& sample) const override;

    // The list of analyser pairs (confidence, code): sorted, mapped, most confident first.
    static Emotions fromPairs(std::vector<std::pair<float, std::int32_t>> result);

private:
    qel::analysis::FaceEmotionAnalyser_CNN _analyser;
};

}  // namespace murn::vultex
