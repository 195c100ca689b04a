/*
 * Binds the object to the track id of its first accepted sample and turns the samples into one
 * verdict. The overloads with out_exception wrap the plain ones in an error frame and the busy
 * mark. addSample runs the eye detector first and passes the pose to the head motion only when no
 * eye event is found; estimateLiveness asks the head motion for a decision. Both share _verdict:
 * once it leaves NOT_ENOUGH_DATA, neither touches the detectors again.
 */
#include "liveness/liveness_estimator.h"

#include <cmath>

#include "api_base/frame.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

void failSampleCheck(const char* expression, const char* explanation, std::uint32_t code) {
    qel::utils::rassert::failExplained(expression, explanation, "", code);
}

// Landmarks the shape fit can normalise: finite, not all at one place.
void requireSpread(const qel::fitter::QelKeyPoints& keypoints) {
    double cx = 0, cy = 0;
    bool finite = true;
    for (const auto& p : keypoints.points) {
        finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
        cx += p.x;
        cy += p.y;
    }
    QEL_ASSERT_EXPLAINED(finite, 0x5d0e1b3a, "error in liveness estimation: landmarks are not finite.", "");
    const double count = static_cast<double>(keypoints.points.size());
    cx /= count;
    cy /= count;
    double spread = 0;
    for (const auto& p : keypoints.points) spread += std::hypot(p.x - cx, p.y - cy);
    QEL_ASSERT_EXPLAINED(spread > 0, 0x5d0e1b3b, "error in liveness estimation: all landmarks lie at one point.",
                         "");
}

constexpr std::uint32_t kTrackedBusyCode = 0x54835bfb;
constexpr const char* kTrackedBusyText =
    "LivenessEstimator serves one call at a time: another call on it is in progress.";

}  // namespace

LivenessEstimator::LivenessEstimator() = default;
LivenessEstimator::~LivenessEstimator() = default;

void LivenessEstimator::addSample(const RawSampleImpl* sample, void** out_exception) {
    runFrame(0x9964e6fc, out_exception, [&] {
        // Must stay a named local: the mark is held until the lambda ends, also when the call
        // below throws.
        const auto hold = _busy.take(kTrackedBusyCode, kTrackedBusyText);
        addSample(RawSample::fromImpl(sample));
    });
}

std::int32_t LivenessEstimator::estimateLiveness(void** out_exception) {
    // Stays -1 when the lambda throws before the assignment.
    std::int32_t result = -1;
    runFrame(0xf5294100, out_exception, [&] {
        const auto hold = _busy.take(kTrackedBusyCode, kTrackedBusyText);
        result = estimateLiveness();
    });
    return result;
}

void LivenessEstimator::addSample(const RawSample& sample) {
    if (sample.type() != RawSampleImpl::SAMPLE_TYPE_FRONTAL)
        failSampleCheck("sample.getType() == RawSampleImpl::SAMPLE_TYPE_FRONTAL",
                        "error in liveness estimation: only frontal faces can be used.", 0x2ab8410b);
    // Kept so that a sample refused by requireSpread does not bind the object to its id.
    const bool was_first = _first_sample;
    const std::int32_t previous_id = _track_id;
    if (_first_sample) {
        if (sample.id() < 0)
            failSampleCheck("sample.getID() >= 0", "error in liveness estimation: only tracked faces can be used.",
                            0xc6c05598);
        _track_id = sample.id();
        _first_sample = false;
    } else if (_track_id != sample.id()) {
        failSampleCheck("_track_id == sample.getID()",
                        "error in liveness estimation: faces identifiers do not match.  one LivenessEstimator can "
                        "handle only one face.",
                        0x97eeaf63);
    }
    // Comes after the checks, so a non-frontal sample or one of another track is refused even when
    // the verdict is known.
    if (_verdict != NOT_ENOUGH_DATA) return;

    const auto image = sample.image();
    const auto& keypoints = sample.keypoints();
    try {
        requireSpread(keypoints);
    } catch (...) {
        _first_sample = was_first;
        _track_id = previous_id;
        throw;
    }
    _eye_motion.process(image, keypoints);
    if (_eye_motion.eventsCount() >= 1) {
        // An eye event settles the verdict at once, so this sample's pose is not recorded.
        _verdict = REAL;
        return;
    }
    const auto angles = sample.angles();
    _head_motion.addPose(keypoints.getPoints2d(), static_cast<float>(angles.yaw), static_cast<float>(angles.pitch));
}

LivenessEstimator::Liveness LivenessEstimator::estimateLiveness() {
    // Any other answer of the head motion leaves the verdict open, and the next call asks again.
    if (_verdict == NOT_ENOUGH_DATA) {
        const auto v = _head_motion.estimate();
        if (v.type == qel::HeadMotionLiveness::Verdict::FAKE) _verdict = FAKE;
        if (v.type == qel::HeadMotionLiveness::Verdict::REAL) _verdict = REAL;
    }
    return static_cast<Liveness>(_verdict);
}

}  // namespace murn::vultex
