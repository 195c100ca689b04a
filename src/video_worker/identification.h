#pragma once
// The bookkeeping of identification, apart from the threads that run it: merging a frame's
// processing tasks into the shared queue, cutting a queue that grew past its limit, choosing the
// next task, turning a search into results, counting a track's matches and non-matches, and the
// groups a track reports. Callers hold the locks the worker's threads hold around each.
#include <cstdint>
#include <vector>

#include "video_worker/tracked_face.h"

namespace murn::vultex::libkoravideoworker {

// Merges one new task of `stream_id` into the queue: a track keeps at most `consecutive` tasks
// while it needs matches (else one), best quality first; a task that adds none gives its count
// back. Broken queue invariants fail with the engine's codes.
void mergeProcessingTask(std::vector<ProcessingTask>& queue, std::int32_t stream_id, const ProcessingTask& task,
                         std::int32_t consecutive);

// Removes the tasks of `stream_id` that are not ready and belong to an ended track, giving back
// their counts.
void dropEndedTasks(std::vector<ProcessingTask>& queue, std::int32_t stream_id,
                    const std::vector<std::int32_t>& ended_track_ids);

// How many tasks a queue cut down by `limit` keeps: 90 % of it, at least 1.
std::size_t keptByLimit(std::int32_t limit);

// The entries (stream, frame id) that stay when only `keep` may: each stream's entries newest
// frame first (of equal frames the later entry first), taken across the streams in turn, in
// stream order. Returns one flag per entry.
std::vector<bool> newestInTurn(const std::vector<std::pair<std::int32_t, std::int32_t>>& entries,
                               std::int32_t streams_count, std::size_t keep);

// Cuts a queue longer than `limit` (>= 1) to keptByLimit(limit) tasks by newestInTurn; removed
// tasks give their count back and mark their face as having skipped samples. Returns how many
// were removed.
std::size_t cutProcessingQueue(std::vector<ProcessingTask>& queue, std::int32_t streams_count, std::int32_t limit);

// The position of the next task to process, or -1: per stream the first ready task whose face has
// fewer than `consecutive` templates in matching; of those, the stream taken least recently (the
// lower id on a tie).
std::int64_t chooseProcessingTask(const std::vector<ProcessingTask>& queue, const std::vector<std::int64_t>& last_taken_ticks,
                                  std::int32_t consecutive);

// One query's results, nearest first, as the search wrote them (`k` entries; negative positions
// end them): whether the nearest is under its element's threshold, and the results reported
// (the not-found entry first when not matched; entries at or past their own element's threshold
// left out unless `report_all`).
bool searchResultOf(const std::int64_t* positions, const float* distances, const float* fars, const float* frrs,
                    const float* scores, std::size_t k, const std::vector<DatabaseElement>& database,
                    bool report_all, std::vector<SearchResult>& out);

// Counting of a track (under its stream's faces mutex); true when the track reports.
bool addDatabaseMatch(TrackedFace& face, const MatchData& match_data, std::int32_t consecutive,
                      bool single_match_mode);
bool addDatabaseUnmatch(TrackedFace& face, const MatchData& match_data, std::int32_t consecutive,
                        bool not_found_match_found_callback, bool single_match_mode, bool report_all_search_results);

// The group a track reports from its history, which it empties: every entry, or with `squeeze`
// only the one of the smallest reference distance (the first result's, or of a non-match the
// second's, 1e9 without one). The history must not be empty (0x874a4111).
MatchFoundGroup takeGroup(std::int32_t stream_id, bool matched, std::uint64_t person_id,
                          const cv::Ptr<TrackedFace>& face, bool squeeze);

}  // namespace murn::vultex::libkoravideoworker
