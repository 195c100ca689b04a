// The video worker's track bookkeeping: a finished frame's tracks become tracked faces, tasks for
// the processing threads and events.
#include "video_worker/libkora_video_worker.h"

#include <algorithm>
#include <sstream>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/shared_lock_guard.hpp>

#include "utils/rassert/error.h"
#include "video_worker/worker_helpers.h"

namespace murn::vultex::libkoravideoworker {

using qel::utils::rassert::failAssertion;

// Takes one frame's tracking results into the stream's faces, in two passes under faces_mutex. The
// first ends listed faces that the results no longer name; the second walks the results, updating
// or creating faces, choosing best samples and collecting tasks and events. Faces that ended and
// have no work pending then become lost records. Tasks and callbacks are queued after faces_mutex
// is released, though still under the shared lock, so resetStream can't clear the stream halfway
// through. The ended ids go back in state.delete_track_ids.
void LibkoraVideoWorker::onFrameTracked(const cv::Ptr<TrackingState>& finished, std::int32_t stream_id) {
    TrackingState& state = *finished;
    StreamData& stream = streamData(stream_id);
    StreamTracks& t = tracks(stream_id);
    // The gate is held just long enough to get the shared lock. A resetStream waiting for its
    // exclusive lock keeps the gate, so this call queues behind it instead of prolonging its wait.
    boost::unique_lock<boost::mutex> gate(stream.gate_mutex);
    boost::shared_lock_guard<boost::shared_mutex> shared(stream.shared_mutex);
    gate.unlock();
    // The threshold is written under the exclusive lock, so it can't change during this call. A
    // frame from before a reset leaves here with no face, event or delete_track_ids touched; its
    // track ids belong to faces already discarded.
    if (state.frame.frame_id < stream.frame_id_threshold) return;
    const TrackingSettings& cfg = _settings;
    // Read once, so that toggleProcessing called meanwhile can't make two tracks of the same frame
    // be treated differently.
    const bool processing_enabled = t.processing_currently_enabled.load(std::memory_order_acquire);
    const std::size_t n = state.track_res_size;
    QEL_ASSERT(state.track_res_set, 0x451270dd);
    // The per-track arrays run parallel, one element per result, and the loops below index them by
    // j without a bounds check. Their sizes are therefore compared with n before any face is
    // changed.
    if (state.track_res_track_id.size() != n) failAssertion("track_res_track_id.size() == track_res_size", 0x84ee42b3);
    if (state.track_res_frame_delay.size() != n) {
        failAssertion("track_res_frame_delay.size() == track_res_size", 0xb593f66b);
    }
    if (!state.track_occluded_set || state.track_occluded.size() != n) {
        failAssertion("state.track_occluded_set && track_occluded.size() == track_res_size", 0x4c1bd1c7);
    }
    if (!state.track_sample_set || state.track_sample.size() != n) {
        failAssertion("state.track_sample_set && track_sample.size() == track_res_size", 0x2dd6bcb4);
    }
    if (!state.track_detector_confirmed_set || state.track_detector_confirmed.size() != n) {
        failAssertion("state.track_detector_confirmed_set && track_detector_confirmed.size() == track_res_size",
                      0x679da25f);
    }
    // Depth and infrared results are required just where the intake carries such data; without it
    // their arrays are not read.
    if (_intake.depth_data_flag &&
        (!state.track_depth_liveness_confirmed_set || state.track_depth_liveness_confirmed.size() != n)) {
        failAssertion("!depth_data_flag || (state.track_depth_liveness_confirmed_set && "
                      "track_depth_liveness_confirmed.size() == track_res_size)",
                      0x19057deb);
    }
    if (_intake.ir_data_flag && (!state.track_ir_liveness_confirmed_set || state.track_ir_liveness_confirmed.size() != n)) {
        failAssertion("!ir_data_flag || (state.track_ir_liveness_confirmed_set && "
                      "track_ir_liveness_confirmed.size() == track_res_size)",
                      0xe19f350f);
    }
    if (!state.track_good_angles_set || state.track_good_angles.size() != n) {
        failAssertion("state.track_good_angles_set && track_good_angles.size() == track_res_size", 0xb0ca0f6d);
    }
    if (!state.track_quality_set || state.track_quality.size() != n) {
        failAssertion("state.track_quality_set && track_quality.size() == track_res_size", 0xc7eb52fa);
    }
    if (!state.track_good_light_and_blur_set || state.track_good_light_and_blur.size() != n) {
        failAssertion("state.track_good_light_and_blur_set && track_good_light_and_blur.size() == track_res_size",
                      0x2bc168f1);
    }
    QEL_ASSERT(state.track_sizes_set, 0xa8a0ae3c);
    if (state.track_remove_by_face_size.size() != n) {
        failAssertion("track_remove_by_face_size.size() == track_res_size", 0x8c3f8945);
    }
    if (state.track_good_face_size.size() != n) failAssertion("track_good_face_size.size() == track_res_size", 0xffade9d8);

    // The estimators made for new tracks on this frame; of an id made on several frames in flight
    // the first kept. Tracks that ended since the state was made are not taken in.
    for (const auto& [id, estimator] : state.new_active_liveness_estimators) {
        const bool tracked = std::find(state.track_res_track_id.begin(), state.track_res_track_id.end(), id) !=
                             state.track_res_track_id.end();
        // emplace leaves an estimator already stored for the id in place. An id absent from the
        // results is passed over because the erase further down covers the ids that end in this
        // call, and would miss it.
        if (tracked) t.active_liveness_estimators.emplace(id, estimator);
    }

    std::vector<std::int32_t> ended;
    std::vector<TrackingCallbackSampleData> events;
    std::vector<TrackingCallbackLostSampleData> lost;
    std::vector<std::int32_t> outdated;
    // Tasks are counted in their faces when made; until they are handed over, a failure gives the
    // counts back (else the faces would stay listed for good).
    std::vector<ProcessingTask> new_tasks;
    // Index of the first task not yet handed over, passed to pushProcessingTasks below. With three
    // tasks made and handed at 1 when the scope ends, GiveBack lowers the counts for the tasks at
    // indexes 1 and 2.
    std::size_t handed = 0;
    struct GiveBack {
        std::vector<ProcessingTask>& tasks;
        std::size_t& handed;
        ~GiveBack() {
            for (std::size_t i = handed; i < tasks.size(); ++i) --tasks[i].tracked_face->in_template_processing;
        }
    } give_back{new_tasks, handed};
    const MatchingBlock& m = _matching_block;
    const bool with_processors = _processing_threads_count >= 1;
    // Tasks are queued during tracking when matching threads, or the non-legacy STI, will use the
    // templates.
    const bool queues_tasks = with_processors && (_matching_threads_count > 0 || (_sti_enabled && !cfg.use_legacy_sti));
    // The other mode: a single task once the track has ended. It can't be true together with
    // queues_tasks, since matching off and use_legacy_sti on make both alternatives above false.
    const bool legacy_final_task = with_processors && _matching_threads_count <= 0 && cfg.use_legacy_sti;
    auto queueTask = [&](const cv::Ptr<TrackedFace>& face, std::int32_t frame_id, float quality,
                         const RawSample& sample, bool best) {
        // Counted before enough_samples is worked out, so the sum there includes this task. With 1
        // match, 0 unmatches, 2 in processing counting this one, 1 in matching and a limit of 4,
        // the sum is 4 and the flag is true.
        ++face->in_template_processing;
        ProcessingTask task;
        task.stream_id = stream_id;
        task.frame_id = frame_id;
        task.quality = quality;
        task.sample = sample;
        task.need_more_matches = face->need_more_matches;
        // A task for a new best sample starts ready; one for a sample merely near the best starts
        // with ready false.
        task.this_is_best_quality = task.ready = best;
        task.enough_samples = face->database_match_count + face->database_unmatch_count +
                                  face->in_template_processing + face->in_matching >=
                              m.consecutive_match_count_for_match_found_callback;
        task.tracked_face = face;
        try {
            new_tasks.push_back(std::move(task));
        } catch (...) {
            // The task did not get into new_tasks, so GiveBack would not find it; its count is
            // returned here instead.
            --face->in_template_processing;
            throw;
        }
    };
    // The ended ids go back to the conveyor whatever fails later in this step: without them the
    // stages would report the ended tracks again and every later frame would fail.
    struct HandBack {
        TrackingState& state;
        std::vector<std::int32_t>& ended;
        ~HandBack() {
            // On success the list is already filled below and stays as it is. After an earlier
            // failure it receives the ids collected up to that point.
            if (state.delete_track_ids.empty()) state.delete_track_ids = ended;
        }
    } hand_back{state, ended};
    {
        boost::lock_guard<boost::mutex> faces_lock(t.faces_mutex);
        // First pass: a listed face whose id no longer appears in the results has ended. The inner
        // loop runs through the whole result list in order to check the order of delays as well.
        for (const cv::Ptr<TrackedFace>& face : t.faces) {
            std::int32_t found_j = -1, found_j_frame_delay = 0;
            for (std::size_t j = 0; j < n; ++j) {
                if (state.track_res_track_id[j] != face->track_id) continue;
                // Results of one track must come with delays that don't grow: 3, 1, 0 passes and
                // 0, 3 fails. The second pass relies on this, as it lets a later result override
                // an earlier one.
                if (!((found_j == -1) || (state.track_res_frame_delay[j] <= found_j_frame_delay))) {
                    failAssertion("(found_j == -1) || (track_res_frame_delay[j] <= found_j_frame_delay)", 0xaa6e5d86);
                }
                found_j = static_cast<std::int32_t>(j);
                found_j_frame_delay = state.track_res_frame_delay[j];
            }
            // An ended face may stay listed while its tasks finish, but its id must not turn up in
            // the results again.
            if (!((found_j < 0) || face->in_tracking)) failAssertion("(found_j < 0) || in_tracking", 0x86510e97);
            if (found_j < 0 && face->in_tracking) {
                // The face is not removed yet; the pass over t.faces at the end decides whether it
                // can go.
                face->in_tracking = false;
                ended.push_back(face->track_id);
            }
        }
        const double tick_frequency = cv::getTickFrequency();
        for (std::size_t j = 0; j < n; ++j) {
            const std::int32_t track_id = state.track_res_track_id[j];
            const std::int32_t delay = state.track_res_frame_delay[j];
            const bool occluded = state.track_occluded[j];
            // Without depth data the event reports 3, and good_all leaves the value out of
            // account. The infrared value below works the same way.
            const std::int32_t depth_liveness = _intake.depth_data_flag ? state.track_depth_liveness_confirmed[j] : 3;
            const std::int32_t ir_liveness = _intake.ir_data_flag ? state.track_ir_liveness_confirmed[j] : 3;
            // The four checks count as passed at 0, whereas the two liveness results count as
            // passed at 1.
            const bool good_all = state.track_good_light_and_blur[j] == 0 && state.track_good_angles[j] == 0 &&
                                  state.track_good_face_size[j] == 0 && state.track_detector_confirmed[j] == 0 &&
                                  (!_intake.depth_data_flag || depth_liveness == 1) &&
                                  (!_intake.ir_data_flag || ir_liveness == 1);
            // A delayed occluded result is dropped before a face is looked up or made. An occluded
            // one at delay 0 goes further: it gets its track listed, so that its end can be
            // noticed later, and stops once that is done.
            if (delay >= 1 && occluded) continue;
            // The delay selects the frame the sample belongs to, so ticks and frame ids below come
            // from that frame and not from the one that just finished. A delay beyond the kept
            // frames throws.
            const Frame& frame = state.last_frames.at(static_cast<std::size_t>(delay));
            cv::Ptr<TrackedFace> face;
            for (const cv::Ptr<TrackedFace>& f : t.faces) {
                if (f->track_id != track_id) continue;
                // The search goes on after a hit so that two faces listed under one id are
                // detected.
                if (face) failAssertion("found_i == -1", 0xc8286a31);
                face = f;
            }
            if (!face) {
                face = cv::makePtr<TrackedFace>();
                face->track_id = track_id;
                face->first_frame_id = frame.frame_id;
                face->in_tracking = true;
                t.faces.push_back(face);
            }
            // Also catches a further result for a track that an earlier result in this same loop
            // has ended.
            QEL_ASSERT(face->in_tracking, 0x7721f65c);
            if (occluded) continue;
            const RawSample& sample = state.track_sample[j];
            const float quality = state.track_quality[j];
            bool ended_now = false;
            // Ends the track on this result. It requires delay 0 and a sample that is not good, so
            // a good sample can't be lost by ending its track. An event for this last sample may
            // still be made below, marked weak.
            auto end = [&] {
                QEL_ASSERT(delay == 0, 0x03794392);
                QEL_ASSERT(!good_all, 0xdb23a82b);
                face->in_tracking = false;
                ended.push_back(track_id);
                ended_now = true;
            };
            if (delay == 0 && state.track_remove_by_face_size[j]) {
                end();
            } else if (state.track_detector_confirmed[j] == 0) {
                // A confirmation counts at any delay, and starts both the waiting time and the
                // count of rejections afresh.
                face->last_confirmed_ticks = frame.frame_tick;
                face->last_confirmed_frame_id = frame.frame_id;
                face->detector_rejection_count = 0;
            } else if (delay == 0) {
                // Rejections are counted at delay 0 alone, and before holds the count without this
                // one. With a limit of 2, the first two rejections see 0 and 1, and the third sees
                // 2 and may end the track.
                const std::int32_t before = face->detector_rejection_count++;
                // Reaching the limit is not enough unless time is ignored: the seconds since the
                // last confirmation must also exceed the maximum. At 1000 ticks a second, 3000
                // ticks make 3 seconds, which exceeds a maximum of 2.
                if (before >= cfg.consequent_detector_rejection_count_remove_limit &&
                    (cfg.tracking_offline_work_i_e_dont_use_time ||
                     static_cast<double>(frame.frame_tick - face->last_confirmed_ticks) / tick_frequency >
                         static_cast<double>(cfg.max_detector_confirm_wait_time))) {
                    end();
                }
            }
            if (!ended_now && good_all) {
                face->last_good_sample_set = true;
                face->last_good_sample = sample;
                ++face->good_samples_count;
                // Once single_match_done is set, the best sample is frozen and no more tasks are
                // queued from here; the last good sample and the counter above still advance.
                if (!face->single_match_done) {
                    // With active liveness a track gives templates once its sequence passed: a best
                    // sample from before then has none to wait for.
                    const bool active_passed =
                        !_enable_active_liveness ||
                        state.track_active_liveness_result.at(j).verdict == ActiveLivenessEstimator::SEQUENCE_PASSED;
                    // An equal quality does not replace the best, so the earlier sample stays. The
                    // first good sample is taken whatever its quality.
                    const bool new_best = !face->best_quality_init || quality > face->best_quality;
                    if (new_best) {
                        face->best_quality_init = true;
                        face->best_quality = quality;
                        face->best_quality_frame_id = frame.frame_id;
                        face->best_quality_sample = sample;
                        // The old template was made from the previous best sample. Kept, it would
                        // end up in the lost record beside a sample it does not belong to.
                        face->best_quality_face_template.reset();
                        // Records whether this sample is entitled to a template, as judged at this
                        // moment. The legacy final task and the consistency check before the lost
                        // record both depend on it.
                        face->best_quality_face_template_enabled = processing_enabled && active_passed;
                    }
                    // Near means less than a fifth of the best quality below it: with a best of
                    // 0.8 the margin is 0.16, so 0.7 qualifies and 0.6 does not. The absolute
                    // value keeps the margin positive when the best quality is negative.
                    const bool near_best = face->need_more_matches &&
                                           (face->best_quality - quality) < 0.2f * std::abs(face->best_quality);
                    if (queues_tasks && processing_enabled && (new_best || near_best) && active_passed) {
                        queueTask(face, frame.frame_id, quality, sample, new_best);
                    }
                }
            }
            // A track with no good sample so far is reported just when weak tracks are asked for.
            // Once it has a best sample, its later weak samples are reported too.
            if (face->best_quality_init || cfg.weak_tracks_in_tracking_callback) {
                TrackingCallbackSampleData event;
                event.sample = sample;
                event.quality = quality;
                event.weak = !good_all;
                event.good_light_and_blur = state.track_good_light_and_blur[j];
                event.good_angles = state.track_good_angles[j];
                event.good_face_size = state.track_good_face_size[j];
                event.detector_confirmed = state.track_detector_confirmed[j];
                event.depth_liveness_confirmed = depth_liveness;
                event.ir_liveness_confirmed = ir_liveness;
                if (_enable_active_liveness) event.active_liveness_result = state.track_active_liveness_result.at(j);
                event.age_gender = face->age_gender;
                event.age_gender_set = face->age_gender_set;
                event.emotions = face->emotions;
                event.emotions_set = face->emotions_set;
                // With delayed samples wanted, each result that gets this far makes its own event.
                // Otherwise a track has one event per frame, and a later result overwrites it in
                // place: with delays 2 and 0, the sample at delay 0 remains.
                if (cfg.delayed_samples_in_tracking_callback) {
                    events.push_back(event);
                } else {
                    std::int32_t found_k = -1;
                    for (std::size_t k = 0; k < events.size(); ++k) {
                        if (events[k].sample.id() != track_id) continue;
                        QEL_ASSERT(found_k == -1, 0xab014f79);
                        found_k = static_cast<std::int32_t>(k);
                    }
                    if (found_k >= 0) {
                        events[static_cast<std::size_t>(found_k)] = event;
                    } else {
                        events.push_back(event);
                    }
                }
            }
        }
        // Final pass: splits the faces into those still needed and those finished. The list is
        // swapped in after the loop, so a failure on the way leaves t.faces complete.
        std::vector<cv::Ptr<TrackedFace>> kept;
        for (const cv::Ptr<TrackedFace>& face : t.faces) {
            // In legacy mode an ended track gets its template now, from its best sample, provided
            // one was enabled and none exists or is being made.
            if (legacy_final_task && !face->in_tracking && face->best_quality_init &&
                face->in_template_processing == 0 && !face->best_quality_face_template &&
                face->best_quality_face_template_enabled && !face->samples_skipped) {
                // The raised count makes the test below keep the face listed, which puts off its
                // lost record until the template work has finished.
                ++face->in_template_processing;
                ProcessingTask task;
                task.stream_id = stream_id;
                task.frame_id = face->best_quality_frame_id;
                task.quality = face->best_quality;
                task.sample = face->best_quality_sample;
                task.need_more_matches = task.this_is_best_quality = task.ready = true;
                task.tracked_face = face;
                new_tasks.push_back(std::move(task));
            }
            // An ended face waits here while templates or matches are pending, so its lost record
            // can carry their outcome. A later call examines it again.
            if (face->in_tracking || face->in_template_processing > 0 || face->in_matching >= 1) {
                kept.push_back(face);
                continue;
            }
            if (face->best_quality_init) {
                // A template is missing only where none was asked for: processing off at the best
                // sample, the sample cut from a full queue, or its processing failed.
                const bool expected = queues_tasks || legacy_final_task;
                // Both negations turn their operand into a bool, so the test asks that a template
                // exists exactly when one was enabled. Enabled with a null template fails, unless
                // the sample was skipped or its processing failed.
                if (expected && !face->samples_skipped && !face->template_failed &&
                    !(!face->best_quality_face_template_enabled == !face->best_quality_face_template)) {
                    failAssertion("(!with_processors && !face.best_quality_face_template) || "
                                  "!face.best_quality_face_template_enabled == !face.best_quality_face_template",
                                  0x1c584b18);
                }
            } else if (!cfg.weak_tracks_in_tracking_callback) {
                // A track that had no good sample is dropped without a lost record, matching the
                // tracking events, which did not report it either.
                continue;
            }
            TrackingCallbackLostSampleData record;
            record.first_frame_id = face->first_frame_id;
            // The last frame on which the detector confirmed the track, which may be earlier than
            // the last frame it was tracked on.
            record.last_frame_id = face->last_confirmed_frame_id;
            record.best_quality = face->best_quality;
            record.best_quality_frame_id = face->best_quality_frame_id;
            record.best_quality_sample = face->best_quality_sample;
            record.best_quality_template = face->best_quality_face_template;
            record.track_id = face->track_id;
            record.sti_template = face->sti_template;
            record.sti_template_quality = face->sti_template_quality;
            lost.push_back(record);
        }
        t.faces.swap(kept);
    }
    // Ids without an estimator are fine here: erasing a missing key does nothing.
    for (const std::int32_t id : ended) t.active_liveness_estimators.erase(id);
    // Placed before the queueing below because it is given the lost records and the list of
    // outdated persons that are queued there. Nothing in this method itself sets the sti_person_id
    // fields shown in the dump.
    if (_sti_enabled) shortTimeIdentification(t, outdated, lost);
    // The state must arrive with an empty list, since HandBack takes a filled one to mean that the
    // ids were already handed back.
    QEL_ASSERT(state.delete_track_ids.empty(), 0x12c02953);
    state.delete_track_ids = ended;
    // Runs after faces_mutex is released, and gets handed so that a failure partway gives back the
    // counts of the remaining tasks alone.
    pushProcessingTasks(stream_id, new_tasks, ended, handed);
    // Queued in this order for the frame: its samples, then outdated persons, then lost tracks.
    // The last sample of a track that ends here is thus queued ahead of its lost record.
    queueTrackingCallback(stream_id, state.frame.frame_id, events);
    for (const std::int32_t person : outdated) queueStiPersonOutdatedCallback(stream_id, state.frame.frame_id, person);
    for (const TrackingCallbackLostSampleData& record : lost) {
        queueTrackingLostCallback(stream_id, state.frame.frame_id, record);
    }
    if (debug_log_enabled) {
        std::ostringstream dump;
        dump << "\n VideoWorker frame tracked  --[[\n  - - - time: " << dumpTime()
             << "\n stream_id                     : " << stream_id
             << "\n frame_id                      : " << state.frame.frame_id
             << "\n processing_currently_enabled  : " << (processing_enabled ? 1 : 0)
             << "\n depth_data_flag               : " << (_intake.depth_data_flag ? 1 : 0)
             << "\n ir_data_flag                  : " << (_intake.ir_data_flag ? 1 : 0) << "\n tracks:";
        // Prints the raw results, including the occluded ones that made no event. Missing depth or
        // infrared data appears as -1 here, while the events carry 3.
        for (std::size_t j = 0; j < n; ++j) {
            dump << "\n   j: " << j << "\n     track_id                  : " << state.track_res_track_id[j]
                 << "\n     frame_id                  : "
                 << state.last_frames.at(static_cast<std::size_t>(state.track_res_frame_delay[j])).frame_id
                 << "\n     occluded                  : " << (state.track_occluded[j] ? 1 : 0)
                 << "\n     quality                   : " << state.track_quality[j]
                 << "\n     detector_confirmed        : " << state.track_detector_confirmed[j]
                 << "\n     good_light_and_blur       : " << state.track_good_light_and_blur[j]
                 << "\n     good_angles               : " << state.track_good_angles[j]
                 << "\n     good_face_size            : " << state.track_good_face_size[j]
                 << "\n     remove_by_face_size       : " << (state.track_remove_by_face_size[j] ? 1 : 0)
                 << "\n     depth_liveness_confirmed  : "
                 << (_intake.depth_data_flag ? state.track_depth_liveness_confirmed[j] : -1)
                 << "\n     ir_liveness_confirmed     : "
                 << (_intake.ir_data_flag ? state.track_ir_liveness_confirmed[j] : -1);
        }
        dump << "\n delete_track_ids:";
        for (std::size_t j = 0; j < ended.size(); ++j) dump << "\n   j: " << j << " track_id : " << ended[j];
        dump << "\n tracking callbacks:";
        for (std::size_t j = 0; j < events.size(); ++j) {
            dump << "\n   j: " << j << "\n     track_id  : " << events[j].sample.id()
                 << "\n     frame_id  : " << events[j].sample.frameId() << "\n     quality   : " << events[j].quality
                 << "\n     weak      : " << (events[j].weak ? 1 : 0);
        }
        dump << "\n STI person outdated callbacks:";
        for (std::size_t j = 0; j < outdated.size(); ++j) {
            dump << "\n   j: " << j << "\n     person_id  : " << outdated[j];
        }
        dump << "\n tracking lost callbacks:";
        for (std::size_t j = 0; j < lost.size(); ++j) {
            dump << "\n   j: " << j << "\n     first_frame_id    : " << lost[j].first_frame_id
                 << "\n     last_frame_id     : " << lost[j].last_frame_id
                 << "\n     track_id          : " << lost[j].track_id
                 << "\n     sti_person_id_set : " << (lost[j].sti_person_id_set ? 1 : 0)
                 << "\n     sti_person_id     : " << lost[j].sti_person_id;
        }
        dump << "\n]]\n";
        writeDump(dump);
    }
}

}  // namespace murn::vultex::libkoravideoworker
