/*
 * Turns queued events into records whose numbered fields the caller reads. A constructor first
 * fills plain members and arrays, then makes the heap copies of samples and templates, and last
 * calls pack(), which writes values and array addresses into the storage. The storage only points
 * into the record, so its arrays must not be resized after packing, and copyForCaller() packs each
 * copy anew instead of copying the storage. The heap copies are raw pointers that no destructor
 * here deletes: they pass to the caller or go through releaseCopies().
 */
#include "video_worker/callback_records.h"

#include "utils/rassert/error.h"

namespace murn::vultex {

namespace {

// data() of an empty vector may or may not be null; this makes an empty array read as null in each
// case.
template <class T>
const void* arrayOf(const std::vector<T>& values) {
    return values.empty() ? nullptr : values.data();
}

// 32-bit values widened without sign extension.
std::int64_t zeroExtended(std::int32_t value) { return static_cast<std::int64_t>(static_cast<std::uint32_t>(value)); }

}  // namespace

// Splits the events into parallel arrays: index i in each per-sample array belongs to events[i].
// The arrays get their full size up front, and the emotion arrays, whose length depends on the
// counts, are appended to.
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
    // With the room reserved, push_back below cannot fail after `new` has made a sample, so no
    // copy is lost between the two.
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
            // The emotions of all samples lie back to back, without padding: with counts 2 and 3,
            // the first sample has entries 0 and 1 and the second has 2 to 4. A reader finds a
            // sample's start by adding up the counts before it.
            for (std::int32_t j = 0; j < e.emotions.count && j < EmotionsEstimator::Emotions::max_count; ++j) {
                emotion_confidences.push_back(e.emotions.confidence[j]);
                emotion_ids.push_back(static_cast<std::int32_t>(e.emotions.emotion[j]));
            }
        }
        pack();
    } catch (...) {
        // A constructor that throws leaves no object on which anyone could call releaseCopies(),
        // so the samples made so far are deleted here.
        releaseCopies();
        throw;
    }
}

// Copies member by member, as the copy constructor is deleted. The storage and `filled` are left
// out: the storage holds addresses of this record's arrays, and pack() sets both for the copy.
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
        // New samples are made from the stored ones rather than from `sample_ptrs`, whose objects
        // may already belong to a caller.
        for (const RawSample& s : samples) copy.sample_ptrs.push_back(new RawSample(s));
        copy.pack();
    } catch (...) {
        copy.releaseCopies();
        throw;
    }
    return copy;
}

// Both ids must be set before packing: the default of -1 fails the asserts.
void TrackingCallbackData::pack() {
    QEL_ASSERT_BARE(stream_id >= 0, 0xfbd88c6b);
    QEL_ASSERT_BARE(frame_id >= 0, 0xfbd88c6c);
    storage.clear();
    storage.set_int64(0, zeroExtended(stream_id));
    storage.set_int64(1, zeroExtended(frame_id));
    const std::size_t n = samples.size();
    storage.set_int64(2, static_cast<std::int64_t>(n));
    // An event without samples has count 0 in field 2 and, after the clear, sets none of the array
    // fields.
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
        // These two can be empty even when there are samples, if no emotion was estimated; the
        // other arrays have one entry per sample.
        storage.set_pointer(34, arrayOf(emotion_confidences));
        storage.set_pointer(35, arrayOf(emotion_ids));
        storage.set_pointer(37, ir_liveness_confirmed.data());
        storage.set_pointer(38, active_liveness_check.data());
        storage.set_pointer(39, active_liveness_verdict.data());
        storage.set_pointer(40, active_liveness_progress.data());
    }
    filled = true;
}

// Clearing the list makes a second call harmless. The storage is not packed again, so field 3 must
// not be read after this.
void TrackingCallbackData::releaseCopies() {
    for (RawSample* copy : sample_ptrs) delete copy;
    sample_ptrs.clear();
}

namespace {

// The caller-owned copies of a record: its sample (when it has one) and its template (when it
// has one); both deleted again when making them fails.
template <class Record>
void makeCopies(Record& record, const TemplateCopier& copy_template) {
    // Both pointers must be null on entry, since they are overwritten without a delete. pack()
    // comes last because it stores their values; when a step throws, a pointer not yet set is
    // still null and its delete does nothing.
    try {
        // Without an image the pointer stays null, and the sample field is packed as null.
        if (record.sample.hasImage()) record.sample_ptr = new RawSample(record.sample);
        if (record.templ) record.template_ptr = copy_template(*record.templ);
        record.pack();
    } catch (...) {
        record.releaseCopies();
        throw;
    }
}

// The pointers are set to null after the delete, so releasing a record twice deletes nothing
// twice.
template <class Record>
void deleteCopies(Record& record) {
    delete record.sample_ptr;
    record.sample_ptr = nullptr;
    delete record.template_ptr;
    record.template_ptr = nullptr;
}

}  // namespace

// `templ` shares ownership of the worker's template, which keeps it alive for copies made later;
// `template_ptr` is the separate object meant for the caller. The data's short-time identification
// template is not carried over.
TrackingLostCallbackData::TrackingLostCallbackData(std::int32_t stream, const TrackingCallbackLostSampleData& data,
                                                   const TemplateCopier& copy_template)
    : stream_id(stream),
      track_id(data.track_id),
      first_frame_id(data.first_frame_id),
      last_frame_id(data.last_frame_id),
      best_quality(data.best_quality),
      best_quality_frame_id(data.best_quality_frame_id),
      sample(data.best_quality_sample),
      templ(data.best_quality_template),
      sti_person_id_set(data.sti_person_id_set),
      sti_person_id(data.sti_person_id) {
    makeCopies(*this, copy_template);
}

// Each call makes another sample and another template, so two receivers can delete theirs
// independently.
TrackingLostCallbackData TrackingLostCallbackData::copyForCaller(const TemplateCopier& copy_template) const {
    TrackingLostCallbackData copy;
    copy.stream_id = stream_id;
    copy.track_id = track_id;
    copy.first_frame_id = first_frame_id;
    copy.last_frame_id = last_frame_id;
    copy.best_quality = best_quality;
    copy.best_quality_frame_id = best_quality_frame_id;
    copy.sample = sample;
    copy.templ = templ;
    copy.sti_person_id_set = sti_person_id_set;
    copy.sti_person_id = sti_person_id;
    makeCopies(copy, copy_template);
    return copy;
}

void TrackingLostCallbackData::pack() {
    storage.clear();
    // The 32-bit values here are widened with their sign, so a frame or person id left at -1 reads
    // as -1, not as 4294967295.
    storage.set_int64(0, stream_id);
    storage.set_pointer(3, sample_ptr);
    // The field keeps an untyped address, which is only valid when read back as the type it was
    // stored from; hence the conversion to the base class first.
    storage.set_pointer(7, static_cast<apiObject*>(template_ptr));
    storage.set_int64(14, first_frame_id);
    storage.set_int64(15, last_frame_id);
    storage.set_double(16, best_quality);
    storage.set_int64(17, best_quality_frame_id);
    storage.set_int64(20, track_id);
    storage.set_int64(26, sti_person_id);
    // Tells the reader whether field 26 holds an identified person, as that field is written in
    // both cases.
    storage.set_int64(27, sti_person_id_set ? 1 : 0);
    filled = true;
}

void TrackingLostCallbackData::releaseCopies() { deleteCopies(*this); }

// A null `search_result` and an empty one differ: null makes an event without the result fields,
// while an empty list sets a count of 0 with null arrays.
TemplateCallbackData::TemplateCallbackData(std::int32_t stream, std::int32_t frame, const RawSample& s, float q,
                                           const TemplatePtr& t, const std::vector<SearchResult>* search_result,
                                           const TemplateCopier& copy_template)
    : stream_id(stream), frame_id(frame), quality(q), sample(s), templ(t), with_results(search_result != nullptr) {
    if (search_result) {
        for (const SearchResult& r : *search_result) {
            // One result fills the same index in all six arrays, so they stay equally long. A
            // search without a match keeps its place with both ids at kNotFoundId. The four
            // numbers are narrowed from double to float.
            person_ids.push_back(r.person_id);
            element_ids.push_back(r.element_id);
            distances.push_back(static_cast<float>(r.distance));
            fa_rs.push_back(static_cast<float>(r.fa_r));
            fr_rs.push_back(static_cast<float>(r.fr_r));
            scores.push_back(static_cast<float>(r.score));
        }
    }
    makeCopies(*this, copy_template);
}

TemplateCallbackData TemplateCallbackData::copyForCaller(const TemplateCopier& copy_template) const {
    TemplateCallbackData copy;
    copy.stream_id = stream_id;
    copy.frame_id = frame_id;
    copy.quality = quality;
    copy.sample = sample;
    copy.templ = templ;
    // Carried over explicitly because empty arrays alone could not tell an event without a search
    // from a search with no results.
    copy.with_results = with_results;
    copy.person_ids = person_ids;
    copy.element_ids = element_ids;
    copy.distances = distances;
    copy.fa_rs = fa_rs;
    copy.fr_rs = fr_rs;
    copy.scores = scores;
    makeCopies(copy, copy_template);
    return copy;
}

void TemplateCallbackData::pack() {
    storage.clear();
    // No sign check is made here: an id of -1 would read as 4294967295.
    storage.set_int64(0, zeroExtended(stream_id));
    storage.set_int64(1, zeroExtended(frame_id));
    storage.set_pointer(3, sample_ptr);
    storage.set_double(6, quality);
    storage.set_pointer(7, static_cast<apiObject*>(template_ptr));
    if (with_results) {
        // The count of person ids stands for all six arrays.
        storage.set_int64(8, static_cast<std::int64_t>(person_ids.size()));
        storage.set_pointer(9, arrayOf(person_ids));
        storage.set_pointer(10, arrayOf(element_ids));
        storage.set_pointer(11, arrayOf(distances));
        storage.set_pointer(12, arrayOf(fa_rs));
        storage.set_pointer(13, arrayOf(fr_rs));
        storage.set_pointer(36, arrayOf(scores));
    }
    filled = true;
}

void TemplateCallbackData::releaseCopies() { deleteCopies(*this); }

// With no heap copies to make there is nothing to undo on failure, and a caller's copy is simply
// built again from the two ids.
StiPersonOutdatedCallbackData::StiPersonOutdatedCallbackData(std::int32_t stream, std::int32_t person)
    : stream_id(stream), sti_person_id(person) {
    pack();
}

void StiPersonOutdatedCallbackData::pack() {
    storage.clear();
    storage.set_int64(0, stream_id);
    storage.set_int64(26, sti_person_id);
    filled = true;
}

}  // namespace murn::vultex
