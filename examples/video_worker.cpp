// Follows the faces of several videos at once with an installed libvultex.so's video worker,
// linked through its C header: each video is one stream, fed from a thread of its own at the
// video's rate; the tracking and tracking-lost events are printed as they arrive.
// Usage: video_worker INSTALL_PREFIX VIDEO [VIDEO...]
// Needs share/vultex/models/face_quality.fqm in the installation tree (see README).
#include <chrono>
#include <cstdio>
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
}

void unused(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*, void* const*) {}
void unusedMatch(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*, void* const*,
                 int32_t, void* const*, void* const*) {}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s INSTALL_PREFIX VIDEO [VIDEO...]\n", argv[0]);
        return 2;
    }
    const std::string conf = std::string(argv[1]) + "/conf/vultex";
    void* e = nullptr;
    void* service = VULTEX_FN(VultexService_constructor2)(conf.c_str(), "", "", &e);
    if (failed(e, "VultexService_constructor2")) return 1;
    const std::string worker_file = conf + "/video_worker_uld_mesh.xml";
    const std::string recognizer_file = conf + "/method6v5_recognizer.xml";
    const int32_t streams = argc - 2;
    void* worker = VULTEX_FN(VultexService_createVideoWorker)(service, onTracking, unused, unusedMatch, onLost,
                                                              worker_file.c_str(), 0, nullptr, nullptr,
                                                              recognizer_file.c_str(), streams, 0, 0, &e);
    if (failed(e, "VultexService_createVideoWorker")) return 1;
    int status = 0;
    VULTEX_FN(VideoWorker_setThisVW)(worker, worker, &e);
    status |= failed(e, "setThisVW");
    VULTEX_FN(VideoWorker_addTrackingCallbackU)(worker, nullptr, nullptr, &e);
    status |= failed(e, "addTrackingCallbackU");
    VULTEX_FN(VideoWorker_addTrackingLostCallbackU)(worker, nullptr, nullptr, &e);
    status |= failed(e, "addTrackingLostCallbackU");
    std::vector<std::thread> feeders;
    for (int32_t s = 0; s < streams; ++s) {
        feeders.emplace_back([&, s] {
            cv::VideoCapture video(argv[2 + s]);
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
