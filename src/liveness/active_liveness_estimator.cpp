/*
 * Leads one tracked face through a sequence of gestures as a state machine that advances once per
 * frame. Settings flow from the file through contextFromIni into a Context, from which the
 * constructor fills the fields, with defaults for several unusable numbers. process draws an order
 * when a sequence starts, waits for a straight pose, arms one check through startCheck and feeds
 * it frames until it passes or fails. _position, _passed_count, _waiting and _frame_counter carry
 * the state between calls. A finished sequence keeps its verdict until a sample with another id
 * arrives.
 */
#include "liveness/active_liveness_estimator.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include <opencv2/core/persistence.hpp>

#include "api_base/api_object.h"
#include "config/config_with_overrides.h"
#include "config/factory_config.h"
#include "data/context/v2/context.h"
#include "estimators/attributes_estimator.h"
#include "raw_sample/raw_sample.h"
#include "utils/rassert/error.h"

namespace murn::vultex {
namespace {

using qel::data::context::v2::Context;
using qel::utils::rassert::failExplained;

constexpr std::int32_t kMaxCheckCount = 1000;
constexpr std::int32_t kMaxCheckPosition = 7;

// The check keys in ascending byte order of their names.
constexpr std::pair<const char*, std::int32_t> kCheckKeysByName[] = {
    {"check_blink", BLINK},         {"check_perspective", PERSPECTIVE}, {"check_smile", SMILE},
    {"check_turn_down", TURN_DOWN}, {"check_turn_left", TURN_LEFT},     {"check_turn_right", TURN_RIGHT},
    {"check_turn_up", TURN_UP},
};
// The same in the order of the checks' values.
constexpr std::pair<const char*, std::int32_t> kCheckKeysByValue[] = {
    {"check_smile", SMILE},         {"check_blink", BLINK},           {"check_turn_up", TURN_UP},
    {"check_turn_down", TURN_DOWN}, {"check_turn_right", TURN_RIGHT}, {"check_turn_left", TURN_LEFT},
    {"check_perspective", PERSPECTIVE},
};

// An order that could never be drawn or read: refused before anything is built.
void refuseUnusableOrder(const Context& config) {
    if (!config.isObject()) return;
    const auto present = [&](const char* key) { return config.contains(key); };
    const bool custom = present("custom_order") && config.at("custom_order").is<bool>() &&
                        config.at("custom_order").get<bool>();
    if (custom) {
        if (present("liveness_order") && config.at("liveness_order").is<std::vector<int>>())
            QEL_ASSERT_EXPLAINED(!config.at("liveness_order").get<const std::vector<int>&>().empty(), 0x5e0c7b12,
                                 "error creating ActiveLivenessEstimator: custom_order with an empty liveness_order",
                                 "");
        return;
    }
    if (present("liveness_check_count") && config.at("liveness_check_count").is<int>()) {
        const int count = config.at("liveness_check_count").get<int>();
        QEL_ASSERT_EXPLAINED(count >= 1 && count <= kMaxCheckCount, 0x5e0c7b13,
                             "error creating ActiveLivenessEstimator: liveness_check_count must lie in 1..1000", "");
    }
}

// Every return of process goes through here, so a frame that does not throw leaves a fresh result.
void write(Context& context, std::int32_t verdict, std::int32_t check, float progress) {
    context["active_liveness_result"] = ActiveLivenessEstimator::ActiveLivenessResult{verdict, check, progress};
}

}  // namespace

Context ActiveLivenessEstimator::contextFromIni(const std::string& ini_file, std::int32_t overridden_count,
                                                const char* const* overridden_keys, const double* overridden_values) {
    QEL_ASSERT_EXPLAINED(ini_file.size(), 0xfef281a5,
                         "error creating ActiveLivenessEstimator: got NULL instead of file path", "");
    const OpenedConfig file = openConfigFile(ini_file);
    const cv::FileStorage& file_storage = *file.storage;
    QEL_ASSERT_EXPLAINED(file_storage.isOpened(), 0xe6f18572,
                         "error creating ActiveLivenessEstimator: ini file '" + ini_file + "' not opened. " + file.reason,
                         "");
    // config receives a raw pointer to the storage held by file, which therefore has to stay in
    // scope for the reads below.
    const ConfigWithOverrides config(file.storage.get(), overridden_count, overridden_keys, overridden_values);
    Context context = Context::createObject();
    std::vector<int> order;
    // Zero turns a check off, a positive value turns it on, and a negative one also gives its
    // place: check_blink -2 and check_smile -1 first give {0, BLINK}, then {SMILE, BLINK}. An
    // unclaimed place stays 0, and of two checks claiming one place the later key in this list
    // wins.
    for (const auto& [key, check] : kCheckKeysByName) {
        const std::int32_t v = config.getInt(key);
        context[key] = v != 0;
        if (v >= 0) continue;
        // Tested before -v is formed, since the smallest int32 has no positive counterpart; it
        // also limits the list to seven entries.
        QEL_ASSERT_EXPLAINED(v >= -kMaxCheckPosition, 0x5e0c7b14,
                             std::string("error creating ActiveLivenessEstimator: ") + key +
                                 " places its check beyond position 7",
                             "");
        order.resize(std::max<std::size_t>(order.size(), static_cast<std::size_t>(-v)), 0);
        order[static_cast<std::size_t>(-v - 1)] = check;
    }
    // One negative value is enough to switch to a custom order. Checks that are merely positive
    // are then not asked for, since the constructor uses the list alone.
    if (!order.empty()) {
        context["custom_order"] = true;
        context["liveness_order"] = order;
    }
    QEL_ASSERT_EXPLAINED(config.getInt("max_frames_wait") > 0, 0x2fb5c6cf, "", "");
    context["max_frames_wait"] = static_cast<int>(config.getInt("max_frames_wait"));
    QEL_ASSERT_EXPLAINED(config.getString("eyes_openness_estimator_config").size() > 0, 0xf78fc041, "", "");
    context["eyes_openness_estimator_config"] = config.getString("eyes_openness_estimator_config");
    // The file's check_count changes its name here. It must lie in 1..1000 even when a custom
    // order makes the constructor ignore it.
    context["liveness_check_count"] = static_cast<int>(config.getInt("check_count"));
    QEL_ASSERT_EXPLAINED(context.at("liveness_check_count").get<int>() > 0, 0x57b8fdc9, "", "");
    QEL_ASSERT_EXPLAINED(context.at("liveness_check_count").get<int>() <= kMaxCheckCount, 0x5e0c7b15,
                         "error creating ActiveLivenessEstimator: check_count above 1000", "");
    for (const char* key : {"rotation_allowed_angle", "reject_allowed_angle"}) context[key] = config.getDouble(key);
    for (const char* key : {"rotation_yaw_threshold", "rotation_pitch_threshold", "face_align_angle"})
        context[key] = static_cast<int>(config.getInt(key));
    context["blinks_threshold"] = config.getDouble("blinks_threshold");
    context["blinks_number"] = static_cast<int>(config.getInt("blinks_number"));
    context["perspective_threshold"] = config.getDouble("perspective_threshold");
    context["emotion_threshold_smile"] = config.getDouble("emotion_threshold_smile");
    context["apply_horizontal_flip"] = static_cast<int>(config.getInt("apply_horizontal_flip"));
    return context;
}

ActiveLivenessEstimator::ActiveLivenessEstimator(const Context& config) : _seed_source(systemRandomSeed) {
    refuseUnusableOrder(config);
    float reject = static_cast<float>(config.get<double>("reject_allowed_angle", 0.0));
    float rotation = static_cast<float>(config.get<double>("rotation_allowed_angle", 0.0));
    // Zero, which an absent key also yields, selects 20 and 7 degrees; the turn check works in
    // radians, so 20 becomes about 0.349.
    if (reject == 0) reject = 20;
    if (rotation == 0) rotation = 7;
    _rotation.reject_angle = static_cast<float>(reject * CV_PI / 180);
    _rotation.rotation_angle = static_cast<float>(rotation * CV_PI / 180);

    // Required even when no blink is selected, because the eye estimator is built in any case.
    if (!(config.isObject() && config.contains("eyes_openness_estimator_config"))) qel::utils::rassert::failBare(0x864da4cf);
    Context eyes = Context::createObject();
    eyes["config"] = config.at("sdk_path").get<std::string>() + "/" +
                     config.at("eyes_openness_estimator_config").get<std::string>();
    _eyes_openness = std::make_unique<FaceAttributesEstimator>(eyes);
    // The estimator reports its failure through exception(), so a copy is thrown here to stop the
    // construction.
    if (const apiException* error = _eyes_openness->exception()) throw apiException(*error);

    _base_angle = config.get<int>("base_angle", 0);
    _custom_order = config.get<bool>("custom_order", false);
    _max_frames_wait = config.at("max_frames_wait").get<int>();
    if (_custom_order) {
        if (!config.contains("liveness_order")) qel::utils::rassert::failWithText("", 0x87d5441c);
        _liveness_order = config.at("liveness_order").get<std::vector<int>>();
        checks_for_using = _liveness_order;
        _liveness_check_count = static_cast<std::int32_t>(_liveness_order.size());
    } else {
        // Walking a fixed list gives the draw the same input order for the same configuration.
        for (const auto& [key, check] : kCheckKeysByValue)
            if (config.get<bool>(key, false)) checks_for_using.push_back(check);
        QEL_ASSERT_EXPLAINED(!checks_for_using.empty(), 0x7529350f,
                             "No active liveness checks selected (select them in xml config)", "");
        _liveness_check_count = config.get<int>("liveness_check_count", 3);
    }
    // Anything below 1 becomes the fallback: -5 for rotation_yaw_threshold gives 40.
    const auto positive = [&](const char* key, std::int32_t fallback) {
        const std::int32_t v = config.get<int>(key, fallback);
        return v < 1 ? fallback : v;
    };
    // Only zero becomes the fallback, tested after the conversion to float; negative values are
    // kept.
    const auto nonZero = [&](const char* key, double fallback) {
        const float v = static_cast<float>(config.get<double>(key, fallback));
        return v == 0 ? static_cast<float>(fallback) : v;
    };
    _rotation_yaw_threshold = positive("rotation_yaw_threshold", 40);
    _rotation_pitch_threshold = positive("rotation_pitch_threshold", 20);
    _face_align_angle = positive("face_align_angle", 10);
    _blinks_threshold = nonZero("blinks_threshold", 0.3);
    _blinks_number = config.get<int>("blinks_number", 2);
    if (_blinks_number == 0) _blinks_number = 2;
    _perspective_threshold = nonZero("perspective_threshold", 0.1);
    _emotion_threshold_smile = nonZero("emotion_threshold_smile", 0.9);
    _apply_horizontal_flip = config.get<int>("apply_horizontal_flip", 0) == 1;
}

ActiveLivenessEstimator::~ActiveLivenessEstimator() = default;

bool ActiveLivenessEstimator::is_check_enabled(std::int32_t check) const {
    return std::find(checks_for_using.begin(), checks_for_using.end(), check) != checks_for_using.end();
}

// A custom order is returned as it stands and never touches the seed source; otherwise each call
// seeds a new generator.
std::vector<std::int32_t> ActiveLivenessEstimator::drawCheckOrder() {
    if (_custom_order) return _liveness_order;
    std::mt19937 generator(_seed_source());
    // The qualified name is needed because the member function hides the free function of the same
    // name.
    return murn::vultex::drawCheckOrder(checks_for_using, _liveness_check_count, generator);
}

// Flipping mirrors yaw alone. The base angle shifts roll so that a raw roll of -90 (base 1), 90
// (base 2) or 180 (base 3) becomes 0, and raw values within -180..180 give results in that range
// too. Other base angles leave roll unchanged.
ActiveLivenessEstimator::Angles ActiveLivenessEstimator::correctedAngles(const RawSample& sample) const {
    const auto a = sample.angles();
    Angles c{_apply_horizontal_flip ? -a.yaw : a.yaw, a.pitch, a.roll};
    if (_base_angle >= 1 && _base_angle <= 3) {
        if (_base_angle == 1) c.roll = c.roll - 180 + 90;
        if (_base_angle == 2) c.roll = c.roll + 90;
        c.roll = c.roll <= 0 ? c.roll + 180 : c.roll - 180;
    }
    return c;
}

// The limit is inclusive and holds for all three angles; a NaN angle compares false and so counts
// as not aligned.
bool ActiveLivenessEstimator::aligned(const Angles& a) const {
    const double limit = _face_align_angle;
    return std::abs(a.yaw) <= limit && std::abs(a.pitch) <= limit && std::abs(a.roll) <= limit;
}

// Arms the gesture at _position with the given pose as its start. It can set _waiting but never
// clears it: after an unaligned first frame, process waits and calls this again once the face is
// straight. The frame count restarts here, so the alignment wait does not use up the gesture's
// time.
void ActiveLivenessEstimator::startCheck(const Angles& angles) {
    if (!aligned(angles)) _waiting = true;
    _frame_counter = 0;
    const double yaw = _rotation_yaw_threshold, pitch = _rotation_pitch_threshold;
    const auto turn = [&](double target_yaw, double target_pitch) {
        _rotation.start(angles.yaw, angles.pitch, angles.roll, target_yaw, target_pitch, 0);
    };
    switch (_order[static_cast<std::size_t>(_position)]) {
        case TURN_UP: turn(0, pitch); break;
        case TURN_DOWN: turn(0, -pitch); break;
        case TURN_RIGHT: turn(-yaw, 0); break;
        case TURN_LEFT: turn(yaw, 0); break;
        case SMILE: _rise.start(_emotion_threshold_smile, _max_frames_wait); break;
        case PERSPECTIVE: _rise.start(_perspective_threshold, _max_frames_wait); break;
        case BLINK: _blinks.start(_blinks_threshold, _blinks_number); break;
        default: break;
    }
}

// _last_id is left to process, which sets it when the next sequence starts. The check objects keep
// old state until startCheck arms them again.
void ActiveLivenessEstimator::resetTrack() {
    _sequence_passed = _sequence_failed = _started = _waiting = false;
    _position = _passed_count = _frame_counter = 0;
    _order.clear();
}

// A ratio of two distances does not depend on image scale: 60 over 100 gives 0.4, 40 over 100
// gives 0.6, and that rise of 0.2 passes a threshold of 0.1. When points 3 and 20 coincide the
// result is not finite, which RiseCheck takes as an unmeasured frame.
float ActiveLivenessEstimator::perspective(const RawSample& sample) const {
    const auto& keypoints = sample.keypoints();
    const auto& points = keypoints.points;
    const bool fda = keypoints.points_source == qel::fitter::QelKeyPoints::PS_FDA && points.size() == 21;
    QEL_ASSERT_EXPLAINED(fda, 0x5e0c7b16,
                         "the perspective check needs the 21-point FDA landmark set (its points 3, 12, 16 and 20)", "");
    const auto at = [&](int i) { return points[static_cast<std::size_t>(i)].toPoint2f(); };
    return 1 - static_cast<float>(cv::norm(at(12) - at(16)) / cv::norm(at(3) - at(20)));
}

void ActiveLivenessEstimator::process(Context& context) {
    const RawSample sample = context.at("raw_sample").get<const RawSample&>();
    const Angles angles = correctedAngles(sample);
    if (sample.id() != _last_id) resetTrack();
    if (!_started) {
        _last_id = sample.id();
        _order = drawCheckOrder();
        _started = true;
        startCheck(angles);
    }
    // Tested before the frame count, so a passed sequence cannot turn into a timeout.
    if (_sequence_passed) return write(context, SEQUENCE_PASSED, 0, 1);
    if (_sequence_failed) return write(context, SEQUENCE_FAILED, 0, 0);
    if (_frame_counter < INT_MAX) ++_frame_counter;
    // Frames spent waiting for alignment count too. With a limit of 100 the hundredth frame fails,
    // and as the counter is not reset here but stops at INT_MAX, later frames of the same id fail
    // as well.
    if (_frame_counter >= _max_frames_wait) return write(context, SEQUENCE_FAILED, 0, 0);

    const std::int32_t check = _order[static_cast<std::size_t>(_position)];
    if (_waiting) {
        if (!aligned(angles)) return write(context, AWAITING_ALIGNMENT, check, 0);
        // Arming again makes a turn start from this aligned pose instead of the pose of an earlier
        // frame.
        startCheck(angles);
        _waiting = false;
    }
    CheckStatus s;
    switch (check) {
        case SMILE: s = _rise.update(context.at("happy").get<float>()); break;
        case BLINK: {
            _eyes_openness->process(context);
            if (const apiException* error = _eyes_openness->exception()) throw apiException(*error);
            const float left = context.at("eye_openness_left_score").get<float>();
            const float right = context.at("eye_openness_right_score").get<float>();
            s = _blinks.update(left, right);
            break;
        }
        case TURN_UP:
        case TURN_DOWN:
        case TURN_RIGHT:
        case TURN_LEFT: s = _rotation.update(angles.yaw, angles.pitch, angles.roll); break;
        case PERSPECTIVE: s = _rise.update(perspective(sample)); break;
        default: return write(context, STEP_RUNNING, check, 0);
    }
    const float progress = std::isnan(s.progress) ? 0.f : std::min(1.f, std::max(0.f, s.progress));
    if (s.status == 1) return write(context, STEP_RUNNING, check, progress);
    if (s.status == 2) {
        ++_passed_count;
        ++_position;
        // With three gestures, the passes report STEP_PASSED twice and then SEQUENCE_PASSED.
        if (_passed_count == _liveness_check_count) {
            _sequence_passed = true;
            return write(context, SEQUENCE_PASSED, check, progress);
        }
        // The next gesture is not armed here; the wait on later frames ends in startCheck, so it
        // begins from a straight pose.
        _waiting = true;
        _frame_counter = 0;
        return write(context, STEP_PASSED, check, progress);
    }
    _position = _passed_count = _frame_counter = 0;
    // The failure is latched: later frames of this id are answered from _sequence_failed until
    // resetTrack clears it.
    _sequence_failed = _waiting = true;
    write(context, SEQUENCE_FAILED, check, 0);
}

}  // namespace murn::vultex
