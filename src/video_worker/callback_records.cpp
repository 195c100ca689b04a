#include "video_worker/callback_records.h"

#include "utils/rassert/error.h"

namespace murn::vultex {

namespace {

template <class T>
const void* arrayOf(const std::vector<T>& values) {
    return values.empty() ? nullptr : values.data();
}

// 32-bit values widened without sign extension.
std::int64_t zeroExtended(std::int32_t value) { return static_cast<std::int64_t>(static_cast<std::uint32_t>(value)); }

}  // namespace

TrackingCallbackData::TrackingCallbackData(std::int32_t stream, std::int32_t frame,
                                           const std::vector<TrackingCallbackSampleData>& events)
    : stream_id(stream), frame_id(frame) {
    const std::size_t n = events.size();
    samples.resize(n);
    quality.resize(n);
    for (auto* v : {&weak, &good_light_and_blur, &good_angles, &good_face_size, &detector_confirmed,
                    &depth_liveness_confirmed, &ir_liveness_confirmed, &active_liveness_check,
                    &active_liveness_verdict, &age_gender_set, &gender, &age, &emotions_set, &emotions_count}) {
        v->resize(n);
    }
    active_liveness_progress.resize(n);
    age_years.resize(n);
    emotion_confidences.reserve(7 * n);
    emotion_ids.reserve(7 * n);
    sample_ptrs.reserve(n);
    try {
        for (std::size_t i = 0; i < n; ++i) {
            const TrackingCallbackSampleData& e = events[i];
            weak[i] = e.weak ? 1 : 0;
            quality[i] = e.quality;
            samples[i] = e.sample;
            sample_ptrs.push_back(new RawSample(e.sample));
            good_light_and_blur[i] = e.good_light_and_blur;
            good_angles[i] = e.good_angles;
            good_face_size[i] = e.good_face_size;
            detector_confirmed[i] = e.detector_confirmed;
            depth_liveness_confirmed[i] = e.depth_liveness_confirmed;
            ir_liveness_confirmed[i] = e.ir_liveness_confirmed;
            active_liveness_verdict[i] = e.active_liveness_result.verdict;
            active_liveness_check[i] = e.active_liveness_result.check;
            active_liveness_progress[i] = e.active_liveness_result.progress;
            age_gender_set[i] = e.age_gender_set ? 1 : 0;
            gender[i] = static_cast<std::int32_t>(e.age_gender.gender);
            age[i] = static_cast<std::int32_t>(e.age_gender.age);
            age_years[i] = e.age_gender.age_years;
            emotions_set[i] = e.emotions_set ? 1 : 0;
            emotions_count[i] = e.emotions.count;
            for (std::int32_t j = 0; j < e.emotions.count && j < EmotionsEstimator::Emotions::max_count; ++j) {
                emotion_confidences.push_back(e.emotions.confidence[j]);
                emotion_ids.push_back(static_cast<std::int32_t>(e.emotions.emotion[j]));
            }
        }
        pack();
    } catch (...) {
        releaseCopies();
        throw;
    }
}

TrackingCallbackData TrackingCallbackData::copyForCaller() const {
    TrackingCallbackData copy;
    copy.samples = samples;
    copy.quality = quality;
    copy.weak = weak;
    copy.good_light_and_blur = good_light_and_blur;
    copy.good_angles = good_angles;
    copy.good_face_size = good_face_size;
    copy.detector_confirmed = detector_confirmed;
    copy.depth_liveness_confirmed = depth_liveness_confirmed;
    copy.ir_liveness_confirmed = ir_liveness_confirmed;
    copy.active_liveness_check = active_liveness_check;
    copy.active_liveness_verdict = active_liveness_verdict;
    copy.active_liveness_progress = active_liveness_progress;
    copy.age_gender_set = age_gender_set;
    copy.gender = gender;
    copy.age = age;
    copy.age_years = age_years;
    copy.emotions_set = emotions_set;
    copy.emotions_count = emotions_count;
    copy.emotion_confidences = emotion_confidences;
    copy.emotion_ids = emotion_ids;
    copy.stream_id = stream_id;
    copy.frame_id = frame_id;
    try {
        for (const RawSample& s : samples) copy.sample_ptrs.push_back(new RawSample(s));
        copy.pack();
    } catch (...) {
        copy.releaseCopies();
        throw;
    }
    return copy;
}

void TrackingCallbackData::pack() {
    QEL_ASSERT_BARE(stream_id >= 0, 0xfbd88c6b);
    QEL_ASSERT_BARE(frame_id >= 0, 0xfbd88c6c);
    storage.clear();
    storage.set_int64(0, zeroExtended(stream_id));
    storage.set_int64(1, zeroExtended(frame_id));
    const std::size_t n = samples.size();
    storage.set_int64(2, static_cast<std::int64_t>(n));
    if (n > 0) {
        storage.set_pointer(3, sample_ptrs.data());
        storage.set_pointer(4, weak.data());
        storage.set_pointer(5, quality.data());
        storage.set_pointer(21, good_light_and_blur.data());
        storage.set_pointer(22, good_angles.data());
        storage.set_pointer(23, detector_confirmed.data());
        storage.set_pointer(24, depth_liveness_confirmed.data());
        storage.set_pointer(25, good_face_size.data());
        storage.set_pointer(28, age_gender_set.data());
        storage.set_pointer(29, gender.data());
        storage.set_pointer(30, age.data());
        storage.set_pointer(31, age_years.data());
        storage.set_pointer(32, emotions_set.data());
        storage.set_pointer(33, emotions_count.data());
        storage.set_pointer(34, arrayOf(emotion_confidences));
        storage.set_pointer(35, arrayOf(emotion_ids));
        storage.set_pointer(37, ir_liveness_confirmed.data());
        storage.set_pointer(38, active_liveness_check.data());
        storage.set_pointer(39, active_liveness_verdict.data());
        storage.set_pointer(40, active_liveness_progress.data());
    }
    filled = true;
}

void TrackingCallbackData::releaseCopies() {
    for (RawSample* copy : sample_ptrs) delete copy;
    sample_ptrs.clear();
}

TrackingLostCallbackData::TrackingLostCallbackData(std::int32_t stream, const TrackingCallbackLostSampleData& data)
    : stream_id(stream),
      track_id(data.track_id),
      first_frame_id(data.first_frame_id),
      last_frame_id(data.last_frame_id),
      best_quality(data.best_quality),
      best_quality_frame_id(data.best_quality_frame_id),
      sample(data.best_quality_sample),
      sti_person_id_set(data.sti_person_id_set),
      sti_person_id(data.sti_person_id) {
    if (sample.hasImage()) sample_ptr = new RawSample(sample);
    pack();
}

TrackingLostCallbackData TrackingLostCallbackData::copyForCaller() const {
    TrackingLostCallbackData copy;
    copy.stream_id = stream_id;
    copy.track_id = track_id;
    copy.first_frame_id = first_frame_id;
    copy.last_frame_id = last_frame_id;
    copy.best_quality = best_quality;
    copy.best_quality_frame_id = best_quality_frame_id;
    copy.sample = sample;
    copy.sti_person_id_set = sti_person_id_set;
    copy.sti_person_id = sti_person_id;
    if (sample.hasImage()) copy.sample_ptr = new RawSample(sample);
    copy.pack();
    return copy;
}

void TrackingLostCallbackData::pack() {
    storage.clear();
    storage.set_int64(0, stream_id);
    storage.set_pointer(3, sample_ptr);
    storage.set_pointer(7, nullptr);
    storage.set_int64(14, first_frame_id);
    storage.set_int64(15, last_frame_id);
    storage.set_double(16, best_quality);
    storage.set_int64(17, best_quality_frame_id);
    storage.set_int64(20, track_id);
    storage.set_int64(26, sti_person_id);
    storage.set_int64(27, sti_person_id_set ? 1 : 0);
    filled = true;
}

void TrackingLostCallbackData::releaseCopies() {
    delete sample_ptr;
    sample_ptr = nullptr;
}

}  // namespace murn::vultex
