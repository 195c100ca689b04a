#pragma once
// The events of a video worker as its trampolines receive them, per stream, with the checks the
// worker promises: one tracking event per frame in frame order, one lost event per track after
// its last tracking entry, trampolines on one thread and never two at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "api_base/struct_storage.h"
#include "raw_sample/raw_sample.h"
#include "video_worker/libkora_video_worker.h"
#include "video_worker/worker_tree.h"

namespace video_worker_test {

struct StreamEvents {
    std::vector<std::int32_t> frame_ids;              // of the tracking events, in arrival order
    std::vector<std::vector<std::int32_t>> track_ids;  // per tracking event
    std::vector<std::pair<std::int32_t, std::size_t>> lost;  // track id, tracking events before it
};

class ClipEvents {
public:
    static ClipEvents& of(void* this_vw) { return *static_cast<ClipEvents*>(this_vw); }

    static void tracking(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                         void* const*, void* const*) {
        ClipEvents& e = of(this_vw);
        e.enter();
        const auto& record = *static_cast<const murn::vultex::StructStorage*>(data);
        const auto stream = static_cast<std::int32_t>(record.get_int64(0));
        const auto n = record.get_int64(2);
        std::vector<std::int32_t> ids;
        auto** samples = static_cast<murn::vultex::RawSample**>(record.get_pointer(3));
        for (std::int64_t i = 0; i < n; ++i) {
            ids.push_back(samples[i]->id());
            delete samples[i];
        }
        {
            std::lock_guard<std::mutex> lock(e.mutex);
            StreamEvents& s = e.streams[stream];
            s.frame_ids.push_back(static_cast<std::int32_t>(record.get_int64(1)));
            s.track_ids.push_back(ids);
        }
        e.leave();
    }

    static void lost(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                     void* const*, void* const*) {
        ClipEvents& e = of(this_vw);
        e.enter();
        const auto& record = *static_cast<const murn::vultex::StructStorage*>(data);
        delete static_cast<murn::vultex::RawSample*>(record.get_pointer(3));
        {
            std::lock_guard<std::mutex> lock(e.mutex);
            StreamEvents& s = e.streams[static_cast<std::int32_t>(record.get_int64(0))];
            s.lost.push_back({static_cast<std::int32_t>(record.get_int64(20)), s.frame_ids.size()});
        }
        e.leave();
    }

    static void unused(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                       void* const*) {}
    static void unusedMatch(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                            void* const*, int32_t, void* const*, void* const*) {}

    murn::vultex::libkoravideoworker::VideoWorkerArguments arguments(const std::string& worker_file,
                                                                    const std::string& recognizer_file) {
        auto a = fileArguments(files_, worker_file, recognizer_file);
        a.tracking = tracking;
        a.template_created = unused;
        a.match_found = unusedMatch;
        a.tracking_lost = lost;
        return a;
    }

    // Registers a callback of both kinds and this object as the caller's pointer.
    void attach(murn::vultex::VideoWorker& worker) {
        worker.setThisVW(this);
        worker.addCallback(murn::vultex::VideoWorker::TRACKING, murn::vultex::VideoWorker::PLAIN, this, nullptr);
        worker.addCallback(murn::vultex::VideoWorker::TRACKING_LOST, murn::vultex::VideoWorker::U, this, nullptr);
    }

    StreamEvents stream(std::int32_t s) {
        std::lock_guard<std::mutex> lock(mutex);
        return streams[s];
    }

    // The tracks of the stream from `min_id` on still waiting for their lost event (a reset ends
    // the stream's tracks without lost events).
    std::set<std::int32_t> open(std::int32_t s, std::int32_t min_id = 0) {
        const StreamEvents e = stream(s);
        std::set<std::int32_t> ids;
        for (const auto& frame : e.track_ids) {
            for (const std::int32_t id : frame) {
                if (id >= min_id) ids.insert(id);
            }
        }
        for (const auto& [id, at] : e.lost) ids.erase(id);
        return ids;
    }

    // From tracking event `from` on: frame ids `first`, first + 1, ... without gap or repeat (with
    // `gaps`, only increasing: frames dropped from a late queue have no event); each track id from
    // `min_id` on lost exactly once, after its last tracking entry.
    void expectConsistent(std::int32_t s, std::size_t from, std::int32_t first, bool gaps, std::int32_t min_id) {
        const StreamEvents e = stream(s);
        for (std::size_t k = from; k < e.frame_ids.size(); ++k) {
            if (gaps) {
                if (k > from) {
                    ASSERT_GT(e.frame_ids[k], e.frame_ids[k - 1]) << "stream " << s << " event " << k;
                }
            } else {
                ASSERT_EQ(e.frame_ids[k], first + static_cast<std::int32_t>(k - from)) << "stream " << s << " event " << k;
            }
        }
        std::map<std::int32_t, std::size_t> last_entry;
        for (std::size_t k = from; k < e.track_ids.size(); ++k) {
            for (const std::int32_t id : e.track_ids[k]) {
                if (id >= min_id) last_entry[id] = k;
            }
        }
        std::map<std::int32_t, int> lost_count;
        for (const auto& [id, before] : e.lost) {
            if (id < min_id) continue;
            ++lost_count[id];
            ASSERT_TRUE(last_entry.count(id)) << "stream " << s << ": lost track " << id << " never tracked";
            EXPECT_GT(before, last_entry[id]) << "stream " << s << ": track " << id << " lost before its last entry";
        }
        for (const auto& [id, count] : lost_count) EXPECT_EQ(count, 1) << "stream " << s << " track " << id;
        for (const auto& [id, k] : last_entry) EXPECT_EQ(lost_count[id], 1) << "stream " << s << " track " << id;
    }

    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::thread::id thread;
    std::atomic<bool> other_thread{false};

private:
    void enter() {
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::lock_guard<std::mutex> lock(mutex);
        if (thread == std::thread::id()) thread = std::this_thread::get_id();
        if (thread != std::this_thread::get_id()) other_thread = true;
    }
    void leave() { inside.fetch_sub(1); }

    std::mutex mutex;
    std::map<std::int32_t, StreamEvents> streams;
    std::vector<std::string> files_;
};

}  // namespace video_worker_test
