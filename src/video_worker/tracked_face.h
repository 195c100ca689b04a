#pragma once
// The records that the track bookkeeping, the processing threads and the matching thread share:
// one tracked face of a stream, the tasks that carry its samples and templates from thread to
// thread, the outcome of one search and the database the caller sets.
#include <atomic>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "estimators/age_gender_estimator.h"
#include "estimators/emotions_estimator.h"
#include "raw_sample/raw_sample.h"
#include "video_worker/callback_records.h"

namespace murn::vultex::libkoravideoworker {

// The outcome of one matching task: kept in its track's history until it is reported.
struct MatchData {
    std::int32_t stream_id = -1;
    std::int32_t frame_id = -1;
    RawSample sample;
    float quality = 0;
    TemplatePtr face_template;
    std::vector<SearchResult> search_result;
};

// One tracked face of a stream. Fields that several threads touch change under the stream's
// faces mutex; the three atomics are also read and changed under the processing queue's mutex.
struct TrackedFace {
    std::int32_t track_id = -1;
    std::int32_t first_frame_id = -1;
    bool in_tracking = false;
    // Processing tasks of this face waiting in a frame's list, queued or being processed.
    std::atomic<std::int32_t> in_template_processing{0};
    // Templates of this face handed to the matching thread and not settled there yet.
    std::atomic<std::int32_t> in_matching{0};
    std::int64_t last_confirmed_ticks = 0;
    std::int32_t last_confirmed_frame_id = -1;
    std::int32_t detector_rejection_count = 0;
    // Counting of the matching thread: a run of matches of one person or a run of non-matches
    // (at most one count non-zero), the entries of the run not reported yet.
    bool need_more_matches = true;
    bool single_match_done = false;
    std::uint64_t last_match_person_id = 0;
    std::int32_t database_match_count = 0;
    std::int32_t database_unmatch_count = 0;
    std::vector<MatchData> match_history;
    bool best_quality_init = false;
    float best_quality = -1e9f;
    std::int32_t best_quality_frame_id = -1;
    RawSample best_quality_sample;
    // The template of exactly the best sample, once a processing thread built it.
    TemplatePtr best_quality_face_template;
    bool best_quality_face_template_enabled = false;
    // The template of the best sample processed so far, for short-time identification.
    TemplatePtr sti_template;
    float sti_template_quality = 0;
    std::atomic<bool> samples_skipped{false};
    // A processing thread failed on a task of this face: its best sample may have no template.
    std::atomic<bool> template_failed{false};
    bool last_good_sample_set = false;
    RawSample last_good_sample;
    std::int32_t good_samples_count = 0;
    // The matching thread's 2D liveness checks: the person whose check passed for this track, and
    // the person whose check failed (all ones: none).
    std::uint64_t liveness_passed_person_id = ~std::uint64_t(0);
    std::uint64_t liveness_failed_person_id = ~std::uint64_t(0);
    // The estimator blocks' results (estimator_blocks.h): each kind's in-progress mark, its last
    // result with the tick count at which it was started, and what its last try (successful or
    // not) used: the best quality, or the good-sample count.
    bool emotions_in_progress = false;
    bool emotions_set = false;
    std::int64_t emotions_ticks = 0;
    EmotionsEstimator::Emotions emotions{};
    std::int32_t emotions_good_samples_count = 0;
    bool emotions_tried = false;
    std::int32_t emotions_tried_good_samples_count = 0;
    bool age_gender_in_progress = false;
    bool age_gender_set = false;
    std::int64_t age_gender_ticks = 0;
    AgeGenderEstimator::AgeGender age_gender{};
    float age_gender_quality = 0;
    bool age_gender_tried = false;
    float age_gender_tried_quality = 0;
};

// A sample waiting for its template.
struct ProcessingTask {
    std::int32_t stream_id = -1;
    std::int32_t frame_id = -1;
    float quality = 0;
    RawSample sample;  // its id is the track id
    bool need_more_matches = true;
    bool this_is_best_quality = false;  // cleared when a newer best of the face is queued
    bool ready = false;                 // a thread may take it; one not ready is dropped when its track ends
    bool enough_samples = false;
    cv::Ptr<TrackedFace> tracked_face;
};

// A template waiting for its search.
struct MatchingTask {
    std::int32_t stream_id = -1;
    std::int32_t frame_id = -1;
    float quality = 0;
    RawSample sample;
    TemplatePtr face_template;
    cv::Ptr<TrackedFace> tracked_face;
};

struct DatabaseElement {
    std::uint64_t element_id = 0;
    std::uint64_t person_id = 0;
    float distance_threshold = 0;
};

// A report decided under a stream's lock, made once every stream of the batch was counted.
struct MatchFoundGroup {
    std::int32_t stream_id = -1;
    bool matched = false;
    std::uint64_t person_id = ~std::uint64_t(0);
    cv::Ptr<TrackedFace> tracked_face;
    RawSample liveness_sample;
    std::vector<MatchData> matches;
};

// A person of short-time identification: a track that ended, remembered for a while.
struct StiPerson {
    std::int32_t person_id = -1;  // the track id of the track that made it
    std::int64_t last_seen = 0;   // steady clock, nanoseconds
    float quality = 0;
    TemplatePtr templ;
};

}  // namespace murn::vultex::libkoravideoworker
