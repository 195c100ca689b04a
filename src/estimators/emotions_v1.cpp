/*
 * Loads the face analyser from its file and turns its pairs of confidence and code into the public
 * emotion list, ordered by confidence. An empty list or an unknown code is an error.
 */
#include "estimators/emotions_v1.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <opencv2/core/persistence.hpp>

#include "image/image_t.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

// Analyser code to emotion; -1: none.
std::int32_t emotionOfCode(std::int32_t code) {
    // Codes 2 and 4 have no emotion and give -1, like any other unlisted number; fromPairs turns
    // that into an error.
    switch (code) {
    case 0: return EmotionsEstimator::EMOTION_HAPPY;
    case 1: return EmotionsEstimator::EMOTION_NEUTRAL;
    case 3: return EmotionsEstimator::EMOTION_ANGRY;
    case 5: return EmotionsEstimator::EMOTION_SURPRISED;
    default: return -1;
    }
}

}  // namespace

EmotionsEstimatorV1::EmotionsEstimatorV1(cv::FileStorage& config, const std::string& root) {
    const std::string analysis = static_cast<std::string>(config["analysis"]);
    QEL_ASSERT_EXPLAINED(!analysis.empty(), 0x4e4ce806, "error creating EmotionsEstimator: analysis not specified", "");
    std::ifstream analysis_file(root + analysis, std::ios::binary);
    QEL_ASSERT_EXPLAINED(analysis_file.is_open() && analysis_file.good(), 0x8c654468,
                         "error creating EmotionsEstimator: analysis file not opened", "");
    _analyser.load(analysis_file);
}

EmotionsEstimatorV1::~EmotionsEstimatorV1() = default;

// Sorts its own copy in ascending order and reads it backwards. Pairs (0.2, 3), (0.7, 0), (0.1, 1)
// give HAPPY 0.7, ANGRY 0.2, NEUTRAL 0.1; with equal confidences, code 3 comes before code 1.
EmotionsEstimator::Emotions EmotionsEstimatorV1::fromPairs(std::vector<std::pair<float, std::int32_t>> result) {
    QEL_ASSERT(result.size() > 0, 0xce60e39a);
    std::sort(result.begin(), result.end());
    Emotions to_return;
    for (auto it = result.rbegin(); it != result.rend(); ++it) {
        const std::int32_t emotion_int_res = emotionOfCode(it->second);
        // One unknown code fails the whole list; it is not skipped.
        QEL_ASSERT(emotion_int_res >= 0, 0xd769871b);
        QEL_ASSERT(to_return.count < to_return.max_count, 0x757e4367);
        to_return.confidence[to_return.count] = it->first;
        to_return.emotion[to_return.count] = static_cast<Emotion>(emotion_int_res);
        ++to_return.count;
    }
    return to_return;
}

EmotionsEstimator::Emotions EmotionsEstimatorV1::estimateEmotions(const RawSample& sample) const {
    const auto image = sample.image();
    const qel::fitter::QelKeyPoints keypoints = sample.keypoints();
    return fromPairs(_analyser.estimateAll(image, keypoints));
}

}  // namespace murn::vultex
