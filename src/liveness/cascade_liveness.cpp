/*
 * Passes a face sample through a chain of gates, from its place in the frame to head angles to
 * image quality, and lets the liveness estimator judge only what gets through. The constructor
 * builds both estimators, the quality one from a separate file that the configuration names.
 * runCascade returns at the first gate that fails, so the order of the gates decides which verdict
 * a sample with several faults gets.
 */
#include "liveness/cascade_liveness.h"

#include <opencv2/core/persistence.hpp>

#include "config/config_with_overrides.h"
#include "config/factory_config.h"
#include "estimators/quality_estimator_iso.h"
#include "liveness/liveness_2d_v2.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

constexpr double kTurnLimit = 20;      // degrees of yaw and pitch
// Moves the lower limit to -30: a pitch of -28 becomes -18 and passes, -31 becomes -21 and is
// refused.
constexpr double kLowPitchShift = 10;  // added to a pitch below -kTurnLimit
constexpr std::int32_t kWorstAcceptedGrade = 4;

}  // namespace

CascadeLivenessEstimator::CascadeLivenessEstimator(const ConfigWithOverrides& config, const std::string& root) {
    // Joined without a separator, so `root` must end with one or the configured value begin with
    // one.
    const std::string path = root + config.getString("quality_estimator_config");
    const OpenedConfig file = openConfigFile(path);
    if (!file.storage->isOpened())
        qel::utils::rassert::failExplained(
            "storage.isOpened()", "error creating CascadeLivenessEstimator: quality estimator config '" + path + "' not opened",
            "", 0x2f6c1d94);
    _quality_estimator = std::make_shared<QualityEstimatorISO>(*file.storage, root);
    _liveness_estimator = std::make_shared<Liveness2DEstimatorV2>(config, root);
}

CascadeLivenessEstimator::~CascadeLivenessEstimator() = default;

Liveness2DEstimatorImpl::Result CascadeLivenessEstimator::runCascade(const RawSample& sample) const {
    // Without the original image there is no frame size to compare with, so this gate is skipped.
    if (sample.hasOriginalImage()) {
        const cv::Size frame = sample.originalImageSize();
        const cv::Rect face = sample.getRectangle();
        // Touching the border is allowed: in a frame 640 wide, a face 100 wide passes at x = 540
        // and fails at 541.
        if (face.x < 0 || face.y < 0 || face.x + face.width > frame.width || face.y + face.height > frame.height)
            return {FACE_NOT_FULLY_FRAMED, 0};
    }

    const RawSample::Angles angles = sample.angles();
    const double pitch = angles.pitch < -kTurnLimit ? angles.pitch + kLowPitchShift : angles.pitch;
    // Yaw comes before pitch, so yaw 25 with pitch 40 reports the yaw. Exactly 20 passes.
    if (angles.yaw > kTurnLimit) return {FACE_TURNED_LEFT, 0};
    if (angles.yaw < -kTurnLimit) return {FACE_TURNED_RIGHT, 0};
    if (pitch > kTurnLimit) return {FACE_TURNED_UP, 0};
    if (pitch < -kTurnLimit) return {FACE_TURNED_DOWN, 0};

    const QualityEstimator::Quality quality = _quality_estimator->estimateQuality(sample);
    if (quality.lighting > kWorstAcceptedGrade) return {BAD_IMAGE_LIGHTING, 0};
    if (quality.noise > kWorstAcceptedGrade) return {BAD_IMAGE_NOISE, 0};
    if (quality.blur > kWorstAcceptedGrade) return {BAD_IMAGE_BLUR, 0};
    if (quality.flare > kWorstAcceptedGrade) return {BAD_IMAGE_FLARE, 0};

    const Result judged = _liveness_estimator->estimateLiveness(sample);
    // Other verdicts are folded into NOT_COMPUTED but keep their score, unlike the gates, which
    // give 0.
    if (judged.verdict == REAL || judged.verdict == FAKE) return judged;
    return {NOT_COMPUTED, judged.score};
}

}  // namespace murn::vultex
