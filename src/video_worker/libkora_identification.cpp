// The worker's identification: processing threads that turn samples into templates, the matching
// thread that searches them in the caller's database and counts each track's runs of matches,
// the database swap, and the short-time identification of lost tracks.
#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/shared_lock_guard.hpp>

#include "recognizer/recognizer_internals.h"
#include "video_worker/identification.h"
#include "video_worker/libkora_video_worker.h"
#include "video_worker/worker_helpers.h"

namespace murn::vultex::libkoravideoworker {

namespace {

using qel::utils::rassert::failAssertion;

// setDatabase refusals of its arguments, before anything changes.
constexpr std::uint32_t kNegativeElementsCode = 0x4d6b1c20;
constexpr std::uint32_t kNullArrayCode = 0x4d6b1c21;
constexpr std::uint32_t kNullTemplateCode = 0x4d6b1c22;
constexpr std::uint32_t kReservedPersonCode = 0x4d6b1c23;

// The stream's shared hold, taken through its gate as every worker thread takes it.
class StreamShare {
public:
    // The lock is created open so that the gate is taken first. Whoever holds the gate stops new
    // shares from starting while the earlier ones run out, which lets an exclusive owner get its
    // turn. The gate is freed when the constructor ends; the share lasts as long as the object.
    explicit StreamShare(StreamData& stream) : _shared(stream.shared_mutex, boost::defer_lock) {
        boost::lock_guard<boost::mutex> gate(stream.gate_mutex);
        _shared.lock();
    }

private:
    boost::shared_lock<boost::shared_mutex> _shared;
};

// The regular way to settle one matching task: a count already at 0 fails with the caller's code
// instead of going negative.
void lowerInMatching(TrackedFace& face, std::uint32_t code) {
    QEL_ASSERT_BARE(face.in_matching >= 1, code);
    --face.in_matching;
}

// Settles a task's count on a failure path: never below zero.
void giveBack(std::atomic<std::int32_t>& count) {
    // A failed exchange loads the current count into `value`, so the test for above zero is
    // repeated on fresh data, and two threads giving back at once cannot take the count below 0.
    std::int32_t value = count.load();
    while (value > 0 && !count.compare_exchange_weak(value, value - 1)) {
    }
}

// The steady clock does not jump when the system time is set, so ages computed from it stay right.
std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Hands a frame's tasks to the queue under one lock, then clears out the tasks of ended tracks.
// The drop comes last so that it also covers tasks merged in this very call.
void LibkoraVideoWorker::pushProcessingTasks(std::int32_t stream_id, const std::vector<ProcessingTask>& tasks,
                                             const std::vector<std::int32_t>& ended_track_ids, std::size_t& handed) {
    if (tasks.empty() && ended_track_ids.empty()) return;
    ProcessingBlock& p = _processing_block;
    boost::lock_guard<boost::mutex> lock(p.queue_mutex);
    // `handed` belongs to the caller and moves on only after a merge went through. If the second
    // of three tasks throws, it stays at 1, and the caller can tell which tasks the queue already
    // took over.
    for (; handed < tasks.size(); ++handed) {
        mergeProcessingTask(p.queue, stream_id, tasks[handed],
                            _matching_block.consecutive_match_count_for_match_found_callback);
    }
    dropEndedTasks(p.queue, stream_id, ended_track_ids);
}

// Each thread works with the recognizer of its own index. An exception ends only the current
// cycle: it is queued as an error and the loop goes on.
void LibkoraVideoWorker::processingThreadFunc(std::int32_t index) {
    Recognizer& recognizer = *checkedAt(_processing_block.recognizers, index);
    while (!_processing_threads.stop.load(std::memory_order_acquire)) {
        try {
            processingCycle(recognizer);
        } catch (...) {
            errors().pushCurrent("LibkoraVideoWorker::processingThreadFunc", kCode(0x796c4c1d), kCode(0x8e9316c9),
                                 kCode(0xac4b87ba));
        }
    }
}

// Takes one task from the queue, makes its template, stores that with the face and passes it on to
// matching. The queue mutex is held only for the choice and the faces mutex only for the
// bookkeeping, so the costly template creation blocks neither. Two local flags record which of the
// face's counts this thread still owes, and the catch block settles exactly those.
void LibkoraVideoWorker::processingCycle(Recognizer& recognizer) {
    ProcessingBlock& p = _processing_block;
    const MatchingBlock& m = _matching_block;
    ProcessingTask task;
    {
        boost::unique_lock<boost::mutex> lock(p.queue_mutex);
        // The cut comes before the choice, so a position chosen below cannot be shifted or removed
        // by it.
        samplesLeftOut(cutProcessingQueue(p.queue, _streams_count, p.processing_queue_size_limit));
        const std::int64_t chosen =
            chooseProcessingTask(p.queue, p.last_taken_ticks, m.consecutive_match_count_for_match_found_callback);
        if (chosen < 0) {
            // Unlocked before the pause, or the threads that push tasks would wait out the 30 ms
            // as well.
            lock.unlock();
            boost::this_thread::sleep_for(boost::chrono::milliseconds(30));
            return;
        }
        // The removal and the new tick fall under the same lock as the choice, so the next thread
        // sees the stream as just served. With ticks 500 for stream 0 and 300 for stream 1 and a
        // ready task in both, stream 1 is next.
        task = std::move(p.queue[static_cast<std::size_t>(chosen)]);
        p.queue.erase(p.queue.begin() + chosen);
        p.last_taken_ticks[static_cast<std::size_t>(task.stream_id)] = cv::getTickCount();
    }
    // The task's count is this thread's until the template is stored: a failure gives it back.
    bool counted = true;
    // True only between raising in_matching and handing the task to the matching queue; a failure
    // in that gap would otherwise leave a count that nobody lowers.
    bool matching_counted = false;
    const cv::Ptr<TrackedFace> face = task.tracked_face;
    try {
        StreamData& stream = streamData(task.stream_id);
        StreamTracks& t = tracks(task.stream_id);
        // Taken before the threshold is read and held to the end of the block, so no exclusive
        // owner of the stream can come in between the check and the use of its faces.
        const StreamShare share(stream);
        if (task.frame_id < stream.frame_id_threshold) return;  // the stream was reset: its faces are gone
        if (faults_for_tests.processing) faults_for_tests.processing(task);
        const TemplatePtr templ(RecognizerInternals::processing(recognizer, task.sample).release());
        queueTemplateCreatedCallback(task.stream_id, task.frame_id, task.sample, task.quality, templ);
        {
            boost::lock_guard<boost::mutex> faces_lock(t.faces_mutex);
            if (!face) failAssertion("task_face.tracked_face", 0xaf6be583);
            if (!(face->in_template_processing > 0)) failAssertion("face.in_template_processing > 0", 0x447c5615);
            if (!face->best_quality_init) failAssertion("face.best_quality_init", 0xad03eb5d);
            // in_matching goes up before in_template_processing goes down, both under the faces
            // mutex. Nobody holding that mutex finds the two at zero while this template is still
            // on its way to matching.
            if (_matching_threads_count >= 1) {
                ++face->in_matching;
                matching_counted = true;
            }
            // The track may have found a better sample while this template was being made. Only
            // when frame and quality are still those of the best sample does the template belong
            // to it.
            if (face->best_quality_frame_id == task.frame_id && face->best_quality == task.quality) {
                face->best_quality_face_template = templ;
            }
            // Kept apart from the best sample: the template of highest quality made so far,
            // whichever frame it came from. On equal quality the earlier one stays.
            if (!face->sti_template || task.quality > face->sti_template_quality) {
                face->sti_template = templ;
                face->sti_template_quality = task.quality;
            }
            --face->in_template_processing;
            counted = false;
        }
        if (_matching_threads_count >= 1) {
            MatchingTask matching;
            matching.stream_id = task.stream_id;
            matching.frame_id = task.frame_id;
            matching.quality = task.quality;
            matching.sample = task.sample;
            matching.face_template = templ;
            matching.tracked_face = face;
            pushMatchingTask(std::move(matching));
            // From here the queued task carries the count, and the matching thread lowers it;
            // giving it back here too would count it twice.
            matching_counted = false;
        }
        if (debug_log_enabled) {
            std::ostringstream dump;
            dump << "\n VideoWorker template created  --[[\n  - - - time: " << dumpTime()
                 << "\n stream_id  : " << task.stream_id << "\n frame_id   : " << task.frame_id
                 << "\n quality    : " << task.quality << "\n]]\n";
            writeDump(dump);
        }
    } catch (...) {
        if (face) {
            // Marks the track so that the failure can be told from a template still being made;
            // the error itself is rethrown for the thread function to queue.
            face->template_failed = true;
            if (counted) giveBack(face->in_template_processing);
            if (matching_counted) giveBack(face->in_matching);
        }
        throw;
    }
}

void LibkoraVideoWorker::pushMatchingTask(MatchingTask task) {
    boost::lock_guard<boost::mutex> lock(_matching_block.queue_mutex);
    _matching_block.queue.push_back(std::move(task));
}

// Clears the stop flag before the thread starts, since setDatabase calls this right after stopping
// the previous thread.
void LibkoraVideoWorker::startMatchingThread() {
    _matching_thread.stop.store(false, std::memory_order_release);
    _matching_thread.threads.emplace_back([this] { matchingThreadFunc(); });
}

// Without a recognizer the thread only sleeps and looks at the stop flag. With one, a failed
// iteration is queued as an error and the next one follows.
void LibkoraVideoWorker::matchingThreadFunc() {
    Recognizer* recognizer = _matching_block.recognizer4matching.get();
    while (!_matching_thread.stop.load(std::memory_order_acquire)) {
        try {
            if (recognizer) {
                matchingIteration(*recognizer);
            } else {
                boost::this_thread::sleep_for(boost::chrono::milliseconds(10));
            }
        } catch (...) {
            errors().pushCurrent("LibkoraVideoWorker::matchingThreadFunc", kCode(0x79a64284), kCode(0xbb7e2ddd),
                                 kCode(0x179d8215));
        }
    }
}

// Takes over the whole queue, trims it, searches all templates at once, counts the results per
// track and at last queues the callbacks. A task arrives with one count in its face's in_matching.
// Past the trimming and the search, that count is lowered on one path only: at the counting when
// nothing is reported, after the callbacks when a group is, or in `fail`.
void LibkoraVideoWorker::matchingIteration(Recognizer& recognizer) {
    MatchingBlock& m = _matching_block;
    // The gate is held only until the run mutex is won. Another thread that keeps the gate stops
    // the next iteration from starting, and by then taking the run mutex it waits for the current
    // one to end.
    boost::unique_lock<boost::mutex> gate(matching_gate_mutex);
    boost::unique_lock<boost::mutex> run(matching_run_mutex);
    gate.unlock();
    std::vector<MatchingTask> batch;
    {
        boost::lock_guard<boost::mutex> lock(m.queue_mutex);
        for (MatchingTask& task : m.queue) {
            // Results for frames from before the stream's threshold are not wanted: with a
            // threshold of 100, frame 99 is left behind and cleared with the queue, while frame
            // 100 goes on.
            if (task.frame_id < streamData(task.stream_id).frame_id_threshold) continue;
            batch.push_back(std::move(task));
        }
        m.queue.clear();
    }
    if (batch.empty()) {
        // Freed before the pause, so a thread waiting for the run mutex does not sit through it.
        run.unlock();
        boost::this_thread::sleep_for(boost::chrono::milliseconds(10));
        return;
    }
    // A limit below 1 means no cut. With a limit of 10 a batch of 10 stays whole, while one of 11
    // is cut to 9, shared out among the streams with the newest frames first.
    if (m.matching_queue_size_limit >= 1 && batch.size() > static_cast<std::size_t>(m.matching_queue_size_limit)) {
        std::vector<std::pair<std::int32_t, std::int32_t>> entries;
        for (const MatchingTask& task : batch) entries.push_back({task.stream_id, task.frame_id});
        const std::vector<bool> selected =
            newestInTurn(entries, _streams_count, keptByLimit(m.matching_queue_size_limit));
        std::vector<MatchingTask> kept;
        for (std::size_t j = 0; j < batch.size(); ++j) {
            if (selected[j]) {
                kept.push_back(std::move(batch[j]));
            } else {
                // A task cut here is never searched, so its count is settled on the spot.
                giveBack(batch[j].tracked_face->in_matching);
            }
        }
        templatesLeftOut(batch.size() - kept.size());
        batch.swap(kept);
    }

    // Every task ends once: reported, counted without a report, or failed with its error queued.
    const std::size_t n = batch.size();
    // `data`, `matched` and `failed` run parallel to `batch`: index j means the same task in all
    // four.
    std::vector<MatchData> data(n);
    std::vector<bool> matched(n, false), failed(n, false);
    // Both calls stand in a catch block, where the exception to be queued is still the current
    // one. The mark keeps the task out of the counting below, so its count is not lowered a second
    // time.
    auto fail = [&](std::size_t j) {
        errors().pushCurrent("LibkoraVideoWorker::matchingThreadFunc", kCode(0x79a64284), kCode(0xbb7e2ddd),
                             kCode(0x179d8215));
        failed[j] = true;
        giveBack(batch[j].tracked_face->in_matching);
    };
    for (std::size_t j = 0; j < n; ++j) {
        const MatchingTask& task = batch[j];
        data[j] = {task.stream_id, task.frame_id, task.sample, task.quality, task.face_template, {}};
    }
    // The index exists exactly when the database has elements. setDatabase keeps this by swapping
    // both while the thread is stopped.
    if (m.database.empty() != !m.database_index) failAssertion("database.empty() == !database_index", 0xc1a7b6ec);
    const std::int32_t search_k = _search_k.load(std::memory_order_acquire);
    if (!m.database_index) {
        // With an empty database every task gets one default result and stays unmatched, so it is
        // counted as a non-match and reading the first result below still works.
        for (MatchData& d : data) d.search_result.assign(1, SearchResult());
    } else {
        // Positions past the database would only be -1: ask for at most its size.
        const std::size_t k = std::min(static_cast<std::size_t>(search_k), m.database.size());
        auto search = [&](std::size_t first, std::size_t count) {
            std::vector<const apiObject*> queries;
            for (std::size_t j = first; j < first + count; ++j) {
                if (faults_for_tests.search) faults_for_tests.search(batch[j]);
                queries.push_back(batch[j].face_template.get());
            }
            // The arrays hold k places for each query, one query after the other: with k = 3 the
            // results of the second query begin at place 3.
            std::vector<std::int64_t> positions(count * k);
            std::vector<float> distances(count * k), fars(count * k), frrs(count * k), scores(count * k);
            RecognizerInternals::search(recognizer, m.acceleration != 0, static_cast<std::int64_t>(count),
                                        queries.data(), *m.database_index, k,
                                        {positions.data(), distances.data(), fars.data(), frrs.data(), scores.data()});
            for (std::size_t q = 0; q < count; ++q) {
                const std::size_t o = q * k;
                matched[first + q] = searchResultOf(&positions[o], &distances[o], &fars[o], &frrs[o], &scores[o], k,
                                                    m.database, m.report_all_search_results,
                                                    data[first + q].search_result);
            }
        };
        // One search for the whole batch (each query's results are those of a search of its own);
        // when it fails, task by task, so that only the failing tasks are lost.
        try {
            // A batch of 4 costs one search when all goes well; when it throws, four more follow,
            // one per task.
            search(0, n);
        } catch (...) {
            for (std::size_t j = 0; j < n; ++j) {
                try {
                    search(j, 1);
                } catch (...) {
                    fail(j);
                }
            }
        }
    }

    std::vector<MatchFoundGroup> groups;
    // Going stream by stream takes each faces mutex once per iteration and keeps the order of the
    // queue among the tasks of a stream.
    for (std::int32_t s = 0; s < _streams_count; ++s) {
        std::vector<std::size_t> of_stream;
        for (std::size_t j = 0; j < n; ++j) {
            if (!failed[j] && batch[j].stream_id == s) of_stream.push_back(j);
        }
        if (of_stream.empty()) continue;
        StreamTracks& t = tracks(s);
        boost::lock_guard<boost::mutex> faces_lock(t.faces_mutex);
        for (const std::size_t j : of_stream) {
            try {
                const MatchingTask& task = batch[j];
                if (task.stream_id != s) failAssertion("task.stream_id == stream_id", 0xb959daee);
                QEL_ASSERT(task.tracked_face, 0xa1014347);
                TrackedFace& face = *task.tracked_face;
                const MatchData& d = data[j];
                // Read by `at`, so a task without any result throws here and is failed alone,
                // before its face's history is changed.
                const std::uint64_t pid = d.search_result.at(0).person_id;
                bool report;
                if (matched[j]) {
                    // The call stands left of `||` because it must run even when everything is
                    // reported anyway: it is what counts the match and fills the history the group
                    // is taken from. The same goes for the non-match below.
                    report = addDatabaseMatch(face, d, m.consecutive_match_count_for_match_found_callback,
                                              m.single_match_mode) ||
                             m.report_all_search_results;
                    // A person whose liveness check failed for this track is not reported again.
                    if (report && _enable_liveness_2d && face.liveness_failed_person_id == pid) report = false;
                } else {
                    report = addDatabaseUnmatch(face, d, m.consecutive_match_count_for_match_found_callback,
                                                m.not_found_match_found_callback, m.single_match_mode,
                                                m.report_all_search_results) ||
                             m.report_all_search_results;
                }
                if (debug_log_enabled) {
                    std::ostringstream dump;
                    dump << "\n VideoWorker new " << (matched[j] ? "match" : "unmatch") << "  --[[\n  - - - time: "
                         << dumpTime() << "\n stream_id   : " << d.stream_id << "\n frame_id    : " << d.frame_id
                         << "\n track_id    : " << d.sample.id() << "\n quality     : " << d.quality;
                    if (matched[j]) {
                        dump << "\n person_id   : " << pid << "\n element_id  : " << d.search_result[0].element_id
                             << "\n distance    : " << d.search_result[0].distance;
                    }
                    dump << "\n]]\n";
                    writeDump(dump);
                }
                // A track whose single report is made keeps no history: it reports nothing more.
                if (report && face.match_history.empty()) report = false;
                if (!report) {
                    // Nothing will be reported for this task, so its count ends here. A reported
                    // one keeps its count until its callbacks are queued.
                    lowerInMatching(face, 0x8420459c);
                    continue;
                }
                // Empties the face's history under the faces mutex. The group carries all that the
                // loop below needs, so that loop runs without the lock.
                groups.push_back(takeGroup(s, matched[j], pid, task.tracked_face,
                                           m.squeeze_match_found_callback_groups));
            } catch (...) {
                fail(j);
            }
        }
    }

    // Runs with no faces mutex held, so a slow liveness estimate does not hold up the threads that
    // track. A group stands for one task and lowers the count once, however many matches it
    // queues: three entries give three callbacks and one decrement.
    for (const MatchFoundGroup& group : groups) {
        bool reported = true;
        try {
            reported = livenessPassed(group);
        } catch (...) {
            errors().pushCurrent("LibkoraVideoWorker::matchingThreadFunc", kCode(0x79a64284), kCode(0xbb7e2ddd),
                                 kCode(0x179d8215));
            // A liveness check that throws counts as not passed: the error is queued and the match
            // is not reported.
            reported = false;
        }
        if (!reported) {
            lowerInMatching(*group.tracked_face, 0x7dea4594);
            continue;
        }
        for (const MatchData& d : group.matches) {
            queueMatchFoundCallback(d.stream_id, d.frame_id, d.sample, d.quality, d.face_template, d.search_result);
            if (debug_log_enabled) {
                std::ostringstream dump;
                dump << "\n VideoWorker match found callback  --[[\n  - - - time: " << dumpTime()
                     << "\n stream_id   : " << d.stream_id << "\n frame_id    : " << d.frame_id
                     << "\n track_id    : " << d.sample.id() << "\n quality     : " << d.quality
                     << "\n person_id   : " << d.search_result[0].person_id
                     << "\n element_id  : " << d.search_result[0].element_id
                     << "\n distance    : " << d.search_result[0].distance << "\n]]\n";
                writeDump(dump);
            }
        }
        lowerInMatching(*group.tracked_face, 0x7dea4594);
    }
}

// Lets non-matches through, as well as everything when the check is off. Otherwise it estimates
// once for a person and remembers the verdict in the face, with one place for the last person
// passed and one for the last failed. If person 7 passed and person 9 then failed, both are
// answered from memory; a third person overwrites one of the two places.
bool LibkoraVideoWorker::livenessPassed(const MatchFoundGroup& group) {
    if (!_enable_liveness_2d || !group.matched) return true;
    TrackedFace& face = *group.tracked_face;
    if (face.liveness_failed_person_id == group.person_id) return false;
    if (face.liveness_passed_person_id == group.person_id) return true;
    // Only REAL passes; any other verdict of the estimator is remembered as a failure.
    const bool passed =
        _liveness_2d_estimator->estimateLiveness(group.liveness_sample).verdict == Liveness2DEstimatorImpl::REAL;
    (passed ? face.liveness_passed_person_id : face.liveness_failed_person_id) = group.person_id;
    if (debug_log_enabled) {
        std::ostringstream dump;
        dump << "\n VideoWorker liveness2d check  --[[\n  - - - time: " << dumpTime()
             << "\n stream_id   : " << group.stream_id << "\n frame_id    : " << group.liveness_sample.frameId()
             << "\n track_id    : " << group.liveness_sample.id() << "\n passed      : " << passed << "\n]]\n";
        writeDump(dump);
    }
    return passed;
}

// Checks the arguments, builds the new element list and index, and only then stops the matching
// thread, swaps and starts it again. A refused argument or a failed build therefore leaves the
// current database in use, and matching pauses only for the swap, not for the build.
void LibkoraVideoWorker::setDatabase(std::int32_t acceleration, std::int32_t elements_count,
                                     const std::uint64_t* element_ids, const std::uint64_t* person_ids,
                                     const Template* const* templates, const float* distance_thresholds) {
    if (debug_log_enabled) {
        std::ostringstream dump;
        dump << "\n VideoWorker::setDatabase --[[\n  - - - time: " << dumpTime()
             << "\n acceleration    : " << acceleration << "\n elements_count  : " << elements_count << "\n]]\n";
        writeDump(dump);
    }
    QEL_ASSERT_EXPLAINED(_matching_threads_count > 0, 0xa3518e25,
                         "VideoWorker::setDatabase called with no matching threads", "");
    QEL_ASSERT_EXPLAINED(elements_count >= 0, kNegativeElementsCode,
                         "VideoWorker::setDatabase got a negative elements_count", "");
    if (elements_count > 0) {
        QEL_ASSERT_EXPLAINED(element_ids && person_ids && templates && distance_thresholds, kNullArrayCode,
                             "VideoWorker::setDatabase got a null array", "");
        for (std::int32_t i = 0; i < elements_count; ++i) {
            QEL_ASSERT_EXPLAINED(templates[i], kNullTemplateCode, "VideoWorker::setDatabase got a null template", "");
            QEL_ASSERT_EXPLAINED(person_ids[i] != kNotFoundId, kReservedPersonCode,
                                 "VideoWorker::setDatabase: person id " + std::to_string(kNotFoundId) +
                                     " is reserved: it marks events without a match",
                                 "");
        }
    }
    // Keeps two callers from mixing their stop, swap and start. The checks above read only the
    // arguments and settings, so they need no lock.
    boost::lock_guard<boost::mutex> serial(_set_database_mutex);
    std::vector<DatabaseElement> database(static_cast<std::size_t>(elements_count));
    for (std::size_t i = 0; i < database.size(); ++i) {
        database[i] = {element_ids[i], person_ids[i], distance_thresholds[i]};
    }
    std::unique_ptr<TemplatesIndex> index;
    if (elements_count > 0) {
        std::vector<const apiObject*> entries(templates, templates + elements_count);
        // The index follows the order of `database`, since the search gives positions that are
        // looked up in that list. With no elements it stays null, as the matching thread expects
        // for an empty database.
        index = RecognizerInternals::createIndex(*_free_recognizer, _matching_threads_count,
                                                 static_cast<std::uint64_t>(elements_count), entries.data());
    }
    util::ThreadJoins unbounded;
    // The thread has to be gone before the swap: an iteration under way could otherwise search the
    // old index and look its positions up in the new elements.
    _matching_thread.stopAll(unbounded);
    MatchingBlock& m = _matching_block;
    m.acceleration = acceleration;
    // The swaps leave the old list and index in the locals, which are freed when the function
    // returns, after the new thread has started.
    m.database.swap(database);
    m.database_index.swap(index);
    startMatchingThread();
}

// First lets go of persons not seen for the outdate time, adding their ids to `outdated`, then
// gives each lost track that has a template a person id: that of a near enough known person, or a
// new one.
void LibkoraVideoWorker::shortTimeIdentification(StreamTracks& t, std::vector<std::int32_t>& outdated,
                                                 std::vector<TrackingCallbackLostSampleData>& lost) {
    const std::int64_t now = steadyNanoseconds();
    QEL_ASSERT_BARE(_free_recognizer, 0x1f9baed2);
    // Seconds are cut to whole milliseconds and then widened to nanoseconds: 1.5 becomes 1500 and
    // then 1500000000.
    const std::int64_t outdate_ns =
        static_cast<std::int64_t>(static_cast<std::int32_t>(_sti_outdate_time_seconds * 1000)) * 1000000;
    const float threshold = _sti_distance_threshold;
    {
        boost::lock_guard<boost::mutex> faces_lock(t.faces_mutex);
        // Looks only at the front and stops at the first person still within the time.
        while (!t.sti_persons.empty()) {
            StiPerson p = t.sti_persons.front();
            if (p.last_seen + outdate_ns >= now) break;
            t.sti_persons.pop_front();
            if (!_settings.use_legacy_sti) {
                double nearest = 1e9;
                for (const cv::Ptr<TrackedFace>& face : t.faces) {
                    // Outside the legacy mode, a track still being followed can keep an outdated
                    // person alive when its template is near enough. Without such a track
                    // `nearest` stays at 1e9.
                    if (face->in_tracking && face->best_quality_init && face->sti_template) {
                        nearest = std::min(nearest, _distance(p.templ.get(), face->sti_template.get()));
                    }
                }
                if (nearest < threshold) {
                    p.last_seen = now;
                    // Goes to the back with a fresh time, so with an outdate time of 0 or more the
                    // loop stops when it meets this person again.
                    t.sti_persons.push_back(p);
                    continue;
                }
            }
            outdated.push_back(p.person_id);
        }
    }
    for (TrackingCallbackLostSampleData& record : lost) {
        // A track lost before it had a template gets no person id, and its flag is left as it was.
        if (!record.sti_template) continue;
        StiPerson* nearest = nullptr;
        double nearest_distance = std::numeric_limits<double>::infinity();
        for (StiPerson& p : t.sti_persons) {
            const double d = _distance(record.sti_template.get(), p.templ.get());
            // Strictly smaller, so of two persons at the same distance the one nearer the front is
            // taken.
            if (!nearest || d < nearest_distance) nearest = &p, nearest_distance = d;
        }
        if (nearest && nearest_distance < threshold) {
            nearest->last_seen = now;
            // A better template replaces the person's, while the id stays the one already in use.
            if (record.sti_template_quality > nearest->quality) {
                nearest->quality = record.sti_template_quality;
                nearest->templ = record.sti_template;
            }
            record.sti_person_id = nearest->person_id;
        } else {
            // A new person takes the id of the track that was lost: track 12 with nobody near
            // becomes person 12, and a later track 20 that resembles it is given 12 too. As the
            // person joins the list at once, the next record in this same call can already match
            // it.
            t.sti_persons.push_back({record.track_id, now, record.sti_template_quality, record.sti_template});
            record.sti_person_id = record.track_id;
        }
        record.sti_person_id_set = true;
    }
}

}  // namespace murn::vultex::libkoravideoworker
