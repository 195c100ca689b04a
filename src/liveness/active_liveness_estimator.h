#pragma once
// Active liveness: a processing block that asks one tracked face for a random sequence of
// gestures (smile, blink, head turns, a change of perspective) and follows it frame by frame.
// Each `process` reads the sample at "raw_sample" (and "happy" while a smile is checked; the
// embedded eye-openness estimator's scores while a blink is), and writes an
// ActiveLivenessResult at "active_liveness_result". Between gestures it waits until the face
// looks straight at the camera again. Each sequence's order is drawn from a generator seeded
// by the system random source. No lock: one thread at a time; one estimator per track.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "liveness/active_liveness_checks.h"
#include "liveness/check_order.h"
#include "processing_block/processing_block.h"

namespace qel::data::context::v2 {
class Context;
}

namespace murn::vultex {

class FaceAttributesEstimator;
class RawSample;

class ActiveLivenessEstimator : public qel::modules::ProcessingBlock {
public:
    enum ActiveLivenessVerdict : std::int32_t {
        SEQUENCE_PASSED = 0,
        STEP_PASSED = 1,
        SEQUENCE_FAILED = 2,
        AWAITING_ALIGNMENT = 3,
        STEP_RUNNING = 4,
    };

    struct ActiveLivenessResult {
        std::int32_t verdict = STEP_RUNNING;
        std::int32_t check = 0;
        float progress = 0;
    };

    // The configuration file (with numeric overrides) as the constructor's Context; the caller
    // adds "sdk_path" and "base_angle".
    static qel::data::context::v2::Context contextFromIni(const std::string& ini_file, std::int32_t overridden_count,
                                                          const char* const* overridden_keys,
                                                          const double* overridden_values);

    explicit ActiveLivenessEstimator(const qel::data::context::v2::Context& config);
    ~ActiveLivenessEstimator() override;

    void process(qel::data::context::v2::Context& context) override;
    bool is_check_enabled(std::int32_t check) const;

    // Where the seeds of the order draws come from (systemRandomSeed unless a test sets one).
    void setSeedSource(std::function<std::uint32_t()> source) { _seed_source = std::move(source); }

private:
    struct Angles {
        double yaw, pitch, roll;
    };

    std::vector<std::int32_t> drawCheckOrder();
    Angles correctedAngles(const RawSample& sample) const;
    bool aligned(const Angles& angles) const;
    void startCheck(const Angles& angles);
    void resetTrack();
    float perspective(const RawSample& sample) const;

    RotationCheck _rotation;
    RiseCheck _rise;
    std::unique_ptr<FaceAttributesEstimator> _eyes_openness;
    BlinkCounter _blinks;
    bool _custom_order = false;
    std::int32_t _max_frames_wait = 0;
    std::vector<std::int32_t> _liveness_order;
    std::vector<std::int32_t> checks_for_using;
    std::int32_t _liveness_check_count = 3;
    std::int32_t _rotation_yaw_threshold = 40, _rotation_pitch_threshold = 20, _face_align_angle = 10;
    float _blinks_threshold = 0.3f;
    std::int32_t _blinks_number = 2;
    float _perspective_threshold = 0.1f, _emotion_threshold_smile = 0.9f;
    std::int32_t _base_angle = 0;
    bool _apply_horizontal_flip = false;

    // Per-track state.
    bool _sequence_passed = false, _sequence_failed = false, _started = false;
    std::int32_t _last_id = -1, _position = 0, _passed_count = 0;
    bool _waiting = false;
    std::int32_t _frame_counter = 0;
    std::vector<std::int32_t> _order;

    std::function<std::uint32_t()> _seed_source;
};

}  // namespace murn::vultex
