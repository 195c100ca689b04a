// Follows the faces of several videos at once with an installed libvultex.so's video worker,
// linked through its C header: each video is one stream, fed from a thread of its own at the
// video's rate; the tracking and tracking-lost events are printed as they arrive. With --enrol,
// each photo of DIR is one person (named by its file name): the worker builds templates of every
// track's best samples and prints who is seen.
// Usage: video_worker INSTALL_PREFIX [--enrol DIR] VIDEO [VIDEO...]
// Needs share/vultex/models/face_quality.fqm in the installation tree (see README).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/videoio.hpp>

#include "vultex/vultex.h"

namespace {

constexpr int kBgr = 2;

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

// One line per tracking event: stream, frame, and each face's track id (w: weak sample).
void onTracking(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
                void* const*) {
    const int64_t n = field(data, 2);
    auto** samples = static_cast<void**>(pointerField(data, 3));
    const auto* weak = static_cast<const int32_t*>(pointerField(data, 4));
    std::string line = "stream " + std::to_string(field(data, 0)) + " frame " + std::to_string(field(data, 1)) + ":";
    for (int64_t i = 0; i < n; ++i) {
        void* e = nullptr;
        line += " #" + std::to_string(VULTEX_FN(RawSample_getID)(samples[i], &e)) + (weak[i] ? "w" : "");
        failed(e, "RawSample_getID");
        VULTEX_FN(apiObject_destructor)(samples[i]);  // every sample handed over is the caller's
    }
    std::printf("%s\n", line.c_str());
}

void onLost(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
            void* const*) {
    std::printf("stream %lld: track #%lld lost (frames %lld to %lld)\n", static_cast<long long>(field(data, 0)),
                static_cast<long long>(field(data, 20)), static_cast<long long>(field(data, 14)),
                static_cast<long long>(field(data, 15)));
    if (void* sample = pointerField(data, 3)) VULTEX_FN(apiObject_destructor)(sample);
    if (void* templ = pointerField(data, 7)) VULTEX_FN(apiObject_destructor)(templ);
}

void unused(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*, void* const*) {}

std::vector<std::string> people;  // person id - 1 to name

// One line per match: who the track is (or that it is nobody enrolled).
void onMatch(void*, void*, const void* data, int32_t, void* const*, void* const*, int32_t, void* const*,
             void* const*, int32_t, void* const*, void* const*) {
    const auto* persons = static_cast<const uint64_t*>(pointerField(data, 9));
    const auto* distances = static_cast<const float*>(pointerField(data, 11));
    void* sample = pointerField(data, 3);
    void* e = nullptr;
    const int32_t track = VULTEX_FN(RawSample_getID)(sample, &e);
    failed(e, "RawSample_getID");
    const uint64_t person = persons[0];
    const std::string who = person >= 1 && person <= people.size() ? people[person - 1] : "nobody enrolled";
    std::printf("stream %lld frame %lld: track #%d is %s (distance %.3f)\n", static_cast<long long>(field(data, 0)),
                static_cast<long long>(field(data, 1)), track, who.c_str(), distances[0]);
    VULTEX_FN(apiObject_destructor)(sample);
    VULTEX_FN(apiObject_destructor)(pointerField(data, 7));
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
    const bool enrolling = argc >= 3 && std::string(argv[2]) == "--enrol";
    const int first_video = enrolling ? 4 : 2;
    if (argc <= first_video) {
        std::fprintf(stderr, "usage: %s INSTALL_PREFIX [--enrol DIR] VIDEO [VIDEO...]\n", argv[0]);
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
    void* worker = VULTEX_FN(VultexService_createVideoWorker)(service, onTracking, unused, onMatch, onLost,
                                                              worker_file.c_str(), 0, nullptr, nullptr,
                                                              recognizer_file.c_str(), streams, enrolling ? 1 : 0,
                                                              enrolling ? 1 : 0, &e);
    if (failed(e, "VultexService_createVideoWorker")) return 1;
    if (enrolling && !enrol(service, conf, argv[3], worker)) return 1;
    int status = 0;
    VULTEX_FN(VideoWorker_setThisVW)(worker, worker, &e);
    status |= failed(e, "setThisVW");
    VULTEX_FN(VideoWorker_addTrackingCallbackU)(worker, nullptr, nullptr, &e);
    status |= failed(e, "addTrackingCallbackU");
    VULTEX_FN(VideoWorker_addTrackingLostCallbackU)(worker, nullptr, nullptr, &e);
    status |= failed(e, "addTrackingLostCallbackU");
    VULTEX_FN(VideoWorker_addMatchFoundCallbackU)(worker, nullptr, nullptr, &e);
    status |= failed(e, "addMatchFoundCallbackU");
    std::vector<std::thread> feeders;
    for (int32_t s = 0; s < streams; ++s) {
        feeders.emplace_back([&, s] {
            cv::VideoCapture video(argv[first_video + s]);
            const double fps = video.get(cv::CAP_PROP_FPS) > 0 ? video.get(cv::CAP_PROP_FPS) : 25;
            const auto start = std::chrono::steady_clock::now();
            cv::Mat frame;
            for (int k = 0; video.read(frame); ++k) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(k * 1e6 / fps)));
                void* fe = nullptr;
                VULTEX_FN(VideoWorker_addVideoFrame)(worker, frame.data, frame.cols, frame.rows, kBgr, s, &fe);
                failed(fe, "addVideoFrame");
            }
            // A stream's last frames are reported once later frames arrive: two blank ones.
            const cv::Mat blank = cv::Mat::zeros(frame.empty() ? 480 : frame.rows, frame.empty() ? 640 : frame.cols,
                                                 CV_8UC3);
            for (int k = 0; k < 2; ++k) {
                void* fe = nullptr;
                VULTEX_FN(VideoWorker_addVideoFrame)(worker, blank.data, blank.cols, blank.rows, kBgr, s, &fe);
                failed(fe, "addVideoFrame");
            }
        });
    }
    for (auto& t : feeders) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (;;) {  // errors raised on the worker's threads, one per call
        VULTEX_FN(VideoWorker_checkExceptions)(worker, &e);
        if (!e) break;
        status |= failed(e, "worker");
    }
    VULTEX_FN(apiObject_destructor)(worker);
    VULTEX_FN(apiObject_destructor)(service);
    return status;
}
