/*
 * Grades a sample's face by handing its gray image and clipped bounding box to an assessment model
 * that the constructor builds once, then copies the four grades into the common result type.
 */
#include "estimators/quality_estimator_one.h"

#include <opencv2/core/persistence.hpp>

#include "estimators/quality/qual_assess.h"
#include "image/image_t.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {

QualityEstimatorOne::QualityEstimatorOne(cv::FileStorage& storage, const std::string& root) {
    // A missing key reads as an empty string, so this one check covers both an absent and an empty
    // setting.
    const std::string quality_dir = storage["quality_dir"];
    QEL_ASSERT_EXPLAINED(!quality_dir.empty(), 0x8c4f2a29,
                         "error creating QualityEstimatorOne: quality_dir not specified", "");
    _quality_estimator_one = cv::makePtr<qel::QualAssess>(root + quality_dir);
}

QualityEstimatorOne::~QualityEstimatorOne() = default;

QualityEstimator::Quality QualityEstimatorOne::estimateQuality(const RawSample& sample) const {
    const cv::Mat gray = sample.image()->getGray();
    // The box around a tilted face can reach past the border; the intersection clips it, and gives
    // an empty rectangle when nothing overlaps.
    const cv::Rect face = sample.rrect().boundingRect() & cv::Rect(0, 0, gray.cols, gray.rows);
    qel::QualAssess::Assessment assessment;
    const bool success = _quality_estimator_one->estimate(gray, face, cv::Size(120, 120), assessment);
    QEL_ASSERT(success, 0x16ccda57);
    Quality quality;
    quality.lighting = assessment.lighting;
    quality.noise = assessment.noise;
    quality.blur = assessment.blur;
    quality.flare = assessment.flare;
    return quality;
}

}  // namespace murn::vultex
