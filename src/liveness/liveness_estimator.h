#pragma once
// Liveness of one tracked face from its consecutive frontal samples, with no configuration:
// an eyelid-like motion event makes it REAL at once; else the head poses and landmarks of up
// to 30 samples spread over yaw and pitch decide, once they suffice, between a solid head
// (REAL) and a flat or bent picture (FAKE). A decided verdict is final for the object.
// Its public operations serve one call at a time: a call made while another (either one) runs
// is refused at once with 0x54835bfb.
#include <cstdint>

#include "api_base/api_object.h"
#include "liveness/eye_motion_detector.h"
#include "liveness/head_motion_liveness.h"
#include "utils/busy_mark.h"

namespace murn::vultex {

class RawSample;
class RawSampleImpl;

class LivenessEstimatorImpl : public apiObject {};

class LivenessEstimator : public LivenessEstimatorImpl {
public:
    enum Liveness : std::int32_t { NOT_ENOUGH_DATA = 0, REAL = 1, FAKE = 2 };

    LivenessEstimator();
    ~LivenessEstimator() override;

    // Public operations of the C interface, under the busy mark; estimateLiveness gives -1 on
    // failure.
    virtual void addSample(const RawSampleImpl* sample, void** out_exception);
    virtual std::int32_t estimateLiveness(void** out_exception);

    // The same without the error frame and the mark; failures are engine errors.
    virtual void addSample(const RawSample& sample);
    virtual Liveness estimateLiveness();

    const qel::EyeMotionDetector& eyeMotion() const { return _eye_motion; }
    const qel::HeadMotionLiveness& headMotion() const { return _head_motion; }

private:
    qel::EyeMotionDetector _eye_motion;
    qel::HeadMotionLiveness _head_motion;
    bool _first_sample = true;
    std::int32_t _track_id = 0;
    std::int32_t _verdict = NOT_ENOUGH_DATA;
    BusyMark _busy;
};

}  // namespace murn::vultex
