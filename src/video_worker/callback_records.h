#pragma once
// The events the worker threads queue for the caller, and the records a delivery builds from
// them: arrays of plain numbers and caller-owned sample copies, viewed through a StructStorage
// whose fields the caller reads by number.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "api_base/struct_storage.h"
#include "estimators/age_gender_estimator.h"
#include "estimators/emotions_estimator.h"
#include "liveness/active_liveness_estimator.h"
#include "raw_sample/raw_sample.h"
#include "recognizer/template.h"

namespace murn::vultex {

// Templates of the worker: built once, shared by events, tracked faces and the matching queue.
using TemplatePtr = std::shared_ptr<const Template>;

// The person and element id of a search without a match; no database may name this person.
inline constexpr std::uint64_t kNotFoundId = ~std::uint64_t(0);

// One result of a database search. Not found: both ids kNotFoundId, the four numbers 0.
struct SearchResult {
    std::uint64_t person_id = kNotFoundId;
    std::uint64_t element_id = kNotFoundId;
    double distance = 0, fa_r = 0, fr_r = 0, score = 0;
};

struct TrackingCallbackSampleData {
    RawSample sample;
    float quality = 0;
    bool weak = false;
    std::int32_t good_light_and_blur = 2;
    std::int32_t good_angles = 2;
    std::int32_t good_face_size = 2;
    std::int32_t detector_confirmed = 2;
    std::int32_t depth_liveness_confirmed = 3;
    std::int32_t ir_liveness_confirmed = 3;
    ActiveLivenessEstimator::ActiveLivenessResult active_liveness_result{5, 0, 0.f};
    AgeGenderEstimator::AgeGender age_gender{};
    bool age_gender_set = false;
    EmotionsEstimator::Emotions emotions{};
    bool emotions_set = false;
};

struct TrackingCallbackLostSampleData {
    std::int32_t first_frame_id = -1;
    std::int32_t last_frame_id = -1;
    float best_quality = 0;
    std::int32_t best_quality_frame_id = -1;
    RawSample best_quality_sample;  // without an image when the track never had a best sample
    std::int32_t track_id = -1;
    TemplatePtr best_quality_template;  // null when none was built
    bool sti_person_id_set = false;
    std::int32_t sti_person_id = -1;
    // For the short-time identification of the bookkeeping step only; not delivered.
    TemplatePtr sti_template;
    float sti_template_quality = 0;
};

// One tracking event of n samples. Copies own their arrays; `sample_ptrs` are caller-owned.
// Records move (their arrays keep their addresses, so the packed view stays valid) but are never
// copied; copyForCaller makes a packed copy.
struct TrackingCallbackData {
    TrackingCallbackData() = default;
    TrackingCallbackData(TrackingCallbackData&&) = default;
    TrackingCallbackData& operator=(TrackingCallbackData&&) = default;
    TrackingCallbackData(const TrackingCallbackData&) = delete;
    TrackingCallbackData& operator=(const TrackingCallbackData&) = delete;
    // Builds and packs the record; the sample copies in `sample_ptrs` are new.
    TrackingCallbackData(std::int32_t stream_id, std::int32_t frame_id,
                         const std::vector<TrackingCallbackSampleData>& samples);
    // A copy with new caller-owned sample copies, packed.
    TrackingCallbackData copyForCaller() const;
    void pack();
    // Deletes the caller-owned copies (those that reached no caller).
    void releaseCopies();

    std::vector<RawSample> samples;
    std::vector<RawSample*> sample_ptrs;
    std::vector<float> quality;
    std::vector<std::int32_t> weak, good_light_and_blur, good_angles, good_face_size, detector_confirmed,
        depth_liveness_confirmed, ir_liveness_confirmed, active_liveness_check, active_liveness_verdict;
    std::vector<float> active_liveness_progress;
    std::vector<std::int32_t> age_gender_set, gender, age;
    std::vector<float> age_years;
    std::vector<std::int32_t> emotions_set, emotions_count;
    std::vector<float> emotion_confidences;
    std::vector<std::int32_t> emotion_ids;
    StructStorage storage;
    bool filled = false;
    std::int32_t stream_id = -1, frame_id = -1;
};

// A new caller-owned template sharing the data of a worker's template.
using TemplateCopier = std::function<Template*(const Template&)>;

struct TrackingLostCallbackData {
    TrackingLostCallbackData() = default;
    TrackingLostCallbackData(TrackingLostCallbackData&&) = default;
    TrackingLostCallbackData& operator=(TrackingLostCallbackData&&) = default;
    TrackingLostCallbackData(const TrackingLostCallbackData&) = delete;
    TrackingLostCallbackData& operator=(const TrackingLostCallbackData&) = delete;
    TrackingLostCallbackData(std::int32_t stream_id, const TrackingCallbackLostSampleData& data,
                             const TemplateCopier& copy_template);
    TrackingLostCallbackData copyForCaller(const TemplateCopier& copy_template) const;
    void pack();
    void releaseCopies();

    std::int32_t stream_id = -1, track_id = -1, first_frame_id = -1, last_frame_id = -1;
    float best_quality = 0;
    std::int32_t best_quality_frame_id = -1;
    RawSample sample;
    RawSample* sample_ptr = nullptr;
    TemplatePtr templ;  // the worker's own, for later copies
    Template* template_ptr = nullptr;
    bool sti_person_id_set = false;
    std::int32_t sti_person_id = -1;
    StructStorage storage;
    bool filled = false;
};

// A template-created event (fields 0, 1, 3, 6, 7) or, with search results, a match-found event
// (also 8 to 13 and 36).
struct TemplateCallbackData {
    TemplateCallbackData() = default;
    TemplateCallbackData(TemplateCallbackData&&) = default;
    TemplateCallbackData& operator=(TemplateCallbackData&&) = default;
    TemplateCallbackData(const TemplateCallbackData&) = delete;
    TemplateCallbackData& operator=(const TemplateCallbackData&) = delete;
    TemplateCallbackData(std::int32_t stream_id, std::int32_t frame_id, const RawSample& sample, float quality,
                         const TemplatePtr& templ, const std::vector<SearchResult>* search_result,
                         const TemplateCopier& copy_template);
    TemplateCallbackData copyForCaller(const TemplateCopier& copy_template) const;
    void pack();
    void releaseCopies();

    std::int32_t stream_id = -1, frame_id = -1;
    float quality = 0;
    RawSample sample;
    RawSample* sample_ptr = nullptr;
    TemplatePtr templ;
    Template* template_ptr = nullptr;
    bool with_results = false;
    std::vector<std::uint64_t> person_ids, element_ids;
    std::vector<float> distances, fa_rs, fr_rs, scores;
    StructStorage storage;
    bool filled = false;
};

struct StiPersonOutdatedCallbackData {
    StiPersonOutdatedCallbackData() = default;
    StiPersonOutdatedCallbackData(std::int32_t stream_id, std::int32_t sti_person_id);
    StiPersonOutdatedCallbackData copyForCaller() const { return {stream_id, sti_person_id}; }
    void pack();
    void releaseCopies() {}

    std::int32_t stream_id = -1, sti_person_id = -1;
    StructStorage storage;
    bool filled = false;
};

}  // namespace murn::vultex
