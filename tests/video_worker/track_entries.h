/*
 * Collects what a video worker reports about tracked faces, so that a test can compare it
 * afterwards. The worker is built from the result of arguments(), and attach() then hands it this
 * object as the pointer that comes back as `this_vw` in each trampoline. The static trampolines
 * cast that pointer back, copy plain values out of the event record into maps under one mutex, and
 * release the objects delivered with the event. Readers take the same mutex and get copies, so
 * they may run while events still arrive. The worker keeps a raw pointer to the collector, which
 * therefore has to outlive the deliveries.
 */
#pragma once
// The judgements of each tracking-event entry as the tracking trampoline receives them, per
// stream: weak, depth and infrared liveness (fields 24, 37), age, gender and emotions (28 to 35)
// and the active-liveness step (38 to 40); template-created events by track.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "api_base/struct_storage.h"
#include "raw_sample/raw_sample.h"
#include "video_worker/libkora_video_worker.h"
#include "video_worker/worker_tree.h"

namespace video_worker_test {

// One face of one tracking event, held by value so that it stays valid after the sample is
// deleted. With no emotions reported, `confidence_sum` stays 0 and `top_emotion` stays -1.
struct TrackEntry {
    std::int32_t frame_id = -1, track_id = -1;
    bool weak = true;
    std::int32_t depth = -1, infrared = -1, check = -1, verdict = -1;
    float progress = -1;
    double yaw = 0, pitch = 0, roll = 0;  // the sample's head angles
    bool age_gender_set = false, emotions_set = false;
    std::int32_t gender = -1, emotions_count = 0;
    float age_years = 0;
    double confidence_sum = 0;
    std::int32_t top_emotion = -1;  // the emotion of the highest confidence
    float top_confidence = 0;
};

class TrackEntries {
public:
    // Fields 0, 1 and 2 of the record are the stream, the frame and the number of faces; the
    // per-face fields are parallel arrays indexed by face.
    static void tracking(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                         void* const*, void* const*) {
        auto& e = *static_cast<TrackEntries*>(this_vw);
        const auto& r = *static_cast<const murn::vultex::StructStorage*>(data);
        const auto n = r.get_int64(2);
        auto** samples = static_cast<murn::vultex::RawSample**>(r.get_pointer(3));
        const auto* confidences = static_cast<const float*>(r.get_pointer(34));
        const auto* emotion_ids = static_cast<const std::int32_t*>(r.get_pointer(35));
        // Held for the whole event: a reader that sees a frame in lastFrame() also finds all of
        // that frame's entries in of().
        std::lock_guard<std::mutex> lock(e.mutex_);
        // Set outside the loop, so an event with no faces still advances the stream's last frame.
        e.last_frames_[static_cast<std::int32_t>(r.get_int64(0))] = static_cast<std::int32_t>(r.get_int64(1));
        // Runs on across faces, because the emotion arrays are packed end to end: with counts 2, 0
        // and 3, the first face reads elements 0 and 1 and the third reads 2 to 4. Resetting it
        // per face would give later faces the first one's values.
        std::int64_t c = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            TrackEntry x;
            x.frame_id = static_cast<std::int32_t>(r.get_int64(1));
            x.track_id = samples[i]->id();
            const auto angles = samples[i]->angles();
            x.yaw = angles.yaw, x.pitch = angles.pitch, x.roll = angles.roll;
            x.weak = static_cast<const std::int32_t*>(r.get_pointer(4))[i] != 0;
            x.depth = static_cast<const std::int32_t*>(r.get_pointer(24))[i];
            x.infrared = static_cast<const std::int32_t*>(r.get_pointer(37))[i];
            x.check = static_cast<const std::int32_t*>(r.get_pointer(38))[i];
            x.verdict = static_cast<const std::int32_t*>(r.get_pointer(39))[i];
            x.progress = static_cast<const float*>(r.get_pointer(40))[i];
            x.age_gender_set = static_cast<const std::int32_t*>(r.get_pointer(28))[i] != 0;
            x.gender = static_cast<const std::int32_t*>(r.get_pointer(29))[i];
            x.age_years = static_cast<const float*>(r.get_pointer(31))[i];
            x.emotions_set = static_cast<const std::int32_t*>(r.get_pointer(32))[i] != 0;
            x.emotions_count = static_cast<const std::int32_t*>(r.get_pointer(33))[i];
            for (std::int32_t j = 0; j < x.emotions_count; ++j, ++c) {
                x.confidence_sum += confidences[c];
                // The first emotion is taken whatever its confidence; after that only a strictly
                // higher one replaces it, so on a tie the earlier stays: 0.2, 0.5, 0.5 picks the
                // second.
                if (j == 0 || confidences[c] > x.top_confidence) {
                    x.top_emotion = emotion_ids[c];
                    x.top_confidence = confidences[c];
                }
            }
            e.entries_[static_cast<std::int32_t>(r.get_int64(0))].push_back(x);
            // The callback owns the samples, so each is deleted once its id and angles have been
            // copied.
            delete samples[i];
        }
    }
    // The frames of the template-created events of each track.
    static void templateCreated(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                                void* const*, void* const*) {
        auto& e = *static_cast<TrackEntries*>(this_vw);
        const auto& r = *static_cast<const murn::vultex::StructStorage*>(data);
        // Both objects are owned before anything can throw. Being declared ahead of the lock, they
        // are destroyed after the mutex is released.
        const std::unique_ptr<murn::vultex::apiObject> sample(static_cast<murn::vultex::apiObject*>(r.get_pointer(3)));
        const std::unique_ptr<murn::vultex::apiObject> templ(static_cast<murn::vultex::apiObject*>(r.get_pointer(7)));
        std::lock_guard<std::mutex> lock(e.mutex_);
        // Keyed by the sample's track id alone, without the stream. The reference cast throws
        // std::bad_cast if the object is not a RawSample.
        e.templates_[dynamic_cast<murn::vultex::RawSample&>(*sample).id()].push_back(
            static_cast<std::int32_t>(r.get_int64(1)));
    }
    // Records nothing; it only releases the sample that comes with the event.
    static void lost(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
                     void* const*) {
        const auto& r = *static_cast<const murn::vultex::StructStorage*>(data);
        delete static_cast<murn::vultex::RawSample*>(r.get_pointer(3));
    }
    // Fills the match trampoline's place, since the worker's constructor refuses a null one;
    // attach() registers no callback for matches.
    static void unusedMatch(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                            void* const*, int32_t, void* const*, void* const*) {}

    murn::vultex::libkoravideoworker::VideoWorkerArguments arguments(const std::string& worker_file,
                                                                    const std::string& recognizer_file) {
        auto a = fileArguments(files_, worker_file, recognizer_file);
        a.tracking = tracking;
        a.template_created = templateCreated;
        a.match_found = unusedMatch;
        a.tracking_lost = lost;
        return a;
    }

    // Call once per worker, before feeding frames: setThisVW refuses a second pointer once one is
    // set.
    void attach(murn::vultex::VideoWorker& worker) {
        worker.setThisVW(this);
        worker.addCallback(murn::vultex::VideoWorker::TRACKING, murn::vultex::VideoWorker::PLAIN, this, nullptr);
        worker.addCallback(murn::vultex::VideoWorker::TEMPLATE_CREATED, murn::vultex::VideoWorker::PLAIN, this,
                           nullptr);
        worker.addCallback(murn::vultex::VideoWorker::TRACKING_LOST, murn::vultex::VideoWorker::U, this, nullptr);
    }

    // Returns a copy in order of arrival; a stream without entries gives an empty vector, which
    // operator[] also inserts in the map.
    std::vector<TrackEntry> of(std::int32_t stream) {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_[stream];
    }
    // The frame of the stream's last tracking event, -1 before any.
    std::int32_t lastFrame(std::int32_t stream) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Looked up with find, since operator[] would give 0 for an unseen stream, the same as a
        // real frame 0.
        const auto it = last_frames_.find(stream);
        return it == last_frames_.end() ? -1 : it->second;
    }
    std::map<std::int32_t, std::vector<std::int32_t>> templates() {
        std::lock_guard<std::mutex> lock(mutex_);
        return templates_;
    }

private:
    // Guards the three maps below, which the trampolines write and the test reads.
    std::mutex mutex_;
    std::map<std::int32_t, std::vector<TrackEntry>> entries_;
    std::map<std::int32_t, std::vector<std::int32_t>> templates_;
    std::map<std::int32_t, std::int32_t> last_frames_;
    std::vector<std::string> files_;
};

}  // namespace video_worker_test
