// The video worker's stages that judge each track: head angles, face size, active, depth and
// infrared liveness, quality with light and blur.
#include "video_worker/libkora_video_worker.h"

#include <boost/thread/lock_guard.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_geometry.h"
#include "utils/rassert/error.h"
#include "utils/similarity_transform.h"
#include "video_worker/worker_helpers.h"

namespace murn::vultex::libkoravideoworker {

using qel::utils::rassert::failError;
using qel::utils::rassert::failExplained;

// The size is twice the mean distance of the points from their centre, times a factor chosen by
// the number of points, so that different landmark sets can be held against the same limits. For
// 21 points lying 30 pixels from the centre on average it is 2 * 2.1 * 30 = 126. An empty set
// fails at once, and so does a count without a factor; a new landmark set needs its own case here.
double faceSizeOf(const std::vector<cv::Point2d>& points) {
    QEL_ASSERT(points.size() > 0, 0x81154e7d);
    double factor = 0;
    switch (points.size()) {
        case 21:
        case 470: factor = 2.1; break;
        case 31: factor = 2.5; break;
        case 47: factor = 1.9; break;
        default: failError("unknown points set in videoworker", 0x5acc63b2);
    }
    double cx = 0, cy = 0;
    for (const cv::Point2d& p : points) cx += p.x, cy += p.y;
    cx /= static_cast<double>(points.size());
    cy /= static_cast<double>(points.size());
    double spread = 0;
    for (const cv::Point2d& p : points) spread += std::hypot(p.x - cx, p.y - cy);
    spread /= static_cast<double>(points.size());
    return 2 * factor * spread;
}

// Judges light first and blur second, on a small grey crop aligned by the eyes; the answer is true
// only when both are good. The three output pointers are checked and written only with
// `with_measures`; without it they may be null, and a badly lit crop returns before the blur is
// computed.
bool isGoodLightAndBlur(const std::shared_ptr<imaget::ImageT>& image, const qel::fitter::QelKeyPoints& keypoints,
                        std::int32_t dark_threshold, std::int32_t range_threshold, bool with_measures,
                        std::int32_t* out_brightness, std::int32_t* out_brightness_range, float* out_blur_measure,
                        float blur_threshold) {
    QEL_ASSERT(image, 0x90d9e2c8);
    const cv::Point2d left = keypoints.getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE);
    const cv::Point2d right = keypoints.getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE);
    // The eyes land at (8, 12) and (32, 12) of the 40x44 crop, 24 pixels apart whatever the size
    // or tilt of the face, so the measures below compare between faces. The matrix leads from the
    // crop to the image, the direction WARP_INVERSE_MAP expects; swapping the point pairs would
    // need the flag dropped.
    const cv::Mat transform =
        qel::utils::similarityTransformByTwoPoints({8, 12}, {32, 12}, {left.x, left.y}, {right.x, right.y});
    const std::shared_ptr<imaget::ImageT> warped = imaget::warpAffine(
        true, image, transform, cv::Size(40, 44), false, cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
        cv::BORDER_CONSTANT, cv::Scalar(0));
    const cv::Mat crop = warped->getGray();
    // The loop below reads the pixels as one flat run from `data`, which holds only without gaps
    // between the rows.
    QEL_ASSERT(crop.isContinuous(), 0x51f824c5);
    std::int64_t histogram[256] = {};
    std::int64_t sum = 0;
    const std::int64_t n = static_cast<std::int64_t>(crop.total());
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint8_t v = crop.data[i];
        ++histogram[v];
        sum += v;
    }
    // A tenth of the pixels: 176 of the crop's 1760.
    const std::int64_t k = static_cast<std::int64_t>(static_cast<double>(n) * 0.1);
    std::int32_t upper = 255, lower = 0;
    {
        std::int64_t count = 0;
        // Walks down from white until a tenth of the pixels is counted, so a few highlights do not
        // set the upper level. With k = 176, 100 pixels at 255 and 90 at 240 give 240.
        for (std::int32_t level = 255; level >= 1; --level) {
            count += histogram[level];
            if (count >= k) {
                upper = level;
                break;
            }
        }
    }
    {
        std::int64_t count = 0;
        // The same from black upwards: 50 pixels at 0 and 130 at 12 count to 180, so the lower
        // level is 12, and with an upper level of 240 the range is 228.
        for (std::int32_t level = 0; level <= 255; ++level) {
            count += histogram[level];
            if (count >= k) {
                lower = level;
                break;
            }
        }
    }
    const std::int32_t brightness = n > 0 ? static_cast<std::int32_t>(sum / n) : 0;
    const std::int32_t range = upper - lower;
    const bool good_light = brightness >= dark_threshold && range >= range_threshold;
    // Bad light already decides the answer; the blur is still computed when the caller wants the
    // figures.
    if (!good_light && !with_measures) return false;
    cv::Mat resized, box;
    // Shrinks the 40x44 crop to 17x18 pixels, so the 7x7 box below covers a large part of the
    // face.
    cv::resize(crop, resized, cv::Size(), static_cast<double>(0.42f), static_cast<double>(0.42f), cv::INTER_LINEAR);
    cv::blur(resized, box, cv::Size(7, 7), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    // The inner four cells add up to 12/128 and the outer twelve to -12/128. The sum is zero, so
    // an even area answers 0 whatever its brightness and only detail counts.
    cv::Mat kernel(4, 4, CV_32F, cv::Scalar(-1.f / 128));
    kernel(cv::Rect(1, 1, 2, 2)).setTo(3.f / 128);
    cv::Mat fr, fb;
    cv::filter2D(resized, fr, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
    cv::filter2D(box, fb, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
    // The share of detail that survives a further blur. A sharp crop loses much of it and gives a
    // small ratio, while one that was blurred before changes little and comes nearer to 1; hence
    // smaller is better in the final test. A crop of one even grey gives 0/0, and the comparison
    // with the threshold is then false.
    const float blur = static_cast<float>(cv::norm(fb, cv::NORM_L2) / cv::norm(fr, cv::NORM_L2));
    if (with_measures) {
        QEL_ASSERT(out_brightness, 0x1be65dec);
        QEL_ASSERT(out_brightness_range, 0x596c4603);
        QEL_ASSERT(out_blur_measure, 0xab0fb107);
        *out_brightness = brightness;
        *out_brightness_range = range;
        *out_blur_measure = blur;
    }
    return good_light && blur < blur_threshold;
}


// Marks each track 0 when yaw and pitch lie within the recognition limits, 1 when either is
// outside, and 2 when the track is occluded and not judged. The later stages in this file go on
// only with 0, and they assert the flag set at the end, so this stage has to run before them.
void LibkoraVideoWorker::anglesCheckStage(TrackingState& state) {
    commonStageSteps(state);
    QEL_ASSERT(state.track_occluded_set, 0xad18445e);
    QEL_ASSERT(state.track_sample_set, 0xaa1b72fb);
    QEL_ASSERT(state.track_detector_confirmed_set, 0xd56a1ba3);
    const TrackingSettings& t = _settings;
    state.track_good_angles.assign(state.track_res_size, 2);
    for (std::size_t i = 0; i < state.track_res_size; ++i) {
        if (state.track_occluded[i]) continue;
        const RawSample::Angles angles = state.track_sample[i].angles();
        // Both ends belong to the range: a yaw equal to the maximum is still good. Roll is not
        // looked at.
        const bool inside = angles.yaw >= static_cast<double>(t.recognition_yaw_min_threshold) &&
                            angles.yaw <= static_cast<double>(t.recognition_yaw_max_threshold) &&
                            angles.pitch >= static_cast<double>(t.recognition_pitch_min_threshold) &&
                            angles.pitch <= static_cast<double>(t.recognition_pitch_max_threshold);
        state.track_good_angles[i] = inside ? 0 : 1;
    }
    state.track_good_angles_set = true;
}

// Gives two answers for a track: whether its face is outside the tracking limits and is to be
// removed, and whether it is large enough for a template. A removed or occluded track keeps 2 as
// its template answer, so a test for 0 leaves it out as well.
void LibkoraVideoWorker::sizesCheckStage(TrackingState& state) {
    commonStageSteps(state);
    QEL_ASSERT(state.track_occluded_set, 0x782c4805);
    QEL_ASSERT(state.track_sample_set, 0x80c55214);
    const TrackingSettings& t = _settings;
    state.track_good_face_size.assign(state.track_res_size, 2);
    state.track_remove_by_face_size.assign(state.track_res_size, false);
    for (std::size_t i = 0; i < state.track_res_size; ++i) {
        if (state.track_occluded[i]) continue;
        const double size = faceSizeOf(state.track_sample[i].keypoints().getPoints2d());
        // A limit of 0 or below is switched off. With a tracking minimum of 50 and a template
        // minimum of 60, a size of 45 is removed, 55 stays tracked but is marked 1, and 60 is
        // marked 0.
        if ((t.min_tracking_face_size > 0 && size < static_cast<double>(t.min_tracking_face_size)) ||
            (t.max_tracking_face_size > 0 && size > static_cast<double>(t.max_tracking_face_size))) {
            state.track_remove_by_face_size[i] = true;
            continue;
        }
        state.track_good_face_size[i] = size < static_cast<double>(t.min_template_generation_face_size) ? 1 : 0;
    }
    state.track_sizes_set = true;
}

// Feeds each visible track's sample to an estimator of its own, found by track id. When active
// liveness is off, it returns before the result array and its flag are touched, so a reader has to
// look at the flag first. Tracks that take no step keep the initial result assigned here.
void LibkoraVideoWorker::activeLivenessStage(TrackingState& state) {
    commonStageSteps(state);
    if (!_enable_active_liveness) return;
    QEL_ASSERT(state.track_occluded_set, 0xad18445e);
    QEL_ASSERT(state.track_sample_set, 0xaa1b72fb);
    QEL_ASSERT(state.track_detector_confirmed_set, 0xd56a1ba3);
    state.track_active_liveness_result.assign(state.track_res_size, ActiveLivenessResult{5, 0, 0.f});
    StreamTracks& t = tracks(state.stream_id);
    for (std::size_t i = 0; i < state.track_res_size; ++i) {
        if (state.track_occluded[i]) continue;
        const RawSample sample = state.track_sample[i];
        const std::int32_t id = sample.id();
        cv::Ptr<ActiveLivenessEstimator> estimator;
        // The stream's map is only read here; the estimator of a track not found in it goes into
        // the state's own map under the track id.
        const auto known = t.active_liveness_estimators.find(id);
        if (known != t.active_liveness_estimators.end()) {
            estimator = known->second;
        } else {
            estimator = cv::makePtr<ActiveLivenessEstimator>(_active_liveness_config);
            state.new_active_liveness_estimators[id] = estimator;
        }
        const bool smile = estimator->is_check_enabled(LivenessChecks::SMILE);
        // The smile check depends on the emotions threads, so fewer of them than streams is
        // refused: 2 threads for 3 streams fail as soon as a visible track's estimator has the
        // check enabled.
        if (_emotions_threads_count < _streams_count && smile) {
            failExplained("!(_emotions_threads_count < _streams_count && estimator->is_check_enabled(LivenessChecks::SMILE))",
                          kSmileWithoutEmotions, "", 0x8694f231);
        }
        bool found = false, emotions_set = false;
        EmotionsEstimator::Emotions emotions{};
        {
            // The emotions are copied out under the mutex, and the estimator then runs without
            // holding it, so a slow step does not block the others that use the stream's faces.
            boost::lock_guard<boost::mutex> lock(t.faces_mutex);
            for (const cv::Ptr<TrackedFace>& face : t.faces) {
                if (face->track_id != id) continue;
                found = true;
                emotions_set = face->emotions_set;
                emotions = face->emotions;
            }
        }
        // A track without its record yet, or without emotions for a smile, takes no step.
        if (!found || (smile && !emotions_set)) continue;
        auto context = qel::data::context::v2::Context::createObject();
        context["raw_sample"] = sample;
        if (smile) {
            // "happy" is set only when the emotion is among the `count` entries filled in;
            // otherwise the context goes on without that key.
            for (std::int32_t j = 0; j < emotions.count; ++j) {
                if (emotions.emotion[j] == EmotionsEstimator::EMOTION_HAPPY) context["happy"] = emotions.confidence[j];
            }
        }
        estimator->process(context);
        state.track_active_liveness_result[i] = context.at("active_liveness_result").get<ActiveLivenessResult>();
    }
    state.track_active_liveness_result_set = true;
}

// Answers 3 when the frame carries no depth map, else the estimator's verdict as a number. The
// offsets, scales and fields of view go along with the matrix, as they tell how the map lies over
// the image.
std::int32_t depthLivenessVerdict(const DepthLivenessEstimator& estimator, boost::mutex& mutex, const RawSample& sample,
                                  const Frame& frame) {
    const DepthRecord& d = frame.depth_frame;
    if (d.empty()) return 3;
    DepthMap map;
    map.depth = d.matrix;
    map.depth_map_2_image_offset_x = d.depth_map_2_image_offset_x;
    map.depth_map_2_image_offset_y = d.depth_map_2_image_offset_y;
    map.depth_map_2_image_scale_x = d.depth_map_2_image_scale_x;
    map.depth_map_2_image_scale_y = d.depth_map_2_image_scale_y;
    map.horizontal_fov = d.horizontal_fov;
    map.vertical_fov = d.vertical_fov;
    map.depth_unit_in_millimeters = d.depth_unit_in_millimeters;
    // The lock is created open and closed only for an estimator that cannot run concurrently; as a
    // local of the function it then stays held until the estimate is done.
    boost::unique_lock<boost::mutex> lock(mutex, boost::defer_lock);
    if (!estimator.estimatesConcurrently()) lock.lock();
    return static_cast<std::int32_t>(estimator.estimateLiveness(sample, map));
}

// The common loop of the depth and infrared stages. A skipped track gets 3, the same number the
// estimates give when their map is absent. It reads the occlusion, size, angle, detector and frame
// delay arrays without checking their flags, so the caller asserts them first.
void LibkoraVideoWorker::mapLivenessStage(
    TrackingState& state, std::vector<std::int32_t>& verdicts,
    const std::function<std::int32_t(const RawSample&, const Frame&)>& estimate) {
    verdicts.assign(state.track_res_size, 3);
    for (std::size_t i = 0; i < state.track_res_size; ++i) {
        // An estimate is made only for a track that passed every earlier check: visible, within
        // the size limits, large enough, at a good angle and confirmed by the detector.
        if (state.track_occluded[i] || state.track_remove_by_face_size[i] || state.track_good_face_size[i] != 0 ||
            state.track_good_angles[i] != 0 || state.track_detector_confirmed[i] != 0) {
            continue;
        }
        // The frame of the track's result: the sample and the map belong to one moment.
        const Frame& stored = state.last_frames.at(static_cast<std::size_t>(state.track_res_frame_delay[i]));
        verdicts[i] = estimate(state.track_sample[i], stored);
    }
}

void LibkoraVideoWorker::depthLivenessStage(TrackingState& state) {
    commonStageSteps(state);
    QEL_ASSERT(state.track_occluded_set, 0xf43e47f1);
    QEL_ASSERT(state.track_sample_set, 0x227e67a0);
    QEL_ASSERT(state.track_detector_confirmed_set, 0x9f72dd77);
    QEL_ASSERT(state.track_res_set, 0x3731b9e7);
    QEL_ASSERT(state.track_good_angles_set, 0x10a90cee);
    QEL_ASSERT(state.track_sizes_set, 0x71ce3580);
    // A cast to a reference throws std::bad_cast when the estimator is of another type, before any
    // track is judged.
    const auto& estimator = dynamic_cast<const DepthLivenessEstimator&>(*_depth_liveness_estimator);
    mapLivenessStage(state, state.track_depth_liveness_confirmed, [&](const RawSample& sample, const Frame& frame) {
        return depthLivenessVerdict(estimator, _depth_liveness_mutex, sample, frame);
    });
    // Set only after the whole loop: if an estimate throws, the flag is not raised over a
    // half-filled array.
    state.track_depth_liveness_confirmed_set = true;
}

// Works like the depth stage on the infrared frame stored with the track's result. A frame without
// infrared answers 3 before the mutex is taken, so such tracks never wait for another stream's
// estimate.
void LibkoraVideoWorker::irLivenessStage(TrackingState& state) {
    commonStageSteps(state);
    QEL_ASSERT(state.track_occluded_set, 0x9a02e222);
    QEL_ASSERT(state.track_sample_set, 0xc15c0aae);
    QEL_ASSERT(state.track_detector_confirmed_set, 0x2c166f07);
    QEL_ASSERT(state.track_res_set, 0x6c246e55);
    QEL_ASSERT(state.track_good_angles_set, 0x743bf707);
    QEL_ASSERT(state.track_sizes_set, 0x5b41ab3f);
    const auto& estimator = dynamic_cast<const IRLivenessEstimator&>(*_ir_liveness_estimator);
    mapLivenessStage(state, state.track_ir_liveness_confirmed, [&](const RawSample& sample, const Frame& frame) {
        if (frame.ir_frame.empty()) return 3;
        // The infrared model keeps its prepared input between its steps: one estimate at a time.
        boost::lock_guard<boost::mutex> lock(_ir_liveness_mutex);
        return static_cast<std::int32_t>(estimator.estimateLiveness(sample, frame.ir_frame.matrix));
    });
    state.track_ir_liveness_confirmed_set = true;
}

// Collects the tracks worth scoring, scores them in one call, and then tests light and blur for
// those that could also give a template. Tracks left out keep the very low initial quality and the
// mark 2.
void LibkoraVideoWorker::qualityStage(TrackingState& state) {
    commonStageSteps(state);
    QEL_ASSERT(state.track_occluded_set, 0x9b631947);
    QEL_ASSERT(state.track_sample_set, 0x174e648a);
    QEL_ASSERT(state.track_detector_confirmed_set, 0x54f855dd);
    QEL_ASSERT(state.track_good_angles_set, 0xc2136e73);
    QEL_ASSERT(state.track_sizes_set, 0xcde343ab);
    const TrackingSettings& t = _settings;
    state.track_quality.assign(state.track_res_size, -1000000000.0f);
    state.track_good_light_and_blur.assign(state.track_res_size, 2);
    // The faces are scored together: the model's Gaussians are read once a frame, not once a face.
    std::vector<std::size_t> scored;
    std::vector<std::shared_ptr<imaget::ImageT>> images;
    std::vector<qel::fitter::QelKeyPoints> landmarks;
    for (std::size_t i = 0; i < state.track_res_size; ++i) {
        // A face at a bad angle or too small for a template is still scored; only the light and
        // blur test further down asks for both.
        if (state.track_occluded[i] || state.track_detector_confirmed[i] != 0 || state.track_remove_by_face_size[i]) {
            continue;
        }
        const RawSample& sample = state.track_sample[i];
        scored.push_back(i);
        images.push_back(sample.image());
        landmarks.push_back(sample.keypoints());
    }
    if (!scored.empty()) {
        const std::vector<float> scores = _face_quality_model.score(images, landmarks);
        // `scored` leads from the position in the batch back to the track: with scored = {0, 2},
        // scores[1] belongs to track 2. The images and landmarks below are likewise read by k, the
        // state arrays by i.
        for (std::size_t k = 0; k < scored.size(); ++k) state.track_quality[scored[k]] = scores[k];
    }
    for (std::size_t k = 0; k < scored.size(); ++k) {
        const std::size_t i = scored[k];
        if (state.track_good_angles[i] == 0 && state.track_good_face_size[i] == 0) {
            // Without measures the null outputs are never touched, and a dark crop skips the blur
            // computation.
            state.track_good_light_and_blur[i] =
                isGoodLightAndBlur(images[k], landmarks[k], t.good_light_dark_threshold, t.good_light_range_threshold,
                                   false, nullptr, nullptr, nullptr, t.good_blur_threshold)
                    ? 0
                    : 1;
        }
    }
    state.track_quality_set = state.track_good_light_and_blur_set = true;
}

}  // namespace murn::vultex::libkoravideoworker
