// Follows the faces of several videos at once with an installed libvultex.so's video worker,
// linked through its C header: each video is one stream, fed from a thread of its own at the
// video's rate; the tracking and tracking-lost events are printed as they arrive. The videos are
// files, so nothing need be lost: the worker runs with need_stable_results 1 (no frame dropped,
// tracks followed by frame counts rather than time), and a feeder waits while more frames of its
// stream wait for their events than the worker queues (the tracker's stages and its frame queue),
// so a video prints the same on every run. At the end of a video its stream gets blank frames of
// the video's size until every track still on screen has ended, so that each track's lost event
// is printed. With --poll the tracking events are read by polling the worker (poolTrackResults)
// instead of through the tracking callback: each poll hands out the latest event, so frames
// between two polls are not printed. With --enrol, each photo of DIR is one person (named by its
// file name): the worker builds templates of every track's best samples and prints who is seen.
// Usage: video_worker INSTALL_PREFIX [--poll] [--enrol DIR] VIDEO [VIDEO...]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/videoio.hpp>

#include "vultex/vultex.h"

namespace {

constexpr int kBgr = 2;
// Frames of a stream that may wait for their tracking event: the tracker's three stages and the
// worker's frame queue (max_frames_queue_size of the installed file).
constexpr int32_t kFramesInWorker = 3 + 5;

bool failed(void* exception, const std::string& doing) {
    if (!exception) return false;
    std::fprintf(stderr, "%s failed: %s\n", doing.c_str(), VULTEX_FN(apiException_what)(exception));
    VULTEX_FN(apiObject_destructor)(exception);
    return true;
}

int64_t field(const void* record, int32_t id) {
    void* e = nullptr;
    return VULTEX_FN(StructStorage_get_int64)(const_cast<void*>(record), id, &e);
}

void* pointerField(const void* record, int32_t id) {
    void* e = nullptr;
    return VULTEX_FN(StructStorage_get_pointer)(const_cast<void*>(record), id, &e);
}

// The tracks of each stream that have been seen and not yet reported lost, and how far the events
// of each stream have come.
class OpenTracks {
public:
    void seen(int64_t stream, int32_t track) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lost_[stream].count(track)) open_[stream].insert(track);
    }
    void lost(int64_t stream, int32_t track) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_[stream].erase(track);
        lost_[stream].insert(track);
    }
    size_t count(int64_t stream) {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_[stream].size();
    }
    // The tracking event of `frame` arrived: every event of the frames before it has been printed,
    // the lost events included.
    void reached(int64_t stream, int64_t frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        settled_open_[stream] = open_[stream].size();
        reached_[stream] = frame;
        changed_.notify_all();
    }
    // Waits until the tracking event of `frame` of the stream, or a later one, has arrived (a minute
    // at most, a second when polling, which may miss a stream's events when another's are newer);
    // returns how many tracks were open before that event's frame.
    size_t waitFor(int64_t stream, int64_t frame) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto patience = polling ? std::chrono::seconds(1) : std::chrono::seconds(60);
        changed_.wait_for(lock, patience, [&] { return reached(stream) >= frame; });
        return settled_open_[stream];
    }
    bool polling = false;

private:
    int64_t reached(int64_t stream) const {
        const auto it = reached_.find(stream);
        return it == reached_.end() ? -1 : it->second;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int64_t, std::set<int32_t>> open_, lost_;
    std::map<int64_t, int64_t> reached_;
    std::map<int64_t, size_t> settled_open_;
};
OpenTracks open_tracks;

// One line per tracking record: stream, frame, and each face's track id (w: weak sample).
void printTracking(const void* data) {
    const int64_t stream = field(data, VULTEX_RECORD_STREAM_ID), frame = field(data, VULTEX_RECORD_FRAME_ID);
    const int64_t n = field(data, VULTEX_RECORD_SAMPLES_COUNT);
    auto** samples = static_cast<void**>(pointerField(data, VULTEX_RECORD_SAMPLE));
    const auto* weak = static_cast<const int32_t*>(pointerField(data, VULTEX_RECORD_WEAK));
    open_tracks.reached(stream, frame);
    std::string line = "stream " + std::to_string(stream) + " frame " + std::to_string(frame) + ":";
    for (int64_t i = 0; i < n; ++i) {
        void* e = nullptr;
        const int32_t track = VULTEX_FN(RawSample_getID)(samples[i], &e);
        if (!failed(e, "RawSample_getID")) open_tracks.seen(stream, track);
        line += " #" + std::to_string(track) + (weak[i] ? "w" : "");
        VULTEX_FN(apiObject_destructor)(samples[i]);  // every sample handed over is the caller's
    }
    std::printf("%s\n", line.c_str());
}

void onTracking(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
                void* const*) {
    printTracking(data);
}

void onLost(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
            void* const*) {
    const int64_t stream = field(data, VULTEX_RECORD_STREAM_ID), track = field(data, VULTEX_RECORD_TRACK_ID);
    std::printf("stream %lld: track #%lld lost (frames %lld to %lld)\n", static_cast<long long>(stream),
                static_cast<long long>(track), static_cast<long long>(field(data, VULTEX_RECORD_FIRST_FRAME_ID)),
                static_cast<long long>(field(data, VULTEX_RECORD_LAST_FRAME_ID)));
    open_tracks.lost(stream, static_cast<int32_t>(track));
    if (void* sample = pointerField(data, VULTEX_RECORD_SAMPLE)) VULTEX_FN(apiObject_destructor)(sample);
    if (void* templ = pointerField(data, VULTEX_RECORD_TEMPLATE)) VULTEX_FN(apiObject_destructor)(templ);
}

// Polls the worker until `stop` is set, printing each tracking record it has not printed yet.
void pollTracking(void* worker, const std::atomic<bool>& stop) {
    std::pair<int64_t, int64_t> printed{-1, -1};  // stream and frame of the last record printed
    while (!stop) {
        void* e = nullptr;
        const void* polled = VULTEX_FN(VideoWorker_poolTrackResults)(worker, 0, &e);
        if (failed(e, "poolTrackResults")) return;
        const void* tracking = pointerField(polled, VULTEX_RECORD_POLLED_TRACKING);
        if (!tracking) continue;  // none yet (the call waited a little for it)
        const std::pair<int64_t, int64_t> at{field(tracking, VULTEX_RECORD_STREAM_ID),
                                             field(tracking, VULTEX_RECORD_FRAME_ID)};
        if (at != printed) {
            printed = at;
            printTracking(tracking);
        } else {
            // A fresh copy each call.
            auto** samples = static_cast<void**>(pointerField(tracking, VULTEX_RECORD_SAMPLE));
            for (int64_t i = 0; i < field(tracking, VULTEX_RECORD_SAMPLES_COUNT); ++i) {
                VULTEX_FN(apiObject_destructor)(samples[i]);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void unused(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*, void* const*) {}

std::vector<std::string> people;  // person id - 1 to name

// One line per match: who the track is (or that it is nobody enrolled).
void onMatch(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
             void* const*, int32_t, void* const*, void* const*) {
    const auto* persons = static_cast<const uint64_t*>(pointerField(data, VULTEX_RECORD_PERSON_IDS));
    const auto* distances = static_cast<const float*>(pointerField(data, VULTEX_RECORD_DISTANCES));
    void* sample = pointerField(data, VULTEX_RECORD_SAMPLE);
    void* e = nullptr;
    const int32_t track = VULTEX_FN(RawSample_getID)(sample, &e);
    failed(e, "RawSample_getID");
    const uint64_t person = persons[0];
    const std::string who = person >= 1 && person <= people.size() ? people[person - 1] : "nobody enrolled";
    std::printf("stream %lld frame %lld: track #%d is %s (distance %.3f)\n",
                static_cast<long long>(field(data, VULTEX_RECORD_STREAM_ID)),
                static_cast<long long>(field(data, VULTEX_RECORD_FRAME_ID)), track, who.c_str(), distances[0]);
    VULTEX_FN(apiObject_destructor)(sample);
    VULTEX_FN(apiObject_destructor)(pointerField(data, VULTEX_RECORD_TEMPLATE));
}

struct Captured {
    std::vector<void*> samples;
};

void keepSamples(void* result, void** samples, uint64_t count) {
    auto* captured = static_cast<Captured*>(result);
    captured->samples.assign(samples, samples + count);
}

// The database of DIR: one template per photo with exactly one face, thresholds at a false-accept
// rate of 1e-3. Returns false when nothing could be enrolled.
bool enrol(void* service, const std::string& conf, const std::string& dir, void* worker) {
    void* e = nullptr;
    const std::string capturer_file = conf + "/common_capturer_uld_mesh.xml";
    void* capturer = VULTEX_FN(VultexService_createCapturerE)(service, capturer_file.c_str(), 0, nullptr, nullptr, &e);
    if (failed(e, "createCapturerE")) return false;
    const std::string recognizer_file = conf + "/method6_recognizer.xml";
    void* recognizer = VULTEX_FN(VultexService_createRecognizer2)(service, recognizer_file.c_str(), 0, nullptr,
                                                                  nullptr, 1, 1, 0, &e);
    if (failed(e, "createRecognizer2")) return false;
    double threshold = 0, far = 0, frr = 0;
    VULTEX_FN(Recognizer_getROCCurvePointByFAR)(recognizer, 1e-3, &threshold, &far, &frr, &e);
    failed(e, "getROCCurvePointByFAR");
    std::vector<void*> templates;
    std::vector<uint64_t> ids;
    std::vector<std::filesystem::path> photos;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) photos.push_back(entry.path());
    std::sort(photos.begin(), photos.end());
    for (const auto& photo : photos) {
        std::ifstream file(photo, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        Captured captured;
        VULTEX_FN(Capturer_capture_encoded_image)(capturer, bytes.data(), static_cast<int32_t>(bytes.size()), &captured,
                                                  keepSamples, &e);
        if (failed(e, "capture " + photo.string())) continue;
        if (captured.samples.size() == 1) {
            void* t = VULTEX_FN(Recognizer_processing)(recognizer, captured.samples[0], &e);
            if (!failed(e, "processing " + photo.string())) {
                templates.push_back(t);
                people.push_back(photo.stem().string());
                ids.push_back(people.size());
            }
        } else {
            std::fprintf(stderr, "%s: %zu faces, left out\n", photo.string().c_str(), captured.samples.size());
        }
        for (void* sample : captured.samples) VULTEX_FN(apiObject_destructor)(sample);
    }
    const std::vector<float> thresholds(templates.size(), static_cast<float>(threshold));
    VULTEX_FN(VideoWorker_setDatabase)(worker, 0, static_cast<int32_t>(templates.size()), ids.data(), ids.data(),
                                       templates.data(), thresholds.data(), &e);
    const bool ok = !failed(e, "setDatabase") && !templates.empty();
    std::printf("%zu people enrolled\n", templates.size());
    for (void* t : templates) VULTEX_FN(apiObject_destructor)(t);
    VULTEX_FN(apiObject_destructor)(recognizer);
    VULTEX_FN(apiObject_destructor)(capturer);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int first_video = 2;
    const bool polling = argc > first_video && std::string(argv[first_video]) == "--poll";
    first_video += polling ? 1 : 0;
    const bool enrolling = argc > first_video + 1 && std::string(argv[first_video]) == "--enrol";
    const char* enrol_dir = enrolling ? argv[first_video + 1] : nullptr;
    first_video += enrolling ? 2 : 0;
    if (argc <= first_video) {
        std::fprintf(stderr, "usage: %s INSTALL_PREFIX [--poll] [--enrol DIR] VIDEO [VIDEO...]\n", argv[0]);
        return 2;
    }
    const std::string conf = std::string(argv[1]) + "/conf/vultex";
    void* e = nullptr;
    void* service = VULTEX_FN(VultexService_constructor2)(conf.c_str(), "", "", &e);
    if (failed(e, "VultexService_constructor2")) return 1;
    const std::string worker_file = conf + "/video_worker_uld_mesh.xml";
    const std::string recognizer_file = conf + "/method6_recognizer.xml";
    const int32_t streams = argc - first_video;
    // Enrolling: one processing thread builds the templates, matching searches them with one thread.
    const char* keys[] = {"need_stable_results"};
    const double values[] = {1};
    void* worker = VULTEX_FN(VultexService_createVideoWorker)(service, onTracking, unused, onMatch, onLost,
                                                              worker_file.c_str(), 1, keys, values,
                                                              recognizer_file.c_str(), streams, enrolling ? 1 : 0,
                                                              enrolling ? 1 : 0, &e);
    if (failed(e, "VultexService_createVideoWorker")) return 1;
    if (enrolling && !enrol(service, conf, enrol_dir, worker)) return 1;
    int status = 0;
    VULTEX_FN(VideoWorker_setThisVW)(worker, worker, &e);
    status |= failed(e, "setThisVW");
    // Polling reads the tracking events itself; the trampoline gets them only with a callback.
    if (!polling) {
        VULTEX_FN(VideoWorker_addTrackingCallbackU)(worker, nullptr, nullptr, &e);
        status |= failed(e, "addTrackingCallbackU");
    }
    open_tracks.polling = polling;
    std::atomic<bool> stop_polling{false};
    std::thread poller;
    if (polling) poller = std::thread(pollTracking, worker, std::cref(stop_polling));
    VULTEX_FN(VideoWorker_addTrackingLostCallbackU)(worker, nullptr, nullptr, &e);
    status |= failed(e, "addTrackingLostCallbackU");
    VULTEX_FN(VideoWorker_addMatchFoundCallbackU)(worker, nullptr, nullptr, &e);
    status |= failed(e, "addMatchFoundCallbackU");
    std::vector<std::thread> feeders;
    for (int32_t s = 0; s < streams; ++s) {
        feeders.emplace_back([&, s] {
            cv::VideoCapture video(argv[first_video + s]);
            const double fps = video.get(cv::CAP_PROP_FPS) > 0 ? video.get(cv::CAP_PROP_FPS) : 25;
            const auto period = std::chrono::microseconds(static_cast<int64_t>(1e6 / fps));
            auto next = std::chrono::steady_clock::now();
            // One frame at the video's rate, once the worker holds fewer than it queues: its id.
            const auto add = [&](const cv::Mat& frame) {
                std::this_thread::sleep_until(next);
                void* fe = nullptr;
                const int32_t id =
                    VULTEX_FN(VideoWorker_addVideoFrame)(worker, frame.data, frame.cols, frame.rows, kBgr, s, &fe);
                failed(fe, "addVideoFrame");
                open_tracks.waitFor(s, id - kFramesInWorker);
                next = std::max(next + period, std::chrono::steady_clock::now());
                return id;
            };
            cv::Size size(640, 480);  // of the video's frames, once one is read
            cv::Mat frame;
            while (video.read(frame)) {
                size = frame.size();
                add(frame);
            }
            // The faces still on screen leave it: blank frames of the video's size until every track
            // has been reported lost. A frame's event comes once two later frames have arrived, and
            // the lost events of a frame come before the next frame's tracking event: so the tracks
            // open after frame k are known once the event of frame k + 1 has come, three frames on.
            const cv::Mat blank = cv::Mat::zeros(size.height, size.width, CV_8UC3);
            for (int k = 0; k < 300; ++k) {
                const int32_t id = add(blank);
                if (k >= 2 && open_tracks.waitFor(s, id - 2) == 0) break;
            }
            for (int k = 0; k < 2; ++k) add(blank);  // the last frames' events
            open_tracks.waitFor(s, add(blank) - 2);
        });
    }
    for (auto& t : feeders) t.join();
    stop_polling = true;
    if (poller.joinable()) poller.join();
    for (int32_t s = 0; s < streams; ++s) {
        if (open_tracks.count(s) > 0) std::printf("stream %d: %zu tracks not ended\n", s, open_tracks.count(s));
    }
    for (;;) {  // errors raised on the worker's threads, one per call
        VULTEX_FN(VideoWorker_checkExceptions)(worker, &e);
        if (!e) break;
        status |= failed(e, "worker");
    }
    VULTEX_FN(apiObject_destructor)(worker);
    VULTEX_FN(apiObject_destructor)(service);
    return status;
}
