// The bookkeeping of identification on the worked examples: merging a track's tasks, cutting
// the processing and matching queues, choosing the next task, the results of a search, counting
// runs of matches and non-matches, and the groups a track reports.
#include <gtest/gtest.h>

#include "support/engine_error.h"
#include "video_worker/identification.h"
#include "video_worker/worker_samples.h"

namespace {

using namespace murn::vultex;
using namespace murn::vultex::libkoravideoworker;

// Stands in these tests both for the element id that heads a not-found result list and for the
// person passed to takeGroup when the group is a non-match.
constexpr std::uint64_t kNone = ~std::uint64_t(0);

RawSample sampleOf(std::int32_t track_id) { return video_worker_test::sampleWithId(track_id); }

// A task of `face` (counted in the face, as the bookkeeping counts it).
ProcessingTask task(const cv::Ptr<TrackedFace>& face, std::int32_t stream, std::int32_t frame, float quality,
                    bool best, bool enough = false) {
    // The count goes up when the task is built, before a queue sees it, so a later drop shows up
    // as the queue code taking it back down.
    ++face->in_template_processing;
    ProcessingTask t;
    t.stream_id = stream;
    t.frame_id = frame;
    t.quality = quality;
    t.sample = sampleOf(face->track_id);
    // Both flags come from `best`: a task that is not its track's best starts out unready, which
    // the drop and choice tests rely on.
    t.this_is_best_quality = t.ready = best;
    t.enough_samples = enough;
    t.tracked_face = face;
    return t;
}

cv::Ptr<TrackedFace> faceOf(std::int32_t track_id) {
    auto face = cv::makePtr<TrackedFace>();
    face->track_id = track_id;
    return face;
}

// Qualities serve as task identities here, so one comparison checks both which tasks stayed and
// their order.
std::vector<float> qualities(const std::vector<ProcessingTask>& queue) {
    std::vector<float> q;
    for (const ProcessingTask& t : queue) q.push_back(t.quality);
    return q;
}

TEST(ProcessingQueue, ATracksFourthSampleAtItsLimitOfThree) {
    struct Case {
        const char* what;
        float fourth;
        bool best;
        std::vector<float> queue;  // the other track's task stays first
        std::vector<bool> ready;
    };
    // The track holds 0.9, 0.8, 0.7 before the fourth sample. At 0.85 the new task goes in front
    // of 0.8 and 0.7 falls off the end; at 0.95 it leads, and 0.9 loses both its flags.
    const Case cases[] = {
        {"worse than the worst: dropped", 0.6f, false, {0.5f, 0.9f, 0.8f, 0.7f}, {true, true, false, false}},
        {"better than the worst: overwrites it in place", 0.75f, false, {0.5f, 0.9f, 0.8f, 0.75f},
         {true, true, false, false}},
        {"better than the second: moves in front of it", 0.85f, false, {0.5f, 0.9f, 0.85f, 0.8f},
         {true, true, false, false}},
        {"a new best: first, the old best no longer ready", 0.95f, true, {0.5f, 0.95f, 0.9f, 0.8f},
         {true, true, false, false}},
    };
    for (const Case& c : cases) {
        const auto other = faceOf(7), face = faceOf(3);
        std::vector<ProcessingTask> queue;
        // The limit applies per track: with this task of track 7 the queue holds four entries
        // although the limit is 3.
        mergeProcessingTask(queue, 0, task(other, 0, 1, 0.5f, true), 3);
        mergeProcessingTask(queue, 0, task(face, 0, 2, 0.9f, true), 3);
        mergeProcessingTask(queue, 0, task(face, 0, 3, 0.8f, false), 3);
        mergeProcessingTask(queue, 0, task(face, 0, 4, 0.7f, false), 3);
        ASSERT_EQ(face->in_template_processing, 3);
        mergeProcessingTask(queue, 0, task(face, 0, 5, c.fourth, c.best), 3);
        EXPECT_EQ(qualities(queue), c.queue) << c.what;
        // Building the fourth task raised the count to 4; it returns to 3 whether the newcomer or
        // the old worst is discarded, since both belong to the same face.
        EXPECT_EQ(face->in_template_processing, 3) << c.what;
        std::vector<bool> ready, best;
        for (const ProcessingTask& t : queue) ready.push_back(t.ready), best.push_back(t.this_is_best_quality);
        EXPECT_EQ(ready, c.ready) << c.what;
        // Compared with the `ready` column on purpose: the two flags must move together when a new
        // best takes over.
        EXPECT_EQ(best, c.ready) << c.what;
    }
}

TEST(ProcessingQueue, WithoutNeedOfMatchesATrackKeepsOneTaskAndEndedTracksLoseTheirWaitingOnes) {
    const auto face = faceOf(3), ended = faceOf(4);
    std::vector<ProcessingTask> queue;
    ProcessingTask first = task(face, 0, 1, 0.5f, true);
    first.need_more_matches = false;
    mergeProcessingTask(queue, 0, first, 3);
    ProcessingTask second = task(face, 0, 2, 0.4f, false, true);
    second.need_more_matches = false;
    mergeProcessingTask(queue, 0, second, 3);
    // The limit of 3 would leave room for the second task; it is dropped because neither task
    // needs more matches.
    EXPECT_EQ(qualities(queue), (std::vector<float>{0.5f}));
    EXPECT_EQ(face->in_template_processing, 1);
    mergeProcessingTask(queue, 0, task(ended, 0, 2, 0.9f, true), 3);
    mergeProcessingTask(queue, 0, task(ended, 0, 3, 0.8f, false), 3);
    dropEndedTasks(queue, 0, {4});
    // Of the ended track's two tasks the ready 0.9 survives and only the unready 0.8 goes, so its
    // face's count falls from 2 to 1.
    EXPECT_EQ(qualities(queue), (std::vector<float>{0.5f, 0.9f}));
    EXPECT_EQ(ended->in_template_processing, 1);
    // Another stream's track of the same id is not ended.
    const auto waiting = faceOf(5);
    mergeProcessingTask(queue, 0, task(waiting, 0, 4, 0.3f, false), 3);
    // Unready tasks are the ones dropEndedTasks removes, so without this precondition the stream
    // check below would pass for the wrong reason.
    ASSERT_FALSE(queue.back().ready);
    dropEndedTasks(queue, 1, {5});
    EXPECT_EQ(queue.size(), 3u);
}

TEST(ProcessingQueue, CutKeepsTheNewestOfEachStreamInTurn) {
    struct Case {
        std::int32_t limit;
        std::vector<std::pair<std::int32_t, std::int32_t>> tasks;  // stream, frame
        std::size_t removed;
        std::vector<std::int32_t> kept_frames;
    };
    // Limit 10 leaves 9 of 12 tasks, one below the limit; limit 1 still leaves one, and limit 0
    // cuts nothing. Taking the newest of each stream in turn gives stream 0 the odd ninth place.
    const Case cases[] = {
        {10,
         {{0, 1}, {1, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {0, 4}, {1, 4}, {0, 5}, {1, 5}, {0, 6}, {1, 6}},
         3,
         {2, 3, 4, 5, 6, 3, 4, 5, 6}},  // stream 0 keeps 2..6 (5 tasks), stream 1 keeps 3..6 (4)
        {1, {{0, 1}, {0, 2}, {0, 3}}, 2, {3}},
        {10, {{0, 1}, {0, 2}}, 0, {1, 2}},
        {0, {{0, 1}, {0, 2}, {0, 3}}, 0, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        std::vector<ProcessingTask> queue;
        std::vector<cv::Ptr<TrackedFace>> faces;
        for (const auto& [stream, frame] : c.tasks) {
            // Each task gets a face of its own, so samples_skipped tells exactly which tasks were
            // cut.
            faces.push_back(faceOf(frame));
            queue.push_back(task(faces.back(), stream, frame, 0.5f, true));
        }
        EXPECT_EQ(cutProcessingQueue(queue, 2, c.limit), c.removed) << "limit " << c.limit;
        std::vector<std::int32_t> frames;
        std::vector<std::int32_t> stream1;
        // Frames are gathered by stream, stream 0 first, so the expected lists do not depend on
        // how the streams interleave in the queue.
        for (const ProcessingTask& t : queue) (t.stream_id == 0 ? frames : stream1).push_back(t.frame_id);
        frames.insert(frames.end(), stream1.begin(), stream1.end());
        EXPECT_EQ(frames, c.kept_frames) << "limit " << c.limit;
        std::size_t skipped = 0;
        for (const auto& face : faces) {
            if (face->samples_skipped) {
                ++skipped;
                // A cut task must also give back its count, here from 1 to 0, or its face would
                // seem to have work pending.
                EXPECT_EQ(face->in_template_processing, 0);
            }
        }
        EXPECT_EQ(skipped, c.removed);
    }
}

TEST(MatchingQueue, CutToTwoOfFourTakesEachStreamsNewestInTurn) {
    // Limit 3 keeps 2: stream 0's frame 9 and stream 1's frame 6.
    EXPECT_EQ(keptByLimit(3), 2u);
    EXPECT_EQ(keptByLimit(10), 9u);
    // One below the limit would be 0 here, but at least one entry is kept.
    EXPECT_EQ(keptByLimit(1), 1u);
    // The flags follow the order of the input. Frame 7 is newer than frame 6 but loses, because
    // stream 1 gets its turn before stream 0 gets a second one.
    EXPECT_EQ(newestInTurn({{0, 7}, {0, 5}, {0, 9}, {1, 6}}, 2, 2), (std::vector<bool>{false, false, true, true}));
    // Equal frames: the later entry first.
    EXPECT_EQ(newestInTurn({{0, 4}, {0, 4}}, 1, 1), (std::vector<bool>{false, true}));
    // A stream number outside the counted streams raises an engine error instead of being ignored.
    EXPECT_EQ(vultex_test::errorOf([] { newestInTurn({{2, 1}}, 2, 1); }).code, 0x9b61637f);
}

TEST(ProcessingQueue, ChoiceServesTheStreamTakenLeastRecentlyWithAReadyTaskOfAFaceNotFullInMatching) {
    const auto a = faceOf(1), b = faceOf(2), c = faceOf(3);
    // Entry 0 is unready and so is passed over in every call below, though it comes first in the
    // queue.
    std::vector<ProcessingTask> queue{task(a, 0, 1, 0.5f, false), task(b, 0, 2, 0.5f, true),
                                      task(c, 1, 3, 0.5f, true)};
    // The lower number marks the stream served longer ago: {5, 6} picks stream 0's entry 1, {6, 5}
    // picks stream 1's entry 2, and a tie goes to entry 1.
    EXPECT_EQ(chooseProcessingTask(queue, {5, 6}, 3), 1);
    EXPECT_EQ(chooseProcessingTask(queue, {6, 5}, 3), 2);
    EXPECT_EQ(chooseProcessingTask(queue, {5, 5}, 3), 1);
    c->in_matching = 3;
    // Stream 1 is still the one due, but its only face has reached the matching limit of 3, so the
    // choice falls back to stream 0.
    EXPECT_EQ(chooseProcessingTask(queue, {6, 5}, 3), 1);
    b->in_matching = 3;
    EXPECT_EQ(chooseProcessingTask(queue, {6, 5}, 3), -1);
}

TEST(SearchResults, NotFoundFirstFartherElementsByTheirOwnThresholdsAndTheEndOfTheDatabase) {
    // Each element is its id, its person and its own distance threshold; the positions in the
    // cases are indexes into this list.
    const std::vector<DatabaseElement> database{{101, 1, 0.3f}, {201, 2, 0.9f}, {301, 3, 0.3f}};
    struct Case {
        const char* what;
        std::vector<std::int64_t> positions;
        std::vector<float> distances;
        bool report_all;
        bool matched;
        std::vector<std::uint64_t> elements;
    };
    // In the second case 0.4 exceeds element 101's 0.3, so the result is not found; 201 is still
    // listed since 0.5 is under its 0.9, while 301 at 0.6 exceeds 0.3 and is left out. Comparisons
    // with NaN are false, so the last case needs its own rule.
    const Case cases[] = {
        {"nearest under its threshold", {0, 2, 1}, {0.2f, 0.25f, 0.5f}, false, true, {101, 301, 201}},
        {"nearest above its own, a farther one under its larger one", {0, 1, 2}, {0.4f, 0.5f, 0.6f}, false, false,
         {kNone, 201}},
        {"all of them when reporting all", {0, 1, 2}, {0.4f, 0.95f, 0.6f}, true, false, {kNone, 101, 201, 301}},
        {"k past the database ends at the first negative position", {0, 1, -1, -1}, {0.1f, 0.5f, 0, 0}, false, true,
         {101, 201}},
        {"a distance that is not a number never matches, and is listed", {2}, {std::nanf("")}, false, false,
         {kNone, 301}},
    };
    for (const Case& c : cases) {
        const std::size_t k = c.positions.size();
        // These values are only filler of the right length; no check below depends on them.
        std::vector<float> far(k, 0.01f), frr(k, 0.02f), score(k, 0.5f);
        std::vector<SearchResult> results;
        EXPECT_EQ(searchResultOf(c.positions.data(), c.distances.data(), far.data(), frr.data(), score.data(), k,
                                 database, c.report_all, results),
                  c.matched)
            << c.what;
        std::vector<std::uint64_t> elements;
        for (const SearchResult& r : results) elements.push_back(r.element_id);
        EXPECT_EQ(elements, c.elements) << c.what;
        if (c.matched) {
            EXPECT_EQ(results[0].person_id, 1u) << c.what;
        }
    }
}

MatchData matchOf(std::uint64_t person, double distance, float quality = 0.5f) {
    MatchData d;
    d.quality = quality;
    // The sample id encodes the quality, 0.9 giving 90, so a test can tell whose sample was
    // picked. Adding 0.5 rounds, as plain truncation could turn 89.99 into 89.
    d.sample = sampleOf(static_cast<std::int32_t>(quality * 100 + 0.5f));
    d.search_result.push_back({person, person * 100, distance, 0, 0, 0});
    return d;
}

MatchData notFound() {
    MatchData d;
    // The default result takes the first place, where a match would have its nearest element;
    // farther elements are appended behind it.
    d.search_result.push_back(SearchResult());
    return d;
}

TEST(MatchCounting, WithoutADatabaseThreeNotFoundEventsThenOneOrNone) {
    for (const bool single : {false, true}) {
        TrackedFace face;
        EXPECT_FALSE(addDatabaseUnmatch(face, notFound(), 3, true, single, false));
        EXPECT_FALSE(addDatabaseUnmatch(face, notFound(), 3, true, single, false));
        ASSERT_TRUE(addDatabaseUnmatch(face, notFound(), 3, true, single, false));
        auto ptr = cv::makePtr<TrackedFace>();
        // takeGroup wants a cv::Ptr and the face is on the stack, so its history is moved to a
        // helper. This also empties the face's history while its counters run on.
        std::swap(ptr->match_history, face.match_history);
        EXPECT_EQ(takeGroup(0, false, kNone, ptr, false).matches.size(), 3u);
        EXPECT_EQ(face.single_match_done, single);
        // The run is already three long, so a fourth non-match reports at once with one entry of
        // history; in single mode it neither reports nor is kept.
        EXPECT_EQ(addDatabaseUnmatch(face, notFound(), 3, true, single, false), !single) << single;
        EXPECT_EQ(face.match_history.size(), single ? 0u : 1u);
    }
    // Without the not-found option nothing reports and nothing is kept.
    TrackedFace face;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(addDatabaseUnmatch(face, notFound(), 3, false, false, false));
    EXPECT_TRUE(face.match_history.empty());
    // The run is counted even when non-matches are neither reported nor stored.
    EXPECT_EQ(face.database_unmatch_count, 4);
}

TEST(MatchCounting, ARunOfOnePersonReportsAnotherPersonOrANonMatchRestartsIt) {
    TrackedFace face;
    EXPECT_FALSE(addDatabaseMatch(face, matchOf(1, 0.2), 3, false));
    EXPECT_FALSE(addDatabaseMatch(face, matchOf(1, 0.2), 3, false));
    EXPECT_FALSE(addDatabaseMatch(face, matchOf(2, 0.2), 3, false));
    // Person 2 breaks the run of two for person 1, and its own match already counts as the first
    // of the new run.
    EXPECT_EQ(face.database_match_count, 1);
    EXPECT_EQ(face.match_history.size(), 1u);
    EXPECT_TRUE(face.need_more_matches);
    EXPECT_FALSE(addDatabaseMatch(face, matchOf(2, 0.2), 3, false));
    EXPECT_TRUE(addDatabaseMatch(face, matchOf(2, 0.2), 3, false));
    EXPECT_FALSE(face.need_more_matches);
    EXPECT_EQ(face.match_history.size(), 3u);
    // The non-match ends the run and clears its history; it is not stored itself because the
    // not-found option is off.
    EXPECT_FALSE(addDatabaseUnmatch(face, notFound(), 3, false, false, false));
    EXPECT_TRUE(face.match_history.empty());
    EXPECT_EQ(face.database_match_count, 0);
    EXPECT_EQ(face.database_unmatch_count, 1);
    // Consecutive count 1: every match reports at once.
    TrackedFace once;
    EXPECT_TRUE(addDatabaseMatch(once, matchOf(1, 0.2), 1, false));
    // Counts broken by hand are refused.
    once.database_unmatch_count = 2;
    // The face already has a match counted, and a run is of matches or of non-matches, so an
    // unmatch count of 2 beside it is an error.
    EXPECT_EQ(vultex_test::errorOf([&] { addDatabaseMatch(once, matchOf(1, 0.2), 1, false); }).code, 0x86f34f9b);
}

TEST(MatchGroups, SqueezeKeepsTheNearestFirstOfEqualsAndTheBestSampleForLiveness) {
    const auto face = cv::makePtr<TrackedFace>();
    // The distances are 0.5, 0.3, 0.3, and the last two entries differ only in the frame id set
    // below, which shows which of the equals was kept.
    face->match_history = {matchOf(1, 0.5, 0.4f), matchOf(1, 0.3, 0.9f), matchOf(1, 0.3, 0.9f)};
    face->match_history[2].frame_id = 3;
    const MatchFoundGroup group = takeGroup(0, true, 1, face, true);
    ASSERT_EQ(group.matches.size(), 1u);
    EXPECT_EQ(group.matches[0].quality, 0.9f);
    // The untouched frame id of -1 identifies the second entry; the third would give 3.
    EXPECT_EQ(group.matches[0].frame_id, -1);
    EXPECT_EQ(group.liveness_sample.id(), 90);
    EXPECT_TRUE(face->match_history.empty());
    // A non-match ranks by its second entry: the nearest farther element.
    MatchData far = notFound(), near = notFound();
    far.search_result.push_back({2, 200, 0.8, 0, 0, 0});
    near.search_result.push_back({3, 300, 0.6, 0, 0, 0});
    // The plain notFound() has no second entry to rank by, so it must lose to both others; of
    // those, 0.6 beats 0.8.
    face->match_history = {notFound(), far, near};
    EXPECT_EQ(takeGroup(0, false, kNone, face, true).matches[0].search_result[1].element_id, 300u);
    // The previous call emptied the history, and taking a group from an empty history is an error.
    EXPECT_EQ(vultex_test::errorOf([&] { takeGroup(0, true, 1, face, true); }).code, 0x874a4111);
}

}  // namespace
