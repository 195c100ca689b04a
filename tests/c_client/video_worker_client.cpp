// The video worker through the C interface of an installed libvultex.so (opened with dlopen), made
// from the installed worker file on the made clip (tests/support/made_clip.h):
// - one stream at the clip's rate, weak tracks on: the reported faces against the hand-marked ones
//   (90 % of those at least half in view on the frames with an event; after each cut every marked
//   face of 40 px in view then is reported by the shot's 10th frame; a face keeps an id within a
//   shot, no id lives on in the next shot beyond the cut's frame);
// - four streams fed from four threads, each from another shot, nothing dropped: one tracking
//   event per frame, frame ids 0, 1, 2, ...; stream 2 reset half way: its events go on from the
//   reset's frame threshold with ids from the returned threshold on, the others lose nothing.
// Every stream then gets blank frames until each of its tracks has been reported lost, and two
// more. For all: trampolines on one thread and never two at once, one lost event per track after
// its last tracking entry, no id reused within a stream, no error queued on the worker's threads,
// and every tracking and lost record read field by field, 0 to 40, through the exported accessors
// (records without faces, lost records without a sample among them).
// Usage: video_worker_client LIBVULTEX PREFIX SHARED_DIR; the face-api demo photos from
// VULTEX_GROUP_PHOTOS (exit 77 without them, 1 with VULTEX_REQUIRE_TEST_DATA=1).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "c_client/c_check.h"
#include "support/made_clip_faces.h"

namespace {

constexpr int32_t kBgr = 2;

// The exports used, resolved by name.
struct Api {
#define VULTEX_API_FN(name) decltype(&VULTEX_FN(name)) name = nullptr
    VULTEX_API_FN(VultexService_constructor2);
    VULTEX_API_FN(VultexService_createVideoWorker);
    VULTEX_API_FN(VideoWorker_setThisVW);
    VULTEX_API_FN(VideoWorker_addTrackingCallbackU);
    VULTEX_API_FN(VideoWorker_addTrackingLostCallbackU);
    VULTEX_API_FN(VideoWorker_addVideoFrame);
    VULTEX_API_FN(VideoWorker_resetStream);
    VULTEX_API_FN(VideoWorker_checkExceptions);
    VULTEX_API_FN(VideoWorker_getTrackingConveyorSize);
    VULTEX_API_FN(StructStorage_get_int64);
    VULTEX_API_FN(StructStorage_get_pointer);
    VULTEX_API_FN(RawSample_getID);
    VULTEX_API_FN(RawSample_getRectangle);
#undef VULTEX_API_FN
    bool load(void* lib) {
#define VULTEX_RESOLVE(name) name = reinterpret_cast<decltype(name)>(resolve(lib, VULTEX_FN_NAME(name)))
        VULTEX_RESOLVE(VultexService_constructor2);
        VULTEX_RESOLVE(VultexService_createVideoWorker);
        VULTEX_RESOLVE(VideoWorker_setThisVW);
        VULTEX_RESOLVE(VideoWorker_addTrackingCallbackU);
        VULTEX_RESOLVE(VideoWorker_addTrackingLostCallbackU);
        VULTEX_RESOLVE(VideoWorker_addVideoFrame);
        VULTEX_RESOLVE(VideoWorker_resetStream);
        VULTEX_RESOLVE(VideoWorker_checkExceptions);
        VULTEX_RESOLVE(VideoWorker_getTrackingConveyorSize);
        VULTEX_RESOLVE(StructStorage_get_int64);
        VULTEX_RESOLVE(StructStorage_get_pointer);
        VULTEX_RESOLVE(RawSample_getID);
        VULTEX_RESOLVE(RawSample_getRectangle);
#undef VULTEX_RESOLVE
        return failed == 0;
    }
} api;

struct Face {
    int32_t id;
    cv::Rect box;
};

struct StreamEvents {
    std::vector<int32_t> frame_ids;               // of the tracking events, in arrival order
    std::vector<std::vector<Face>> faces;         // per tracking event
    std::vector<std::pair<int32_t, size_t>> lost;  // track id, tracking events before it
};

// Faults of a tracking record read field by field, 0 to 40: with n samples every listed array is
// there and holds values of its kind (no depth, infrared or active-liveness result, no age or
// emotions: the worker has none of those), every other field is 0; with n = 0 fields 3 to 40
// are all 0.
int trackingFieldFaults(void* record, int64_t n, void** ex) {
    int faults = 0;
    if (n == 0) {
        for (int32_t f = 3; f <= 40; ++f) faults += api.StructStorage_get_int64(record, f, ex) != 0;
        return faults;
    }
    const std::set<int32_t> arrays = {3, 4, 5, 21, 22, 23, 24, 25, 28, 29, 30, 31, 32, 33, 37, 38, 39, 40};
    for (int32_t f = 3; f <= 40; ++f) {
        if (arrays.count(f)) {
            faults += api.StructStorage_get_pointer(record, f, ex) == nullptr;
        } else {
            faults += api.StructStorage_get_int64(record, f, ex) != 0;  // 34, 35: no emotions
        }
    }
    if (faults) return faults;
    const auto ints = [&](int32_t f) { return static_cast<const int32_t*>(api.StructStorage_get_pointer(record, f, ex)); };
    for (int64_t i = 0; i < n; ++i) {
        faults += ints(4)[i] != 0 && ints(4)[i] != 1;
        for (const int32_t f : {21, 22, 23, 25}) faults += ints(f)[i] < 0 || ints(f)[i] > 2;
        faults += ints(24)[i] != 3 || ints(37)[i] != 3;  // no depth or infrared verdict
        faults += ints(39)[i] != 5;                       // no active-liveness verdict
        faults += ints(28)[i] != 0 || ints(32)[i] != 0 || ints(33)[i] != 0;
    }
    return faults;
}

// Faults of a tracking-lost record, 0 to 40: its ids sign-extended (-1 where none), a sample only
// with a template or without either, everything not listed 0. Sets `without_sample`.
int lostFieldFaults(void* record, void** ex, bool& without_sample) {
    int faults = 0;
    const std::set<int32_t> listed = {0, 3, 7, 14, 15, 16, 17, 20, 26, 27};
    for (int32_t f = 0; f <= 40; ++f)
        if (!listed.count(f)) faults += api.StructStorage_get_int64(record, f, ex) != 0;
    const int64_t first = api.StructStorage_get_int64(record, 14, ex), last = api.StructStorage_get_int64(record, 15, ex);
    faults += first < 0 || last < -1;
    faults += api.StructStorage_get_int64(record, 20, ex) < 0;
    faults += api.StructStorage_get_int64(record, 26, ex) < -1;  // no short-time identification: -1
    const int64_t set = api.StructStorage_get_int64(record, 27, ex);
    faults += set != 0 && set != 1;
    without_sample = api.StructStorage_get_pointer(record, 3, ex) == nullptr;
    // Without a sample there is no best frame.
    if (without_sample) faults += api.StructStorage_get_int64(record, 17, ex) != -1;
    return faults;
}

// What the trampolines receive, per stream.
class Events {
public:
    static void tracking(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                         void* const*, void* const*) {
        Events& e = *static_cast<Events*>(this_vw);
        e.enter();
        void* record = const_cast<void*>(data);
        void* ex = nullptr;
        const int64_t stream = api.StructStorage_get_int64(record, 0, &ex);
        const int64_t frame = api.StructStorage_get_int64(record, 1, &ex);
        const int64_t n = api.StructStorage_get_int64(record, 2, &ex);
        const int field_faults = trackingFieldFaults(record, n, &ex);
        void** samples = static_cast<void**>(api.StructStorage_get_pointer(record, 3, &ex));
        std::vector<Face> faces;
        for (int64_t i = 0; i < n && !ex; ++i) {
            Face f{api.RawSample_getID(samples[i], &ex), {}};
            if (!ex) api.RawSample_getRectangle(samples[i], &f.box.x, &f.box.y, &f.box.width, &f.box.height, &ex);
            faces.push_back(f);
        }
        // Every sample handed over is the caller's.
        for (int64_t i = 0; i < n; ++i) destroy(samples[i]);
        {
            std::lock_guard<std::mutex> lock(e.mutex_);
            if (ex) e.record_errors_++;
            e.field_faults_ += field_faults;
            e.empty_records_ += n == 0;
            StreamEvents& s = e.streams_[int32_t(stream)];
            s.frame_ids.push_back(int32_t(frame));
            s.faces.push_back(faces);
        }
        code_of(ex);
        e.leave();
    }

    static void lost(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                     void* const*, void* const*) {
        Events& e = *static_cast<Events*>(this_vw);
        e.enter();
        void* record = const_cast<void*>(data);
        void* ex = nullptr;
        const int64_t stream = api.StructStorage_get_int64(record, 0, &ex);
        const int64_t id = api.StructStorage_get_int64(record, 20, &ex);
        bool without_sample = false;
        const int field_faults = lostFieldFaults(record, &ex, without_sample);
        if (void* sample = api.StructStorage_get_pointer(record, 3, &ex)) destroy(sample);
        {
            std::lock_guard<std::mutex> lock(e.mutex_);
            if (ex) e.record_errors_++;
            e.field_faults_ += field_faults;
            e.lost_without_sample_ += without_sample;
            StreamEvents& s = e.streams_[int32_t(stream)];
            s.lost.push_back({int32_t(id), s.frame_ids.size()});
        }
        code_of(ex);
        e.leave();
    }

    static void unused(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                       void* const*) {}
    static void unusedMatch(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                            void* const*, int32_t, void* const*, void* const*) {}

    StreamEvents stream(int32_t s) {
        std::lock_guard<std::mutex> lock(mutex_);
        return streams_[s];
    }

    // Tracks of the stream from `min_id` on not yet reported lost.
    size_t open(int32_t s, int32_t min_id) {
        const StreamEvents e = stream(s);
        std::set<int32_t> ids;
        for (const auto& faces : e.faces)
            for (const Face& f : faces)
                if (f.id >= min_id) ids.insert(f.id);
        for (const auto& l : e.lost) ids.erase(l.first);
        return ids.size();
    }

    // From tracking event `from` on: frame ids first, first + 1, ... (with `gaps` only rising);
    // each track id from `min_id` on lost exactly once, after its last tracking entry, and never
    // seen again after that.
    void checkStream(int32_t s, size_t from, int32_t first, bool gaps, int32_t min_id) {
        const StreamEvents e = stream(s);
        bool in_order = true;
        for (size_t k = from; k < e.frame_ids.size(); ++k) {
            if (gaps ? k > from && e.frame_ids[k] <= e.frame_ids[k - 1] : e.frame_ids[k] != first + int32_t(k - from)) {
                in_order = false;
            }
        }
        CHECK(in_order);
        std::map<int32_t, size_t> last_entry;
        for (size_t k = from; k < e.faces.size(); ++k)
            for (const Face& f : e.faces[k])
                if (f.id >= min_id) last_entry[f.id] = k;
        std::map<int32_t, int> lost_count;
        bool lost_after_last = true;
        for (const auto& [id, before] : e.lost) {
            if (id < min_id) continue;
            ++lost_count[id];
            if (!last_entry.count(id) || before <= last_entry[id]) lost_after_last = false;
        }
        bool each_lost_once = true;
        for (const auto& [id, k] : last_entry) each_lost_once &= lost_count[id] == 1;
        for (const auto& [id, count] : lost_count) each_lost_once &= count == 1;
        CHECK(lost_after_last);
        CHECK(each_lost_once);
        CHECK(!last_entry.empty());
        if (!in_order || !lost_after_last || !each_lost_once)
            fprintf(stderr, "stream %d: %zu events, %zu tracks, %zu lost events\n", s, e.frame_ids.size(),
                    last_entry.size(), e.lost.size());
    }

    std::atomic<bool> overlapped{false}, other_thread{false};
    int recordErrors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return record_errors_;
    }
    // Every record read field by field (0 to 40) as it should be, tracking records with n = 0
    // among them.
    void checkFields() {
        std::lock_guard<std::mutex> lock(mutex_);
        CHECK(field_faults_ == 0);
        CHECK(empty_records_ > 0);
        CHECK(lost_without_sample_ > 0);
        printf("records read field by field: %d faults, %d tracking records without faces, %d lost records "
               "without a sample\n",
               field_faults_, empty_records_, lost_without_sample_);
    }

private:
    void enter() {
        if (inside_.fetch_add(1) != 0) overlapped = true;
        std::lock_guard<std::mutex> lock(mutex_);
        if (thread_ == std::thread::id()) thread_ = std::this_thread::get_id();
        if (thread_ != std::this_thread::get_id()) other_thread = true;
    }
    void leave() { inside_.fetch_sub(1); }

    std::atomic<int> inside_{0};
    std::mutex mutex_;
    std::thread::id thread_;
    std::map<int32_t, StreamEvents> streams_;
    int record_errors_ = 0;
    int field_faults_ = 0, empty_records_ = 0, lost_without_sample_ = 0;
};

class Worker {
public:
    Worker(void* service, const std::string& prefix, Events& events, int32_t streams,
           std::vector<const char*> keys, std::vector<double> values) {
        const std::string conf = prefix + "/conf/vultex/";
        void* ex = nullptr;
        handle = api.VultexService_createVideoWorker(
            service, Events::tracking, Events::unused, Events::unusedMatch, Events::lost,
            (conf + "video_worker_uld_mesh.xml").c_str(), int32_t(keys.size()), keys.data(), values.data(),
            (conf + "method6v5_recognizer.xml").c_str(), streams, 0, 0, &ex);
        if (ex) fprintf(stderr, "creating the worker: %s\n", exc_what(ex));
        CHECK(handle && code_of(ex) == 0);
        if (!handle) return;
        api.VideoWorker_setThisVW(handle, &events, &ex);
        CHECK(code_of(ex) == 0);
        api.VideoWorker_addTrackingCallbackU(handle, nullptr, nullptr, &ex);
        CHECK(code_of(ex) == 0);
        api.VideoWorker_addTrackingLostCallbackU(handle, nullptr, nullptr, &ex);
        CHECK(code_of(ex) == 0);
    }
    ~Worker() {
        if (!handle) return;
        // Errors raised on the worker's threads, one per call: none but the counts of what a loaded
        // machine made the worker leave out.
        for (;;) {
            void* ex = nullptr;
            api.VideoWorker_checkExceptions(handle, &ex);
            if (!ex) break;
            const int32_t code = static_cast<int32_t>(exc_code(ex));
            const bool drops = code == VULTEX_VIDEO_WORKER_EVENTS_DROPPED ||
                               code == VULTEX_VIDEO_WORKER_FRAMES_NOT_TAKEN_IN ||
                               code == VULTEX_VIDEO_WORKER_FRAMES_TRIMMED ||
                               code == VULTEX_VIDEO_WORKER_SAMPLES_LEFT_OUT ||
                               code == VULTEX_VIDEO_WORKER_TEMPLATES_LEFT_OUT;
            fprintf(stderr, "queued worker %s: %s\n", drops ? "report" : "error", exc_what(ex));
            CHECK(drops);
            destroy(ex);
        }
        destroy(handle);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    int32_t add(const cv::Mat& bgr, int32_t stream) {
        void* ex = nullptr;
        const int32_t id = api.VideoWorker_addVideoFrame(handle, bgr.data, bgr.cols, bgr.rows, kBgr, stream, &ex);
        CHECK(code_of(ex) == 0);
        last_added[stream] = id;
        return id;
    }

    // Blank frames until every track of the stream from `min_id` on was reported lost, then two;
    // each blank frame once the worker has reported the frame two before it (under load the
    // worker may still be working through a long queue), or has reported nothing new for 3 s (a
    // late queue drops frames, which get no event).
    void drain(Events& events, int32_t stream, int32_t min_id) {
        const cv::Mat blank(vultex_test::MadeClip::kHeight, vultex_test::MadeClip::kWidth, CV_8UC3, cv::Scalar::all(0));
        const auto caughtUp = [&](int32_t added) {
            int32_t last = -2;
            auto changed = std::chrono::steady_clock::now();
            for (;;) {
                const StreamEvents e = events.stream(stream);
                const int32_t now_last = e.frame_ids.empty() ? -1 : e.frame_ids.back();
                if (now_last >= added - 2) return;
                if (now_last != last) {
                    last = now_last;
                    changed = std::chrono::steady_clock::now();
                } else if (std::chrono::steady_clock::now() - changed > std::chrono::seconds(3)) {
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        caughtUp(last_added[stream]);
        for (int k = 0; k < 300 && events.open(stream, min_id) > 0; ++k) caughtUp(add(blank, stream));
        for (int k = 0; k < 2; ++k) caughtUp(add(blank, stream));
        CHECK(events.open(stream, min_id) == 0);
    }

    void* handle = nullptr;
    std::atomic<int32_t> last_added[4] = {{-1}, {-1}, {-1}, {-1}};  // per stream
};

// One stream at the clip's rate, its faces against the hand-marked ones.
void oneStream(void* service, const std::string& prefix, const vultex_test::MadeClip& clip) {
    Events events;
    {
        Worker worker(service, prefix, events, 1, {"weak_tracks_in_tracking_callback"}, {1});
        if (!worker.handle) return;
        void* ex = nullptr;
        CHECK(api.VideoWorker_getTrackingConveyorSize(worker.handle, 0, &ex) == 3 && code_of(ex) == 0);
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < clip.frames(); ++k) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(k) * 1000000 / clip.kFps));
            CHECK(worker.add(clip.frame(k), 0) == k);
        }
        worker.drain(events, 0, 0);
    }
    CHECK(!events.overlapped);
    CHECK(!events.other_thread);
    CHECK(events.recordErrors() == 0);
    events.checkFields();
    // Frames the conveyor fell behind on are dropped from the queue: no event, no repeat.
    events.checkStream(0, 0, 0, true, 0);

    const StreamEvents e = events.stream(0);
    const cv::Rect view(0, 0, clip.kWidth, clip.kHeight);
    std::map<int32_t, const std::vector<Face>*> reported;  // clip frames with an event
    for (size_t k = 0; k < e.frame_ids.size(); ++k)
        if (e.frame_ids[k] < clip.frames()) reported[e.frame_ids[k]] = &e.faces[k];
    const auto faceOn = [](const std::vector<Face>& faces, const cv::Rect& marked) -> const Face* {
        for (const Face& f : faces)
            if (vultex_test::onMarkedFace(marked, f.box)) return &f;
        return nullptr;
    };
    // The ids of the reported faces on a marked face (the tracker may follow a face twice for a
    // while, until the detection merges the two).
    const auto idsOn = [](const std::vector<Face>& faces, const cv::Rect& marked) {
        std::set<int32_t> ids;
        for (const Face& f : faces)
            if (vultex_test::onMarkedFace(marked, f.box)) ids.insert(f.id);
        return ids;
    };
    long marked = 0, found = 0;
    int late = 0, id_changes = 0;
    std::map<int32_t, std::map<int, int>> frames_of_id;  // id -> shot -> frames with an entry
    std::map<std::pair<int, size_t>, std::set<int32_t>> ids_of_marked;  // (shot, marked face) -> ids last seen
    for (const auto& [k, faces] : reported) {
        const int shot = clip.shot(k);
        const std::vector<cv::Rect> boxes = vultex_test::markedFaces(clip, k);
        for (size_t m = 0; m < boxes.size(); ++m) {
            if (2 * (boxes[m] & view).area() < boxes[m].area()) continue;
            ++marked;
            const std::set<int32_t> ids = idsOn(*faces, boxes[m]);
            if (ids.empty()) continue;
            ++found;
            // A face that the frame's edge cuts may be dropped once its fitted centre leaves the
            // frame and found again, and a face under 40 px (the audience of the group photo, 30 px)
            // may be lost and found again: their ids are not compared.
            if ((boxes[m] & view) != boxes[m] || boxes[m].height < 40) continue;
            std::set<int32_t>& before = ids_of_marked[std::make_pair(shot, m)];
            if (!before.empty() && std::none_of(ids.begin(), ids.end(), [&](int32_t id) { return before.count(id); })) {
                ++id_changes;
                printf("id change on frame %d (shot %d): marked face %d,%d %dx%d: #%d to #%d\n", k, shot, boxes[m].x,
                       boxes[m].y, boxes[m].width, boxes[m].height, *before.begin(), *ids.begin());
            }
            before = ids;
        }
        for (const Face& f : *faces) ++frames_of_id[f.id][shot];
    }
    // After a cut: the marked faces of 40 px in view on the cut's frame, on the first frame with an
    // event from the shot's 10th on.
    for (int s = 1; s < clip.shots(); ++s) {
        const int cut = clip.shotStart(s);
        const auto at = reported.lower_bound(cut + 9);
        if (at == reported.end() || clip.shot(at->first) != s) continue;
        const std::vector<cv::Rect> at_cut = vultex_test::markedFaces(clip, cut);
        const std::vector<cv::Rect> later = vultex_test::markedFaces(clip, at->first);
        for (size_t m = 0; m < at_cut.size(); ++m) {
            if (at_cut[m].height < 40 || (at_cut[m] & view) != at_cut[m] || (later[m] & view) != later[m]) continue;
            if (!faceOn(*at->second, later[m])) ++late;
        }
    }
    // An id in two shots: a track of one shot still reported on later frames of the next. A track
    // whose refit fails on the cut's frame ends there, after its entry on that frame (with weak
    // tracks on, the worker reports the frame's every tracked face).
    int ids_across_cuts = 0, ended_at_cuts = 0;
    for (const auto& [id, shots] : frames_of_id) {
        if (shots.size() < 2) continue;
        const bool ended_at_cut = shots.size() == 2 && shots.rbegin()->second == 1;
        ++(ended_at_cut ? ended_at_cuts : ids_across_cuts);
        printf("id #%d in shots %d to %d (%d frames of the last)\n", id, shots.begin()->first, shots.rbegin()->first,
               shots.rbegin()->second);
    }
    printf("one stream: %zu of %d clip frames with an event; marked faces at least half in view %ld, reported %ld "
           "(%.1f %%); after cuts not reported by the 10th frame: %d; id changes within shots: %d; ids in two "
           "shots: %d (and %d ended on the cut's frame)\n",
           reported.size(), clip.frames(), marked, found, marked ? 100.0 * found / marked : 0.0, late, id_changes,
           ids_across_cuts, ended_at_cuts);
    CHECK(reported.size() >= size_t(clip.frames()) / 10);
    // Frames dropped from a late queue make the faces jump between the frames the tracker sees: a
    // small face jumping far is lost or found again under a new id, a track is carried past a cut,
    // a detection after a cut comes later. The tracking figures are held to when the worker kept
    // up with most of the clip's frames (on a loaded machine it does not: at load 40 on 8 cores it
    // kept up with 60 to 92 %), the ids when it kept up with nearly all.
    if (reported.size() >= size_t(clip.frames()) * 8 / 10) {
        CHECK(found >= 0.9 * marked);
        CHECK(late == 0);
    } else {
        printf("the worker kept up with %zu of %d frames: the tracking figures are not checked\n", reported.size(),
               clip.frames());
    }
    if (reported.size() >= size_t(clip.frames()) * 95 / 100) {
        CHECK(id_changes == 0);
        CHECK(ids_across_cuts == 0);
    }
}

// Four streams from four threads, each another shot, nothing dropped; stream 2 reset half way.
void fourStreams(void* service, const std::string& prefix, const vultex_test::MadeClip& clip) {
    Events events;
    std::atomic<int32_t> track_threshold{-1}, frame_threshold{-1};
    std::atomic<size_t> events_at_reset{0};
    int32_t max_id_before = -1;
    {
        Worker worker(service, prefix, events, 4, {"max_frames_queue_size"}, {1e9});
        if (!worker.handle) return;
        std::vector<std::thread> feeders;
        for (int32_t s = 0; s < 4; ++s) {
            feeders.emplace_back([&, s] {
                const int first = clip.shotStart(s + 1), count = clip.shotStart(s + 2) - first;
                for (int k = 0; k < count; ++k) {
                    const int32_t id = worker.add(clip.frame(first + k), s);
                    if (s == 2 && k == count / 2) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        for (const auto& faces : events.stream(2).faces)
                            for (const Face& f : faces) max_id_before = std::max(max_id_before, f.id);
                        void* ex = nullptr;
                        track_threshold = api.VideoWorker_resetStream(worker.handle, 2, &ex);
                        CHECK(code_of(ex) == 0);
                        events_at_reset = events.stream(2).frame_ids.size();
                        frame_threshold = id + 1;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
        }
        for (auto& t : feeders) t.join();
        for (int32_t s = 0; s < 4; ++s) worker.drain(events, s, s == 2 ? track_threshold.load() : 0);
    }
    CHECK(!events.overlapped);
    CHECK(!events.other_thread);
    CHECK(events.recordErrors() == 0);
    events.checkFields();
    for (int32_t s : {0, 1, 3}) {
        events.checkStream(s, 0, 0, false, 0);
        CHECK(events.stream(s).frame_ids.size() >= size_t(clip.shotStart(s + 2) - clip.shotStart(s + 1)));
    }
    // Stream 2: from the reset on, events of the frame threshold on with ids from the returned one.
    const StreamEvents two = events.stream(2);
    CHECK(track_threshold > max_id_before);
    const size_t at = events_at_reset;
    CHECK(at < two.frame_ids.size());
    if (at >= two.frame_ids.size()) return;
    events.checkStream(2, at, frame_threshold, false, track_threshold);
    bool new_ids = true, old_frames = true;
    for (size_t k = at; k < two.faces.size(); ++k)
        for (const Face& f : two.faces[k]) new_ids &= f.id >= track_threshold;
    for (size_t k = 0; k < at; ++k) old_frames &= two.frame_ids[k] < frame_threshold;
    CHECK(new_ids);
    CHECK(old_frames);
    printf("four streams: events %zu, %zu, %zu, %zu; stream 2 reset at event %zu, track threshold %d, frame "
           "threshold %d\n",
           events.stream(0).frame_ids.size(), events.stream(1).frame_ids.size(), two.frame_ids.size(),
           events.stream(3).frame_ids.size(), at, track_threshold.load(), frame_threshold.load());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s LIBVULTEX PREFIX SHARED_DIR\n", argv[0]);
        return 2;
    }
    const char* demo = getenv("VULTEX_GROUP_PHOTOS");
    if (!demo || !*demo) {
        const char* required = getenv("VULTEX_REQUIRE_TEST_DATA");
        fprintf(stderr, "no face-api demo photos (VULTEX_GROUP_PHOTOS): skipped\n");
        return required && strcmp(required, "1") == 0 ? 1 : 77;
    }
    void* lib = open_library(argv[1]);
    if (!lib || !api.load(lib)) return 1;
    const vultex_test::MadeClip clip(argv[3], demo);
    const std::string prefix = argv[2];
    void* ex = nullptr;
    void* service = api.VultexService_constructor2((prefix + "/conf/vultex").c_str(), "", "", &ex);
    CHECK(service && code_of(ex) == 0);
    if (service) {
        oneStream(service, prefix, clip);
        fourStreams(service, prefix, clip);
        destroy(service);
    }
    printf("%d checks passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
