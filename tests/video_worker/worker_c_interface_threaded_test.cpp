// The video worker through its C functions, where a caller's mistake or a race must cost neither
// the process nor the worker's data: a release from inside a callback while three feeders run, a
// release from another thread while calls are in progress, calls on a released handle, and a
// database naming the person id that marks events without a match.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "api_base/live_objects.h"
#include "api_base/struct_storage.h"
#include "recognizer/buffered_template.h"
#include "recognizer/method_params.h"
#include "recognizer/template_chunk.h"
#include "video_worker/worker_tree.h"
#include "vultex/vultex.h"

namespace {

using namespace murn::vultex;

// The code and text of a reported error, the error released.
struct CReported {
    std::int32_t code = 0;
    std::string message;
};
CReported takeReported(void*& exception) {
    CReported r;
    if (exception) {
        r.code = VULTEX_FN(apiException_code)(exception);
        r.message = VULTEX_FN(apiException_what)(exception);
        VULTEX_FN(apiObject_destructor)(exception);
        exception = nullptr;
    }
    return r;
}

constexpr std::int32_t kWrongWorkerCode = 0x3f5a9c61;
constexpr std::int32_t kBgr = 2;

// The caller's side: the worker's handle, the trampoline calls of every kind, and a release from
// inside the tracking callback when `release_now` says so, after which `after_release` runs there.
struct WorkerCaller {
    void* worker = nullptr;
    std::atomic<int> tracking_events{0};
    std::atomic<int> events_after_release{0};
    std::atomic<bool> released{false};  // the release returned
    std::function<bool(int tracking_event)> release_now = [](int) { return false; };
    std::function<void()> after_release = [] {};

    static WorkerCaller& of(void* this_vw) { return *static_cast<WorkerCaller*>(this_vw); }
    static const StructStorage& record(const void* data) { return *static_cast<const StructStorage*>(data); }
    // Counts an event after the release; its sample and template are the caller's to release.
    static void arrived(void* this_vw, const void* data) {
        if (of(this_vw).released) of(this_vw).events_after_release++;
        for (const std::int32_t field : {3, 7}) {
            if (void* object = record(data).get_pointer(field)) VULTEX_FN(apiObject_destructor)(object);
        }
    }

    static void tracking(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                         void* const*, void* const*) {
        WorkerCaller& c = of(this_vw);
        const StructStorage& r = record(data);
        void* const* samples = static_cast<void* const*>(r.get_pointer(3));
        for (std::int64_t i = 0; i < r.get_int64(2); ++i) VULTEX_FN(apiObject_destructor)(samples[i]);
        if (c.released) {
            c.events_after_release++;
            return;
        }
        if (!c.release_now(++c.tracking_events)) return;
        VULTEX_FN(apiObject_destructor)(c.worker);
        c.released = true;
        c.after_release();
    }
    static void templateCreated(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                                void* const*, void* const*) {
        arrived(this_vw, data);
    }
    static void lost(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                     void* const*, void* const*) {
        arrived(this_vw, data);
    }
    static void matchFound(void*, void* this_vw, const void* data, int32_t, void* const*, void* const*, int32_t,
                           void* const*, void* const*, int32_t, void* const*, void* const*) {
        arrived(this_vw, data);
    }
};

// One frame fed to every stream, each from a thread of its own, until the handle is refused (or a
// minute has passed: the code is then 0).
class Feeders {
public:
    Feeders(void* worker, const cv::Mat& frame, int streams, const WorkerCaller* caller)
        : last_frame_(streams), codes_(streams) {
        for (int s = 0; s < streams; ++s) last_frame_[s] = -1;
        for (int s = 0; s < streams; ++s) {
            threads_.emplace_back([=] {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                while (std::chrono::steady_clock::now() < deadline) {
                    const bool released = caller && caller->released;
                    void* exception = nullptr;
                    const std::int32_t id = VULTEX_FN(VideoWorker_addVideoFrame)(worker, frame.data, frame.cols,
                                                                                 frame.rows, kBgr, s, &exception);
                    if (exception) {
                        codes_[s] = takeReported(exception).code;
                        return;
                    }
                    last_frame_[s] = id;
                    if (released) accepted_after_release_++;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
        }
    }
    // The codes that ended the feeders.
    std::vector<std::int32_t> join() {
        for (std::thread& t : threads_) t.join();
        return codes_;
    }
    // The id of the stream's last frame accepted (-1 before the first).
    std::int32_t lastFrame(int stream) const { return last_frame_[stream]; }
    // Frames accepted by calls that began once the caller's release had returned.
    int acceptedAfterRelease() const { return accepted_after_release_; }

private:
    std::vector<std::atomic<std::int32_t>> last_frame_;
    std::vector<std::int32_t> codes_;
    std::atomic<int> accepted_after_release_{0};
    std::vector<std::thread> threads_;
};

class WorkerCInterface : public testing::Test {
protected:
    void SetUp() override {
        void* exception = nullptr;
        service_ = VULTEX_FN(VultexService_constructor2)((tree_.path() / "conf/vultex").c_str(), nullptr, nullptr,
                                                         &exception);
        ASSERT_TRUE(service_) << takeReported(exception).message;
    }
    void TearDown() override { VULTEX_FN(apiObject_destructor)(service_); }

    // A worker of the installed files reporting every kind to `caller`; with matching, one
    // processing and one matching thread.
    void* create(WorkerCaller& caller, bool matching, std::int32_t streams = 1) {
        const std::string worker_file = tree_.confPath("video_worker_uld_mesh.xml");
        const std::string recognizer_file = tree_.confPath("method6_recognizer.xml");
        void* exception = nullptr;
        void* worker = VULTEX_FN(VultexService_createVideoWorker)(
            service_, WorkerCaller::tracking, WorkerCaller::templateCreated, WorkerCaller::matchFound,
            WorkerCaller::lost, worker_file.c_str(), 0, nullptr, nullptr, recognizer_file.c_str(), streams,
            matching ? 1 : 0, matching ? 1 : 0, &exception);
        EXPECT_TRUE(worker) << takeReported(exception).message;
        caller.worker = worker;
        VULTEX_FN(VideoWorker_setThisVW)(worker, &caller, &exception);
        EXPECT_EQ(takeReported(exception).message, "");
        for (const auto add :
             {VULTEX_FN(VideoWorker_addTrackingCallbackU), VULTEX_FN(VideoWorker_addTemplateCreatedCallbackU),
              VULTEX_FN(VideoWorker_addMatchFoundCallbackU), VULTEX_FN(VideoWorker_addTrackingLostCallbackU)}) {
            add(worker, nullptr, nullptr, &exception);
            EXPECT_EQ(takeReported(exception).message, "");
        }
        return worker;
    }

    // Waits until the worker released from its callback has been torn down by its callback thread.
    static bool tornDown(void* worker) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (live_objects::contains(worker) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !live_objects::contains(worker);
    }

    // The portrait at half size: a face the worker tracks and makes templates of.
    static cv::Mat portrait() {
        cv::Mat half;
        cv::resize(cv::imread(VULTEX_SHARED_DIR "/data/photos/portrait.jpg"), half, {}, 0.5, 0.5, cv::INTER_AREA);
        return half;
    }

    video_worker_test::WorkerTree tree_;
    void* service_ = nullptr;
};

// The release runs under the thread sanitizer; the database refusal needs no thread of its own.
class WorkerReleaseThreaded : public WorkerCInterface {};
// The refusals after a release inside a callback while three streams are fed: a suite of its own,
// so that each suite stays short under the thread sanitizer on two cores (a worker's creation
// alone takes seconds there).
class WorkerReleaseRefusalsThreaded : public WorkerCInterface {};
// Calls in flight at a release: a suite of their own, so that each suite stays short under the
// thread sanitizer on two cores.
class WorkerReleaseInFlightThreaded : public WorkerCInterface {};
// The events around a release inside a callback, fed from three streams: a suite of its own too.
class WorkerReleaseEventsThreaded : public WorkerCInterface {};
class WorkerDatabaseRefusals : public WorkerCInterface {};

// The caller releases the worker from its first tracking callback: the process goes on, no
// further event arrives, the worker is torn down, and its handle is refused by every add export.
TEST_F(WorkerReleaseThreaded, ReleasedFromItsOwnCallbackTheWorkerIsTornDown) {
    WorkerCaller caller;
    caller.release_now = [](int) { return true; };
    void* worker = create(caller, false);
    ASSERT_TRUE(worker);
    // A frame's event comes once two later frames of its stream have been added.
    const std::vector<std::uint8_t> black(64 * 48 * 3, 0);
    void* exception = nullptr;
    for (int frame = 0; frame < 3; ++frame) {
        VULTEX_FN(VideoWorker_addVideoFrame)(worker, black.data(), 64, 48, kBgr, 0, &exception);
        ASSERT_EQ(takeReported(exception).message, "");
    }
    ASSERT_TRUE(tornDown(worker)) << "the worker was not torn down";
    EXPECT_EQ(caller.tracking_events, 1);

    using Add = decltype(&VULTEX_FN(VideoWorker_addTrackingCallback));
    for (const Add add :
         {VULTEX_FN(VideoWorker_addTrackingCallback), VULTEX_FN(VideoWorker_addTrackingCallbackU),
          VULTEX_FN(VideoWorker_addTemplateCreatedCallback), VULTEX_FN(VideoWorker_addTemplateCreatedCallbackU),
          VULTEX_FN(VideoWorker_addMatchFoundCallback), VULTEX_FN(VideoWorker_addMatchFoundCallbackExt),
          VULTEX_FN(VideoWorker_addMatchFoundCallbackU), VULTEX_FN(VideoWorker_addTrackingLostCallback),
          VULTEX_FN(VideoWorker_addTrackingLostCallbackU), VULTEX_FN(VideoWorker_addStiPersonOutdatedCallbackU)}) {
        EXPECT_EQ(add(worker, nullptr, nullptr, &exception), -1);
        EXPECT_EQ(takeReported(exception).code, kWrongWorkerCode);
    }
    VULTEX_FN(VideoWorker_checkExceptions)(worker, &exception);
    EXPECT_EQ(takeReported(exception).code, kWrongWorkerCode);
}

// Three streams of the portrait fed until refused, with processing and matching. Three frames of
// stream 0 make the first tracking event; that callback starts the feeders and holds the callback
// thread for a second, so that the events of every stream queued meanwhile wait. The worker is
// released on the first of them, with the rest still to come: not one event of any kind may follow
// the release.
TEST_F(WorkerReleaseEventsThreaded, NoEventOfAnyKindFollowsAReleaseInsideACallback) {
    constexpr int kStreams = 3;
    WorkerCaller caller;
    void* worker = create(caller, true, kStreams);
    ASSERT_TRUE(worker);
    const cv::Mat frame = portrait();
    std::promise<void> first_event;
    caller.release_now = [&](int tracking_event) {
        if (tracking_event == 1) {
            first_event.set_value();
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return tracking_event == 2;
    };
    void* exception = nullptr;
    for (int k = 0; k < 3; ++k) {
        VULTEX_FN(VideoWorker_addVideoFrame)(worker, frame.data, frame.cols, frame.rows, kBgr, 0, &exception);
        ASSERT_EQ(takeReported(exception).message, "");
    }
    first_event.get_future().wait();
    Feeders feeders(worker, frame, kStreams, &caller);
    for (const std::int32_t code : feeders.join()) EXPECT_EQ(code, kWrongWorkerCode);
    ASSERT_TRUE(tornDown(worker)) << "the worker was not torn down";
    EXPECT_TRUE(caller.released);
    EXPECT_EQ(caller.events_after_release, 0);
}

// Three streams fed until refused; the worker released from its third tracking callback. From the
// release on every export is refused as a wrong video worker: in the callback itself, while the
// worker is still an object, and on the feeders' threads.
TEST_F(WorkerReleaseRefusalsThreaded, EveryExportIsRefusedFromTheReleaseOn) {
    constexpr int kStreams = 3;
    WorkerCaller caller;
    void* worker = create(caller, false, kStreams);
    ASSERT_TRUE(worker);
    caller.release_now = [](int tracking_event) { return tracking_event == 3; };
    const std::vector<std::uint8_t> black(64 * 48 * 3, 0);
    std::vector<std::pair<const char*, std::int32_t>> refusals;
    caller.after_release = [&] {
        void* exception = nullptr;
        const auto take = [&](const char* name) { refusals.emplace_back(name, takeReported(exception).code); };
        VULTEX_FN(VideoWorker_getStreamsCount)(worker, &exception);
        take("getStreamsCount");
        VULTEX_FN(VideoWorker_getTrackingConveyorSize)(worker, 0, &exception);
        take("getTrackingConveyorSize");
        VULTEX_FN(VideoWorker_addVideoFrame)(worker, black.data(), 64, 48, kBgr, 0, &exception);
        take("addVideoFrame");
        VULTEX_FN(VideoWorker_resetTrackerOnStream)(worker, 0, &exception);
        take("resetTrackerOnStream");
        VULTEX_FN(VideoWorker_toggleProcessing)(worker, 0, 1, &exception);
        take("toggleProcessing");
        VULTEX_FN(VideoWorker_setParameter)(worker, "search_k", 3, &exception);
        take("setParameter");
        VULTEX_FN(VideoWorker_addTrackingCallbackU)(worker, nullptr, nullptr, &exception);
        take("addTrackingCallbackU");
        VULTEX_FN(VideoWorker_removeTrackingLostCallback)(worker, 1, &exception);
        take("removeTrackingLostCallback");
        VULTEX_FN(VideoWorker_checkExceptions)(worker, &exception);
        take("checkExceptions");
        VULTEX_FN(VideoWorker_poolTrackResults)(worker, 0, &exception);
        take("poolTrackResults");
    };
    cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(0));
    Feeders feeders(worker, frame, kStreams, &caller);
    for (const std::int32_t code : feeders.join()) EXPECT_EQ(code, kWrongWorkerCode);
    ASSERT_TRUE(tornDown(worker)) << "the worker was not torn down";
    EXPECT_EQ(feeders.acceptedAfterRelease(), 0);
    ASSERT_EQ(refusals.size(), 10u);
    for (const auto& [name, code] : refusals) EXPECT_EQ(code, kWrongWorkerCode) << name;
}

// Released from another thread while two threads add 1280 x 720 frames (each call copies and
// converts the frame): the release waits for the calls in progress, every later one is refused,
// and the worker is gone when the release returns. (Two rounds of frames of 3840 x 2160 took the
// suite past 45 s on two busy cores under the thread sanitizer.)
TEST_F(WorkerReleaseInFlightThreaded, FramesInProgressHoldTheWorkerThroughARelease) {
    const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(40, 90, 160));
    WorkerCaller caller;
    void* worker = create(caller, false, 2);
    ASSERT_TRUE(worker);
    Feeders feeders(worker, frame, 2, nullptr);
    while (feeders.lastFrame(0) < 1 || feeders.lastFrame(1) < 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    VULTEX_FN(apiObject_destructor)(worker);
    EXPECT_FALSE(live_objects::contains(worker));
    for (const std::int32_t code : feeders.join()) EXPECT_EQ(code, kWrongWorkerCode);
}

// A poll waiting without limit for a first tracking event that never comes: the release wakes
// it, and it fails as a wrong video worker.
TEST_F(WorkerReleaseInFlightThreaded, AReleaseWakesAPollWaitingWithoutLimit) {
    WorkerCaller caller;
    void* worker = create(caller, false);
    ASSERT_TRUE(worker);
    auto poll = std::make_shared<std::promise<std::pair<const void*, std::int32_t>>>();
    std::future<std::pair<const void*, std::int32_t>> polled = poll->get_future();
    // Detached: a poll that never returns must not hold the test.
    std::thread([worker, poll] {
        void* exception = nullptr;
        const void* result = VULTEX_FN(VideoWorker_poolTrackResults)(worker, -1, &exception);
        poll->set_value({result, takeReported(exception).code});
    }).detach();
    ASSERT_EQ(polled.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "the poll returned";
    VULTEX_FN(apiObject_destructor)(worker);
    ASSERT_EQ(polled.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the poll never returned";
    const auto [result, code] = polled.get();
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(code, kWrongWorkerCode);
}

// All ones is the person id of events without a match: a database naming it is refused whole.
TEST_F(WorkerDatabaseRefusals, TheNotFoundPersonIdIsRefusedInADatabase) {
    WorkerCaller caller;
    void* worker = create(caller, true);
    ASSERT_TRUE(worker);
    const MethodParams& method = *findMethod("method6");
    TemplateChunkAllocator allocator(method);
    std::mt19937 random(3);
    std::normal_distribution<float> normal;
    std::vector<float> features(method.feature_size + method.small_feature_size);
    for (float& v : features) v = normal(random);
    BufferedTemplate templ(method, features.data(), features.data() + method.feature_size, allocator);
    void* templates[2] = {&static_cast<apiObject&>(templ), &static_cast<apiObject&>(templ)};
    const std::uint64_t element_ids[2] = {1, 2};
    const float thresholds[2] = {1e9f, 1e9f};
    void* exception = nullptr;
    for (const std::uint64_t person : {~std::uint64_t(0), ~std::uint64_t(0) - 1}) {
        const std::uint64_t person_ids[2] = {7, person};
        VULTEX_FN(VideoWorker_setDatabase)(worker, 0, 2, element_ids, person_ids, templates, thresholds, &exception);
        const CReported r = takeReported(exception);
        if (person == ~std::uint64_t(0)) {
            EXPECT_EQ(r.code, static_cast<std::int32_t>(0x4d6b1c23)) << r.message;
            EXPECT_NE(r.message.find("person id 18446744073709551615 is reserved"), std::string::npos) << r.message;
        } else {
            EXPECT_EQ(r.message, "");
        }
    }
    VULTEX_FN(apiObject_destructor)(worker);
}

}  // namespace
