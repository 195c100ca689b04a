#pragma once
// The identification events of a video worker as its trampolines receive them: template-created
// and match-found events with the caller's copies of their samples and templates, lost tracks
// with their best sample, template and short-time-identification person, outdated persons.
// Tracking events are only counted per stream (their samples released at once).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "api_base/struct_storage.h"
#include "image/image_builders.h"
#include "raw_sample/raw_sample.h"
#include "recognizer/template.h"
#include "video_worker/libkora_video_worker.h"
#include "video_worker/worker_tree.h"

namespace video_worker_test {

struct ObjectDeleter {
    void operator()(murn::vultex::apiObject* object) const { delete object; }
};
using Owned = std::unique_ptr<murn::vultex::apiObject, ObjectDeleter>;

struct IdEvent {
    std::int32_t stream_id = -1, frame_id = -1, track_id = -1;
    Owned sample, templ;
    std::vector<std::uint64_t> person_ids, element_ids;
    std::vector<float> distances;
    const murn::vultex::RawSample& rawSample() const { return *static_cast<murn::vultex::RawSample*>(sample.get()); }
};

struct LostEvent {
    std::int32_t stream_id = -1, track_id = -1, best_quality_frame_id = -1;
    bool sti_person_id_set = false;
    std::int32_t sti_person_id = -1;
    Owned sample, templ;
};

class IdEvents {
public:
    using Storage = murn::vultex::StructStorage;
    static IdEvents& of(void* this_vw) { return *static_cast<IdEvents*>(this_vw); }
    static const Storage& record(const void* data) { return *static_cast<const Storage*>(data); }
    static Owned own(void* object) { return Owned(static_cast<murn::vultex::apiObject*>(object)); }

    static void tracking(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                         void* const*, void* const*) {
        const Storage& r = record(data);
        const auto stream = static_cast<std::int32_t>(r.get_int64(0));
        auto** samples = static_cast<murn::vultex::RawSample**>(r.get_pointer(3));
        IdEvents& e = of(this_vw);
        std::lock_guard<std::mutex> lock(e.mutex);
        ++e.tracking_events[stream];
        e.last_tracked_frame[stream] = static_cast<std::int32_t>(r.get_int64(1));
        for (std::int64_t i = 0; i < r.get_int64(2); ++i) {
            e.tracked_ids[stream].insert(samples[i]->id());
            delete samples[i];
        }
    }

    static IdEvent event(const Storage& r) {
        IdEvent e;
        e.stream_id = static_cast<std::int32_t>(r.get_int64(0));
        e.frame_id = static_cast<std::int32_t>(r.get_int64(1));
        e.sample = own(r.get_pointer(3));
        e.templ = own(r.get_pointer(7));
        e.track_id = e.rawSample().id();
        return e;
    }

    static void templateCreated(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                                void* const*, void* const*) {
        IdEvent e = event(record(data));
        IdEvents& events = of(this_vw);
        std::lock_guard<std::mutex> lock(events.mutex);
        events.templates.push_back(std::move(e));
    }

    static void matchFound(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                           void* const*, void* const*, int32_t, void* const*, void* const*) {
        const Storage& r = record(data);
        IdEvent e = event(r);
        const auto n = r.get_int64(8);
        const auto* persons = static_cast<const std::uint64_t*>(r.get_pointer(9));
        const auto* elements = static_cast<const std::uint64_t*>(r.get_pointer(10));
        const auto* distances = static_cast<const float*>(r.get_pointer(11));
        e.person_ids.assign(persons, persons + n);
        e.element_ids.assign(elements, elements + n);
        e.distances.assign(distances, distances + n);
        IdEvents& events = of(this_vw);
        std::lock_guard<std::mutex> lock(events.mutex);
        events.matches.push_back(std::move(e));
    }

    static void lost(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                     void* const*, void* const*) {
        const Storage& r = record(data);
        LostEvent e;
        e.stream_id = static_cast<std::int32_t>(r.get_int64(0));
        e.track_id = static_cast<std::int32_t>(r.get_int64(20));
        e.best_quality_frame_id = static_cast<std::int32_t>(r.get_int64(17));
        e.sti_person_id = static_cast<std::int32_t>(r.get_int64(26));
        e.sti_person_id_set = r.get_int64(27) != 0;
        e.sample = own(r.get_pointer(3));
        e.templ = own(r.get_pointer(7));
        IdEvents& events = of(this_vw);
        std::lock_guard<std::mutex> lock(events.mutex);
        events.losts.push_back(std::move(e));
    }

    static void outdated(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*) {
        const Storage& r = record(data);
        IdEvents& events = of(this_vw);
        std::lock_guard<std::mutex> lock(events.mutex);
        events.outdated_persons.push_back(
            {static_cast<std::int32_t>(r.get_int64(0)), static_cast<std::int32_t>(r.get_int64(26))});
    }

    murn::vultex::libkoravideoworker::VideoWorkerArguments arguments(const std::string& worker_file,
                                                                    const std::string& recognizer_file) {
        auto a = fileArguments(files_, worker_file, recognizer_file);
        a.tracking = tracking;
        a.template_created = templateCreated;
        a.match_found = matchFound;
        a.tracking_lost = lost;
        a.sti_person_outdated = outdated;
        return a;
    }

    // One callback of every kind, so that every event is delivered.
    void attach(murn::vultex::VideoWorker& worker) {
        using W = murn::vultex::VideoWorker;
        worker.setThisVW(this);
        worker.addCallback(W::TRACKING, W::PLAIN, this, nullptr);
        worker.addCallback(W::TEMPLATE_CREATED, W::PLAIN, this, nullptr);
        worker.addCallback(W::MATCH_FOUND, W::PLAIN, this, nullptr);
        worker.addCallback(W::TRACKING_LOST, W::PLAIN, this, nullptr);
        worker.addCallback(W::STI_PERSON_OUTDATED, W::U, this, nullptr);
    }

    // The stream's tracks seen in template-created events and not yet reported lost.
    std::set<std::int32_t> open(std::int32_t stream) {
        std::lock_guard<std::mutex> lock(mutex);
        std::set<std::int32_t> ids;
        for (const IdEvent& e : templates) {
            if (e.stream_id == stream) ids.insert(e.track_id);
        }
        for (const LostEvent& e : losts) {
            if (e.stream_id == stream) ids.erase(e.track_id);
        }
        return ids;
    }

    std::size_t lostCount(std::int32_t stream) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const LostEvent& e : losts) n += e.stream_id == stream;
        return n;
    }

    // The frame of the stream's last tracking event, -1 before any.
    std::int32_t lastTrackedFrame(std::int32_t stream) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = last_tracked_frame.find(stream);
        return it == last_tracked_frame.end() ? -1 : it->second;
    }

    // Whether the stream's frames up to `frame` were tracked and every track its tracking events
    // showed was reported lost: a track is reported lost only once its templates are built and
    // matched, and events come in the order they are queued, so its events have all come.
    bool settled(std::int32_t stream, std::int32_t frame) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto last = last_tracked_frame.find(stream);
        if (last == last_tracked_frame.end() || last->second < frame) return false;
        std::set<std::int32_t> ids = tracked_ids[stream];
        for (const LostEvent& e : losts) {
            if (e.stream_id == stream) ids.erase(e.track_id);
        }
        return ids.empty();
    }

    // Adds blank frames to the stream at `fps` a second until its frames up to `frame` have
    // settled (the worker may run seconds behind the frames' rate); false when a minute passed
    // without a template, match or lost event and without a tracked frame up to `frame`.
    bool settle(murn::vultex::libkoravideoworker::LibkoraVideoWorker& worker, std::int32_t stream,
                std::int32_t frame, const cv::Mat& blank, int fps) {
        std::size_t events = 0;
        std::int32_t tracked = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (auto next = std::chrono::steady_clock::now(); !settled(stream, frame);
             next += std::chrono::microseconds(1000000 / fps)) {
            std::size_t now_events = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                now_events = templates.size() + matches.size() + losts.size();
            }
            const std::int32_t now_tracked = std::min(lastTrackedFrame(stream), frame);
            if (now_events != events || now_tracked != tracked) {
                events = now_events;
                tracked = now_tracked;
                deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            } else if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_until(next);
            worker.addVideoFrame(imaget::fromMat(blank.clone(), false, false), stream, ~std::uint64_t(0));
        }
        return true;
    }

    std::mutex mutex;
    std::map<std::int32_t, std::size_t> tracking_events;
    std::map<std::int32_t, std::int32_t> last_tracked_frame;
    std::map<std::int32_t, std::set<std::int32_t>> tracked_ids;  // the track ids of each stream's tracking events
    std::vector<IdEvent> templates, matches;
    std::vector<LostEvent> losts;
    std::vector<std::pair<std::int32_t, std::int32_t>> outdated_persons;  // stream, person

private:
    std::vector<std::string> files_;
};

}  // namespace video_worker_test
