/*
 * Manages the queue of face samples waiting to be processed and turns database search results into
 * match or no-match groups. Tasks are merged into the queue by track, dropped when a track ends or
 * the queue is too long, and chosen stream by stream. The first entry of a search result tells a
 * match from a miss. Runs of either are counted on the tracked face, and once a run is long enough
 * takeGroup empties the face's history into a group. A task discarded here lowers its face's
 * in_template_processing by one. No function here locks, so callers must guard the queue and the
 * faces.
 */
#include "video_worker/identification.h"

#include <algorithm>

#include "utils/rassert/error.h"

namespace murn::vultex::libkoravideoworker {

namespace {

using qel::utils::rassert::failAssertion;

// The id that stands for no person and no element.
constexpr std::uint64_t kNone = ~std::uint64_t(0);

// Positions of the queued tasks of the track of `task`, in queue order.
std::vector<std::size_t> tasksOfTrack(const std::vector<ProcessingTask>& queue, std::int32_t stream_id,
                                      const ProcessingTask& task) {
    std::vector<std::size_t> found;
    for (std::size_t j = 0; j < queue.size(); ++j) {
        // A track is known by its stream and its sample id together, so equal ids in two streams
        // are different tracks.
        if (queue[j].stream_id != stream_id || queue[j].sample.id() != task.sample.id()) continue;
        // The counters live on the face object, so two tasks of one track that point to different
        // objects would split its counts.
        if (queue[j].tracked_face != task.tracked_face) {
            failAssertion("processing_task[j].tracked_face == ntask.tracked_face", 0x36ab49e5);
        }
        found.push_back(j);
    }
    return found;
}

// The rule for one track's tasks in queue order: quality does not rise, and none but the first may
// be marked as the best sample. The caller passes its own error codes, which tell a queue that was
// already out of order from one that the merge put out of order.
void checkTrackOrder(const std::vector<ProcessingTask>& queue, const std::vector<std::size_t>& found,
                     std::uint32_t quality_code, std::uint32_t best_code) {
    for (std::size_t k = 0; k + 1 < found.size(); ++k) {
        if (!(queue[found[k]].quality >= queue[found[k + 1]].quality)) {
            failAssertion("processing_task[found_j[k]].quality >= processing_task[found_j[k + 1]].quality",
                          quality_code);
        }
        if (queue[found[k + 1]].this_is_best_quality) {
            failAssertion("!processing_task[found_j[k + 1]].this_is_best_quality", best_code);
        }
    }
}

std::size_t streamIndex(std::int32_t stream_id, std::int32_t streams_count) {
    // Checked before the cast, which would turn a negative id into a huge index.
    QEL_ASSERT_EXPANDED(stream_id >= 0 && stream_id < streams_count, 0x9b61637f);
    return static_cast<std::size_t>(stream_id);
}

// The distance that ranks an entry of a group for the squeeze.
double referenceDistance(const MatchData& entry, bool matched) {
    const std::vector<SearchResult>& r = entry.search_result;
    // In a match the first entry is the person found, so it must carry real ids.
    if (matched) {
        QEL_ASSERT(r.size() > 0, 0x9dad451f);
        if (r[0].person_id == kNone) failAssertion("search_result[0].person_id != (uint64_t) -1", 0x849c9788);
        if (r[0].element_id == kNone) failAssertion("search_result[0].element_id != (uint64_t) -1", 0x0bf265f9);
        return r[0].distance;
    }
    // A miss starts with an entry without ids, and the element reported after it gives the
    // distance. If none was reported, 1e9 ranks the miss behind those that have one.
    if (r.size() < 2) return 1e9;
    if (r[0].person_id != kNone) failAssertion("search_result[0].person_id == (uint64_t) -1", 0xe5fd467f);
    if (r[0].element_id != kNone) failAssertion("search_result[0].element_id == (uint64_t) -1", 0xb186782c);
    if (r[1].person_id == kNone) failAssertion("search_result[1].person_id != (uint64_t) -1", 0xaec52ed5);
    if (r[1].element_id == kNone) failAssertion("search_result[1].element_id != (uint64_t) -1", 0x35296392);
    return r[1].distance;
}

// At most one of a track's two counts is non-zero, and neither is negative.
void checkCounts(const TrackedFace& face, std::uint32_t both_code, std::uint32_t negative_code) {
    if (face.database_match_count != 0) {
        if (face.database_unmatch_count != 0) {
            failAssertion("database_match_count == 0 || database_unmatch_count == 0", both_code);
        }
        if (face.database_match_count < 0) {
            failAssertion("database_match_count >= 0 && database_unmatch_count >= 0", negative_code);
        }
    } else if (face.database_unmatch_count < 0) {
        failAssertion("database_match_count >= 0 && database_unmatch_count >= 0", negative_code);
    }
}

}  // namespace

// Keeps a track's queued tasks ordered by quality, best first. A track may hold up to
// `consecutive` tasks while more matches are needed; otherwise a newcomer can just replace the
// weakest one. The face must be set, and the task must belong to `stream_id`.
void mergeProcessingTask(std::vector<ProcessingTask>& queue, std::int32_t stream_id, const ProcessingTask& task,
                         std::int32_t consecutive) {
    QEL_ASSERT(task.tracked_face, 0x91e1671e);
    if (task.stream_id != stream_id) failAssertion("ntask.stream_id == stream_id", 0xb04d00bb);
    std::vector<std::size_t> found = tasksOfTrack(queue, stream_id, task);
    checkTrackOrder(queue, found, 0x57bd8621, 0xbedf3048);
    if (task.this_is_best_quality) {
        // The mark moves to the newcomer. If that one then ends up behind another task of its
        // track, the order check below fails.
        for (const std::size_t j : found) queue[j].this_is_best_quality = false;
    }
    if (found.empty() || (task.need_more_matches && static_cast<std::size_t>(consecutive) > found.size())) {
        queue.push_back(task);
        found.push_back(queue.size() - 1);
    } else {
        // One of two tasks is given up here, the newcomer or the weakest queued one. Both belong
        // to the same face, so a single decrement is right in either case.
        --task.tracked_face->in_template_processing;
        if (task.quality > queue[found.back()].quality) queue[found.back()] = task;
    }
    // Moves the newcomer forward past weaker tasks, swapping just the positions this track holds,
    // so other tracks keep their places. With 0.9 and 0.7 queued and 0.8 appended, one swap gives
    // 0.9, 0.8, 0.7. If the newcomer was discarded, the first comparison ends the loop.
    for (std::size_t k = found.size() - 1; k-- > 0;) {
        if (!(queue[found[k]].quality < task.quality)) break;
        std::swap(queue[found[k]], queue[found[k + 1]]);
    }
    checkTrackOrder(queue, found, 0x96d440ad, 0x50d941c0);
    // Recomputed for the whole track: a newcomer with enough_samples releases its earlier tasks
    // too, and without it just the one marked best is ready.
    for (const std::size_t j : found) queue[j].ready = queue[j].this_is_best_quality || task.enough_samples;
}

void dropEndedTasks(std::vector<ProcessingTask>& queue, std::int32_t stream_id,
                    const std::vector<std::int32_t>& ended_track_ids) {
    if (ended_track_ids.empty()) return;
    std::vector<ProcessingTask> kept;
    for (ProcessingTask& task : queue) {
        const bool ended = std::find(ended_track_ids.begin(), ended_track_ids.end(), task.sample.id()) !=
                           ended_track_ids.end();
        // Ready tasks of an ended track stay and can still be chosen; those not ready are given
        // up.
        if (task.stream_id == stream_id && !task.ready && ended) {
            --task.tracked_face->in_template_processing;
        } else {
            kept.push_back(std::move(task));
        }
    }
    queue.swap(kept);
}

// Cuts to nine tenths of the limit, so that the next task does not at once force another cut: a
// limit of 50 keeps 45. A limit of 1 gives 0.9 and is raised to 1, so a cut does not empty the
// queue.
std::size_t keptByLimit(std::int32_t limit) {
    const double keep = static_cast<double>(limit) * 0.9;
    return keep < 1 ? 1 : static_cast<std::size_t>(keep);
}

// Selects entries, given as stream and frame id, in rounds: the newest of each stream, then the
// second newest, until `keep` are chosen. With frames 5, 6, 7 in stream 0 and 3 in stream 1,
// keeping three selects 7, 3 and 6, so a busy stream cannot push out a quiet one.
std::vector<bool> newestInTurn(const std::vector<std::pair<std::int32_t, std::int32_t>>& entries,
                               std::int32_t streams_count, std::size_t keep) {
    std::vector<std::vector<std::pair<std::int32_t, std::size_t>>> per_stream(
        static_cast<std::size_t>(std::max(streams_count, 0)));
    for (std::size_t j = 0; j < entries.size(); ++j) {
        per_stream[streamIndex(entries[j].first, streams_count)].push_back({entries[j].second, j});
    }
    // Sorting through reverse iterators puts the highest frame id first; among equal ids the later
    // entry leads.
    for (auto& list : per_stream) std::sort(list.rbegin(), list.rend());
    std::vector<bool> selected(entries.size(), false);
    std::size_t chosen = 0;
    // The second condition ends the rounds when `keep` exceeds the number of entries.
    for (std::size_t r = 0; chosen < keep && chosen < entries.size(); ++r) {
        for (const auto& list : per_stream) {
            if (chosen == keep) break;
            if (r >= list.size()) continue;
            selected[list[r].second] = true;
            ++chosen;
        }
    }
    return selected;
}

// Does nothing for a limit below 1 or a queue within it. With a limit of 10, an eleventh task cuts
// the queue to 9, and the survivors keep their order.
std::size_t cutProcessingQueue(std::vector<ProcessingTask>& queue, std::int32_t streams_count, std::int32_t limit) {
    if (limit < 1 || queue.size() <= static_cast<std::size_t>(limit)) return 0;
    std::vector<std::pair<std::int32_t, std::int32_t>> entries;
    for (const ProcessingTask& task : queue) entries.push_back({task.stream_id, task.frame_id});
    const std::vector<bool> selected = newestInTurn(entries, streams_count, keptByLimit(limit));
    std::vector<ProcessingTask> kept;
    for (std::size_t j = 0; j < queue.size(); ++j) {
        if (selected[j]) {
            kept.push_back(std::move(queue[j]));
        } else {
            // Marked before its count drops: a track seen with no sample in processing then
            // also shows the skip, and is not taken for one whose template went missing.
            queue[j].tracked_face->samples_skipped = true;
            --queue[j].tracked_face->in_template_processing;
        }
    }
    const std::size_t removed = queue.size() - kept.size();
    queue.swap(kept);
    return removed;
}

// Returns a position in the queue, or -1 when no task may be taken. Neither the queue nor the
// ticks are changed, so the caller must remove the task and record the stream's new tick for the
// streams to take turns.
std::int64_t chooseProcessingTask(const std::vector<ProcessingTask>& queue,
                                  const std::vector<std::int64_t>& last_taken_ticks, std::int32_t consecutive) {
    const std::int32_t streams_count = static_cast<std::int32_t>(last_taken_ticks.size());
    std::vector<std::int64_t> candidate(last_taken_ticks.size(), -1);
    for (std::size_t j = 0; j < queue.size(); ++j) {
        const ProcessingTask& task = queue[j];
        std::int64_t& c = candidate[streamIndex(task.stream_id, streams_count)];
        // The first fitting task of each stream stands for it, which for one track is its best
        // ready sample. A face whose in_matching count has reached `consecutive` is passed over.
        if (c < 0 && task.ready && task.tracked_face->in_matching < consecutive) c = static_cast<std::int64_t>(j);
    }
    std::int64_t chosen = -1;
    std::size_t chosen_stream = 0;
    for (std::size_t s = 0; s < candidate.size(); ++s) {
        if (candidate[s] < 0) continue;
        // With ticks 30, 10 and 20 and no candidate in stream 1, stream 2 is chosen. On equal
        // ticks the lower stream index wins.
        if (chosen < 0 || last_taken_ticks[s] < last_taken_ticks[chosen_stream]) {
            chosen = candidate[s];
            chosen_stream = s;
        }
    }
    return chosen;
}

// The five arrays run in parallel over `k` entries, and a negative position ends them early. The
// first position must be valid, so `k` must be at least 1 and the database not empty.
bool searchResultOf(const std::int64_t* positions, const float* distances, const float* fars, const float* frrs,
                    const float* scores, std::size_t k, const std::vector<DatabaseElement>& database,
                    bool report_all, std::vector<SearchResult>& out) {
    out.clear();
    const auto element = [&](std::int64_t position) -> const DatabaseElement& {
        // Tests the upper bound alone; both uses have ruled out negative positions beforehand.
        QEL_ASSERT_EXPANDED(position < static_cast<std::int64_t>(database.size()), 0x9b61637f);
        return database[static_cast<std::size_t>(position)];
    };
    const std::int64_t found_j = positions[0];
    QEL_ASSERT(found_j >= 0, 0xaa4f0040);
    // The first entry alone decides, against the threshold of its own element, and a distance
    // equal to the threshold is a miss.
    const bool matched = distances[0] < element(found_j).distance_threshold;
    if (!matched) out.push_back(SearchResult());
    for (std::size_t i = 0; i < k && positions[i] >= 0; ++i) {
        const DatabaseElement& e = element(positions[i]);
        // With distances 0.6 and 0.7 and thresholds of 0.5, the result is the leading empty entry
        // alone, or three entries when all are reported.
        if (distances[i] >= e.distance_threshold && !report_all) continue;
        out.push_back({e.person_id, e.element_id, distances[i], fars[i], frrs[i], scores[i]});
    }
    return matched;
}

// Returns true when a group is due. Outside single match mode that holds for each further match of
// the same person too, not just for the one that completes the run.
bool addDatabaseMatch(TrackedFace& face, const MatchData& match_data, std::int32_t consecutive,
                      bool single_match_mode) {
    checkCounts(face, 0x86f34f9b, 0xf1c9917d);
    QEL_ASSERT(match_data.search_result.size() > 0, 0x9a565a1d);
    if (face.single_match_done) return false;
    const std::uint64_t person = match_data.search_result[0].person_id;
    // Another person, or a miss in between, starts a new run. With `consecutive` 3 and persons 7,
    // 7, 9 the count goes 1, 2, 1, and the history keeps the last entry alone.
    if (face.database_match_count != 0 && person == face.last_match_person_id) {
        ++face.database_match_count;
    } else {
        face.last_match_person_id = person;
        face.database_match_count = 1;
        face.database_unmatch_count = 0;
        face.match_history.clear();
    }
    face.match_history.push_back(match_data);
    face.need_more_matches = face.database_match_count < consecutive;
    if (single_match_mode && face.database_match_count >= consecutive) face.single_match_done = true;
    return face.database_match_count >= consecutive;
}

bool addDatabaseUnmatch(TrackedFace& face, const MatchData& match_data, std::int32_t consecutive,
                        bool not_found_match_found_callback, bool single_match_mode, bool report_all_search_results) {
    checkCounts(face, 0x50d17d4e, 0xc31b403c);
    if (face.single_match_done) return false;
    // Entries of a broken match run must not end up in a no-match group.
    if (face.database_match_count != 0) face.match_history.clear();
    face.database_match_count = 0;
    ++face.database_unmatch_count;
    // Stored before the return value is worked out, so a true result guarantees the non-empty
    // history that takeGroup asserts.
    if (not_found_match_found_callback || report_all_search_results) face.match_history.push_back(match_data);
    // The match count was just set to 0, so a miss asks for more matches whenever `consecutive` is
    // positive.
    face.need_more_matches = face.database_match_count < consecutive;
    if (not_found_match_found_callback && single_match_mode && face.database_unmatch_count >= consecutive) {
        face.single_match_done = true;
    }
    return not_found_match_found_callback && face.database_unmatch_count >= consecutive;
}

// Empties the face's history into one group but leaves the run counts alone. If a group is taken
// each time one is due with `consecutive` 3, the first holds three entries and the fourth match of
// that person gives a group of one.
MatchFoundGroup takeGroup(std::int32_t stream_id, bool matched, std::uint64_t person_id,
                          const cv::Ptr<TrackedFace>& face, bool squeeze) {
    std::vector<MatchData>& history = face->match_history;
    QEL_ASSERT(!face->match_history.empty(), 0x874a4111);
    MatchFoundGroup group;
    group.stream_id = stream_id;
    group.matched = matched;
    group.person_id = person_id;
    group.tracked_face = face;
    // The liveness sample is the one of highest quality, the earliest on a tie. It is chosen from
    // the whole history, so it can differ from the entry that the squeeze keeps.
    std::size_t best = 0;
    for (std::size_t i = 1; i < history.size(); ++i) {
        if (history[i].quality > history[best].quality) best = i;
    }
    group.liveness_sample = history[best].sample;
    // Squeezing reduces the group to the entry with the smallest reference distance, again the
    // earliest on a tie.
    if (squeeze) {
        std::size_t nearest = 0;
        double nearest_distance = referenceDistance(history[0], matched);
        for (std::size_t i = 1; i < history.size(); ++i) {
            const double d = referenceDistance(history[i], matched);
            if (d < nearest_distance) nearest = i, nearest_distance = d;
        }
        group.matches.push_back(history[nearest]);
    } else {
        group.matches = history;
    }
    // `history` refers to the face's own vector, so this must come after the entries have been
    // copied into the group.
    history.clear();
    return group;
}

}  // namespace murn::vultex::libkoravideoworker
