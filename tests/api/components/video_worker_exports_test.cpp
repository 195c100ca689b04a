// The video worker through its C exports, every one of them: the answers and refusals of the
// export layer (handles, frames, crops, names, parameters, switches) and events reaching the
// caller's trampolines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "api/components/export_handle.h"
#include "api_base/frame.h"
#include "recognizer/recognizer_test_support.h"
#include "support/reported_error.h"
#include "support/template_streams.h"
#include "video_worker/clip_events.h"
#include "video_worker/worker_tree.h"
#include "vultex/vultex.h"

namespace {

using export_test::Handle;
using recognizer_test::reported;
using video_worker_test::ClipEvents;
using vultex_test::reportedCode;

// Pixel format codes as the frame exports take them. The frames test shows that the worker made
// here refuses a gray frame and accepts BGR. NV21 is the YUV case, whose crop offsets may not be
// odd.
constexpr std::int32_t kGray = 0, kBgr = 2, kNv21 = 3;
// The code expected when a live handle of another kind, here the service's, is passed where a
// video worker is wanted.
constexpr std::uint32_t kWrongVideoWorker = 0x3f5a9c61;

// An empty trampoline, passed so that the pointer is not null. A worker created with it accepts
// callbacks for outdated persons, while one made by create() refuses them with 0x3118a89a.
void noStiEvents(void*, void*, const void*, int32_t, void* const*, void* const*) {}

// Each test gets its own service and its own configuration tree. The workers are locals of the
// test bodies, so they are destroyed before the fixture and the service they were made from.
class VideoWorkerExports : public ::testing::Test {
protected:
    void SetUp() override {
        void* e = nullptr;
        // The path is a temporary string, valid only until this call returns, so the c_str()
        // pointer must not be kept.
        service_.reset(VULTEX_FN(VultexService_constructor2)((tree_.path() / "conf/vultex").c_str(), nullptr, nullptr, &e));
        // A fatal failure in SetUp keeps the test body from running, so the tests may use service_
        // without checking it again.
        ASSERT_TRUE(service_) << reported(e).message;
    }

    // A worker made by the plain export (no short-time identification trampoline) with `streams`.
    Handle create(std::int32_t streams, std::vector<const char*> keys = {}, std::vector<double> values = {}) {
        // Only the size of keys is passed, so values must hold at least as many entries. With the
        // defaults the count is 0 and the two array pointers refer to nothing.
        void* e = nullptr;
        Handle worker(VULTEX_FN(VultexService_createVideoWorker)(
            service_.get(), ClipEvents::tracking, ClipEvents::unused, ClipEvents::unusedMatch, ClipEvents::lost,
            workerFile().c_str(), static_cast<std::int32_t>(keys.size()), keys.data(), values.data(),
            recognizerFile().c_str(), streams, 0, 0, &e));
        // An EXPECT is used because the ASSERT macros return void and cannot stand in a function
        // that returns a value. After a failure the caller gets an empty handle.
        EXPECT_TRUE(worker) << reported(e).message;
        return worker;
    }

    std::string workerFile() const { return tree_.confPath("video_worker_uld_mesh.xml"); }
    std::string recognizerFile() const { return tree_.confPath("method6v5_recognizer.xml"); }

    Handle service_;

private:
    video_worker_test::WorkerTree tree_;
};

// Creation, the queries, the caller's pointer, and a null exception handle: every export then
// answers its failure value and does nothing.
TEST_F(VideoWorkerExports, CreationQueriesAndTheCallersPointer) {
    void* e = nullptr;
    int self = 0, other = 0;
    // Two streams and no processing threads. The two streams make index 1 the last valid one and
    // index 2 the first refused one in the queries below.
    const Handle worker(VULTEX_FN(VultexService_createVideoWorker_sti_age_gender_emotions)(
        service_.get(), ClipEvents::tracking, ClipEvents::unused, ClipEvents::unusedMatch, ClipEvents::lost,
        noStiEvents, workerFile().c_str(), 0, nullptr, nullptr, recognizerFile().c_str(), 0.5f, 10.f, 0,
        nullptr, nullptr, 2, 0, 0, 0, 0, 0, &e));
    ASSERT_TRUE(worker) << reported(e).message;
    // A borrowed pointer: worker still owns the object and has to stay in scope as long as w is
    // used.
    void* w = worker.get();
    EXPECT_EQ(VULTEX_FN(VideoWorker_getStreamsCount)(w, &e), 2);
    // A conveyor of 3 frames agrees with the events test, where frame 0 is reported only once
    // frame 2 has been added.
    EXPECT_EQ(VULTEX_FN(VideoWorker_getTrackingConveyorSize)(w, 1, &e), 3);
    EXPECT_FALSE(reported(e).raised);
    // The failure value is -1, which no real size can be, and the exception handle is set as well.
    EXPECT_EQ(VULTEX_FN(VideoWorker_getTrackingConveyorSize)(w, 2, &e), -1);
    EXPECT_TRUE(reported(e).raised);
    // Without processing threads there is no recognizer: an empty name, written once.
    test_support::RecordingStream name;
    VULTEX_FN(VideoWorker_getMethodName)(w, &name, test_support::RecordingStream::callback, &e);
    EXPECT_FALSE(reported(e).raised);
    // One entry of 0 means a single write of no bytes. If the callback had never been called, the
    // vector would be empty and the comparison would fail.
    EXPECT_EQ(name.sizes(), std::vector<std::size_t>{0});
    // The null stream and the null write function are refused with different codes, so each call
    // leaves just one of them out.
    EXPECT_EQ(reportedCode([&](void** o) { VULTEX_FN(VideoWorker_getMethodName)(w, nullptr, test_support::RecordingStream::callback, o); }),
              0xd3d44e52u);
    EXPECT_EQ(reportedCode([&](void** o) { VULTEX_FN(VideoWorker_getMethodName)(w, &name, nullptr, o); }), 0x419bd3ebu);
    // The order of these three calls matters. The refused null leaves the pointer unset, so &self
    // is still accepted; once it is set, a different pointer is refused.
    EXPECT_EQ(reportedCode([&](void** o) { VULTEX_FN(VideoWorker_setThisVW)(w, nullptr, o); }), 0x6a3d4b59u);
    EXPECT_EQ(reportedCode([&](void** o) { VULTEX_FN(VideoWorker_setThisVW)(w, &self, o); }), 0u);
    EXPECT_EQ(reportedCode([&](void** o) { VULTEX_FN(VideoWorker_setThisVW)(w, &other, o); }), 0x1a6c4fb1u);

    // A null exception handle: the failure value, and nothing happens (the next callback id
    // shows that no callback was added; the frame ids that no frame was taken).
    std::int32_t pixel[3] = {};
    // The failure value depends on the export: -1 for counts and ids, 0 for a stream reset and
    // null for a polled result.
    EXPECT_EQ(VULTEX_FN(VideoWorker_getStreamsCount)(w, nullptr), -1);
    EXPECT_EQ(VULTEX_FN(VideoWorker_addTrackingCallback)(w, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(VULTEX_FN(VideoWorker_addVideoFrame)(w, pixel, 1, 1, kBgr, 0, nullptr), -1);
    EXPECT_EQ(VULTEX_FN(VideoWorker_resetStream)(w, 0, nullptr), 0);
    EXPECT_EQ(VULTEX_FN(VideoWorker_poolTrackResults)(w, 0, nullptr), nullptr);
    EXPECT_EQ(VULTEX_FN(VideoWorker_addTrackingCallback)(w, nullptr, nullptr, &e), 1);
    // Accepted because this worker was created with noStiEvents. The id 2 follows the tracking
    // callback's 1, so both kinds draw from the same counter.
    EXPECT_EQ(VULTEX_FN(VideoWorker_addStiPersonOutdatedCallbackU)(w, nullptr, nullptr, &e), 2);
    EXPECT_FALSE(reported(e).raised);

    // Creation refusals: a handle that is not the service, a missing trampoline.
    EXPECT_EQ(reportedCode([&](void** o) {
                  VULTEX_FN(VultexService_createVideoWorker)(w, ClipEvents::tracking, ClipEvents::unused,
                                                             ClipEvents::unusedMatch, ClipEvents::lost,
                                                             workerFile().c_str(), 0, nullptr, nullptr,
                                                             recognizerFile().c_str(), 1, 0, 0, o);
              }),
              0x9fe2b567u);
    // Here the service is right and only the tracking trampoline is null, which gives a code of
    // its own.
    EXPECT_EQ(reportedCode([&](void** o) {
                  VULTEX_FN(VultexService_createVideoWorker)(service_.get(), nullptr, ClipEvents::unused,
                                                             ClipEvents::unusedMatch, ClipEvents::lost,
                                                             workerFile().c_str(), 0, nullptr, nullptr,
                                                             recognizerFile().c_str(), 1, 0, 0, o);
              }),
              0x9a50692au);
    // Another object's handle is not a video worker.
    EXPECT_EQ(reportedCode([&](void** o) { VULTEX_FN(VideoWorker_getStreamsCount)(service_.get(), o); }), kWrongVideoWorker);
}

// The ten add exports draw ids from one counter; each remove export takes ids of its own kind
// only. Without a short-time identification trampoline its add is refused, the others are not.
TEST_F(VideoWorkerExports, CallbacksAreAddedAndRemovedByKind) {
    const Handle worker = create(1);
    void* w = worker.get();
    using Add = std::int32_t (*)(void*, void*, void*, void**);
    // The order of this table fixes the ids: entry k receives id k + 1, and the lists of own ids
    // below are written from that. Moving or inserting an entry means changing those lists too.
    const Add adds[] = {
        VULTEX_FN(VideoWorker_addTrackingCallback),       VULTEX_FN(VideoWorker_addTrackingCallbackU),
        VULTEX_FN(VideoWorker_addTemplateCreatedCallback), VULTEX_FN(VideoWorker_addTemplateCreatedCallbackU),
        VULTEX_FN(VideoWorker_addMatchFoundCallback),     VULTEX_FN(VideoWorker_addMatchFoundCallbackExt),
        VULTEX_FN(VideoWorker_addMatchFoundCallbackU),    VULTEX_FN(VideoWorker_addTrackingLostCallback),
        VULTEX_FN(VideoWorker_addTrackingLostCallbackU),
    };
    void* e = nullptr;
    for (std::size_t k = 0; k < std::size(adds); ++k) {
        // A null callback and null user data are accepted, so the test needs no real callbacks.
        // The first entry gets 1 and the last gets 9.
        EXPECT_EQ(adds[k](w, nullptr, nullptr, &e), static_cast<std::int32_t>(k + 1)) << "add " << k;
        EXPECT_FALSE(reported(e).raised);
    }
    EXPECT_EQ(VULTEX_FN(VideoWorker_addStiPersonOutdatedCallbackU)(w, nullptr, nullptr, &e), -1);
    EXPECT_EQ(reported(e).code, 0x3118a89au);
    using Remove = void (*)(void*, std::int32_t, void**);
    const struct {
        Remove remove;
        // Empty for the last row, since the only add of that kind was refused above. That row
        // checks just the foreign id.
        std::vector<std::int32_t> own;  // ids of its kind
    } removes[] = {
        {VULTEX_FN(VideoWorker_removeTrackingCallback), {1, 2}},
        {VULTEX_FN(VideoWorker_removeTemplateCreatedCallback), {3, 4}},
        {VULTEX_FN(VideoWorker_removeMatchFoundCallback), {5, 6, 7}},
        {VULTEX_FN(VideoWorker_removeTrackingLostCallback), {8, 9}},
        {VULTEX_FN(VideoWorker_removeStiPersonOutdatedCallback), {}},
    };
    constexpr std::uint32_t kWrongId = 0x94674f71;
    for (std::size_t r = 0; r < std::size(removes); ++r) {
        // Id 1 belongs to the tracking callbacks, so the tracking row cannot use it as a foreign
        // id and takes 3, the first id of the template row.
        const std::int32_t foreign = r == 0 ? 3 : 1;
        EXPECT_EQ(reportedCode([&](void** o) { removes[r].remove(w, foreign, o); }), kWrongId) << "remove " << r;
        for (const std::int32_t id : removes[r].own) {
            EXPECT_EQ(reportedCode([&](void** o) { removes[r].remove(w, id, o); }), 0u) << "remove " << r << " id " << id;
            // The second removal of the same id has to fail, which shows that the first one really
            // took the callback out.
            EXPECT_EQ(reportedCode([&](void** o) { removes[r].remove(w, id, o); }), kWrongId) << "remove " << r << " id " << id;
        }
    }
    // Ids are never reused.
    EXPECT_EQ(adds[0](w, nullptr, nullptr, &e), 10);
}

// Frames: what the export layer refuses takes no frame id and queues nothing.
TEST_F(VideoWorkerExports, FramesCropsAndDepthAreCheckedBeforeTheStream) {
    // With a single stream, index 0 is the only valid one; the refusals below use 1 and -1.
    const Handle worker = create(1);
    void* w = worker.get();
    // Sized for 64 x 48 pixels of three bytes, 9216 in all, which also covers the gray and NV21
    // rows, as they need fewer bytes per pixel.
    std::vector<std::uint8_t> buffer(64 * 48 * 3, 90);
    const std::uint8_t* data = buffer.data();
    using Frame = std::function<std::int32_t(void**)>;
    // Builds a call for stream 0 on a buffer of 64 x 48, where width and height are the size of
    // the crop. For the valid crop, 10 + 40 = 50 stays within 64 and 8 + 30 = 38 within 48; past
    // the right edge, 30 + 40 = 70 exceeds 64.
    const auto crop = [&](std::int32_t format, std::int32_t with_crop, std::int32_t x, std::int32_t y, std::int32_t width,
                          std::int32_t height, std::uint64_t t) -> Frame {
        // Captured by value, because the parameters of crop are gone by the time the table calls
        // the returned function.
        return [=](void** o) {
            return VULTEX_FN(VideoWorker_addVideoFrameWithTimestamp_with_crop)(w, data, width, height, format, with_crop,
                                                                              x, y, 64, 48, 0, t, o);
        };
    };
    // The rows run in order on one worker, so the ids of accepted frames prove that refused ones
    // take none. The timestamped frame gets 1 after two refusals, and the last row gets 4 after
    // five refusals that follow id 3.
    const struct {
        const char* name;
        Frame add;
        std::int32_t id;
        // 0 stands for no error. A refused row pairs its code with the id -1.
        std::uint32_t code;
    } rows[] = {
        {"a gray frame", [&](void** o) { return VULTEX_FN(VideoWorker_addVideoFrame)(w, data, 64, 48, kGray, 0, o); },
         -1, 0xa0556b37},
        {"a colour frame", [&](void** o) { return VULTEX_FN(VideoWorker_addVideoFrame)(w, data, 64, 48, kBgr, 0, o); }, 0,
         0},
        {"format code 5", [&](void** o) { return VULTEX_FN(VideoWorker_addVideoFrame)(w, data, 64, 48, 5, 0, o); }, -1,
         0x8ff747aa},
        {"a stream out of range",
         [&](void** o) { return VULTEX_FN(VideoWorker_addVideoFrame)(w, data, 64, 48, kBgr, 1, o); }, -1, 0xf909fefb},
        {"with a timestamp",
         [&](void** o) { return VULTEX_FN(VideoWorker_addVideoFrameWithTimestamp)(w, data, 64, 48, kBgr, 0, 100, o); },
         1, 0},
        {"crop values ignored without crop", crop(kBgr, 0, -8, -8, 64, 48, 200), 2, 0},
        {"a crop inside the buffer, any non-zero flag", crop(kBgr, 7, 10, 8, 40, 30, 300), 3, 0},
        {"a crop past the buffer's right edge", crop(kBgr, 1, 30, 0, 40, 30, 400), -1, 0x9d4f50b3},
        {"a negative crop offset", crop(kBgr, 1, -2, 0, 40, 30, 400), -1, 0x65518717},
        {"an odd crop offset of a YUV frame", crop(kNv21, 1, 1, 0, 40, 30, 400), -1, 0x197970bb},
        {"a crop of 0 x 0", crop(kBgr, 1, 10, 8, 0, 0, 400), -1, 0x3c7e5a21},
        {"a crop of no rows", crop(kBgr, 1, 10, 8, 40, 0, 400), -1, 0x3c7e5a21},
        {"the next colour frame", crop(kBgr, 1, 0, 0, 64, 48, 500), 4, 0},
    };
    for (const auto& row : rows) {
        // A fresh handle for each row, so that an error from one row cannot be taken for the
        // result of the next.
        void* e = nullptr;
        EXPECT_EQ(row.add(&e), row.id) << row.name;
        const vultex_test::EngineError error = reported(e);
        EXPECT_EQ(error.code, row.code) << row.name << ": " << error.message;
    }
    // A crop of no pixels is refused up front, naming its size.
    void* empty = nullptr;
    // The returned id is ignored, as the table has already checked it for the same crop. This call
    // is only after the message.
    crop(kBgr, 1, 10, 8, 0, 0, 400)(&empty);
    // The whole text is compared, including the SDK version, so a new version number has to be
    // changed here and in kCheckSuffix.
    EXPECT_EQ(reported(empty).message, "Assertion failed (VideoWorker::addVideoFrame: the crop is 0 x 0 pixels; a crop "
                                       "takes at least 1 x 1 ), error code: 0x3c7e5a21. wrap code: 0x576b4a64. sdk "
                                       "version: 3.25.0.");
    // The worker takes no depth or infrared data unless its file asks for it.
    std::vector<std::uint16_t> depth(4 * 4, 1000);
    EXPECT_EQ(reportedCode([&](void** o) {
                  VULTEX_FN(VideoWorker_addDepthFrame)(w, 4, 4, 0, 0, 1, 1, 60, 45, 1, depth.data(), 8, 0, 10, o);
              }),
              0x0551bd08u);
    // Any error will do here; unlike for the depth frame, no particular code is required.
    EXPECT_NE(reportedCode([&](void** o) {
                  VULTEX_FN(VideoWorker_addIRFrame)(w, 4, 4, 0, 0, 1, 1, 60, 45, depth.data(), 8, 0, 10, o);
              }),
              0u);
    EXPECT_EQ(reportedCode([&](void** o) { VULTEX_FN(VideoWorker_resetTrackerOnStream)(w, 1, o); }), 0xb60bafedu);
    EXPECT_EQ(reportedCode([&](void** o) { VULTEX_FN(VideoWorker_resetTrackerOnStream)(w, 0, o); }), 0u);
    void* e = nullptr;
    // A failed reset also returns 0, so the code read next is what shows the refusal.
    EXPECT_EQ(VULTEX_FN(VideoWorker_resetStream)(w, -1, &e), 0);
    EXPECT_EQ(reported(e).code, 0x0e646c7au);
    // No track yet: 0, as a failure answers, told apart by the exception handle.
    EXPECT_EQ(VULTEX_FN(VideoWorker_resetStream)(w, 0, &e), 0);
    EXPECT_FALSE(reported(e).raised);
}

// The runtime parameter (its value rounded half up, at least 1), the processing switches and the
// database, which needs a matching thread.
TEST_F(VideoWorkerExports, ParametersSwitchesAndTheDatabase) {
    // Two streams: 0 and 1 are valid below, while 2 and -1 lie just outside the range.
    const Handle worker = create(2);
    void* w = worker.get();
    // Returns the reported code, 0 when the parameter was accepted.
    const auto set = [&](const char* name, double value) {
        return reportedCode([&](void** o) { VULTEX_FN(VideoWorker_setParameter)(w, name, value, o); });
    };
    constexpr std::uint32_t kBelowOne = 0xd86acfef;
    // A null name has a code of its own, while an empty name is treated like an unknown one. Names
    // are case-sensitive: search_K is refused and search_k accepted.
    EXPECT_EQ(set(nullptr, 1), 0x812e44dbu);
    EXPECT_EQ(set("", 1), 0x2f41d553u);
    EXPECT_EQ(set("search_K", 1), 0x2f41d553u);
    const double inf = std::numeric_limits<double>::infinity();
    // The limit lies at 0.5, which rounds up to 1 and passes, while 0.49 rounds to 0 and is
    // refused. NaN is refused like a value below 1. Very large values and positive infinity are
    // accepted, not reported as out of range.
    const struct {
        double value;
        std::uint32_t code;
    } values[] = {{1, 0}, {0.5, 0}, {0.49, kBelowOne}, {0, kBelowOne}, {-3, kBelowOne},
                  {std::nan(""), kBelowOne}, {1e12, 0}, {inf, 0}, {-inf, kBelowOne}};
    for (const auto& v : values) EXPECT_EQ(set("search_k", v.value), v.code) << v.value;

    const auto toggle = [&](std::int32_t stream, std::int32_t enabled) {
        return reportedCode([&](void** o) { VULTEX_FN(VideoWorker_toggleProcessing)(w, stream, enabled, o); });
    };
    const auto something = [&](std::int32_t stream, std::int32_t kind) {
        return reportedCode([&](void** o) { VULTEX_FN(VideoWorker_toggleSomething)(w, stream, kind, o); });
    };
    // Any non-zero value switches processing on, so 5 is as good as 1.
    EXPECT_EQ(toggle(0, 5), 0u);
    EXPECT_EQ(toggle(1, 0), 0u);
    EXPECT_EQ(toggle(2, 1), 0xfce24805u);
    EXPECT_EQ(toggle(-1, 1), 0xfce24805u);
    for (std::int32_t kind = 1; kind <= 6; ++kind) EXPECT_EQ(something(1, kind), 0u) << kind;
    // The kinds run from 1 to 6, so 0 and 7 are the nearest values outside.
    EXPECT_EQ(something(0, 0), 0x87e05853u);
    EXPECT_EQ(something(0, 7), 0x87e05853u);
    // The kind is valid here, so the stream is what gets refused, with the same code as in
    // toggleProcessing.
    EXPECT_EQ(something(2, 1), 0xfce24805u);

    EXPECT_EQ(reportedCode([&](void** o) {
                  VULTEX_FN(VideoWorker_setDatabase)(w, 0, 0, nullptr, nullptr, nullptr, nullptr, o);
              }),
              0xa3518e25u);
    void* e = nullptr;
    // Refusals go to the exception handle of the call that caused them. None of those above may
    // turn up as an error stored in the worker.
    VULTEX_FN(VideoWorker_checkExceptions)(w, &e);
    EXPECT_FALSE(reported(e).raised);
}

// The caller of the events test: its trampolines record into `events`, and the tracking one
// writes a complaint into its error stream when asked.
struct Complaining {
    ClipEvents events;
    // Atomic, because the test sets it while the worker may be calling the trampoline from another
    // thread.
    std::atomic<bool> complain{false};

    static void tracking(void* err, void* this_vw, const void* data, int32_t n, void* const* callbacks,
                         void* const* user_data, int32_t n_u, void* const* callbacks_u, void* const* user_data_u) {
        // The cast holds only because the test registers a Complaining object as the caller's
        // pointer. ClipEvents expects its own type there, so it is handed the address of the
        // member.
        auto& c = *static_cast<Complaining*>(this_vw);
        ClipEvents::tracking(err, &c.events, data, n, callbacks, user_data, n_u, callbacks_u, user_data_u);
        // The event is recorded before the complaint, so it is kept even when the worker reports
        // an error for it. The length 7 counts the characters of the text without the terminating
        // zero.
        if (c.complain) VULTEX_FN(VideoWorker_errStreamWriteFunc)(err, "no room", 7);
    }
    static void lost(void* err, void* this_vw, const void* data, int32_t n, void* const* callbacks,
                     void* const* user_data, int32_t n_u, void* const* callbacks_u, void* const* user_data_u) {
        ClipEvents::lost(err, &static_cast<Complaining*>(this_vw)->events, data, n, callbacks, user_data, n_u,
                         callbacks_u, user_data_u);
    }
};

// What the exception check adds to a stored error's message.
const std::string kCheckSuffix = " wrap code: 0x2433fe99. sdk version: 3.25.0.";

// The first error the worker stores within 30 s.
vultex_test::EngineError awaitError(void* worker) {
    // The steady clock keeps the limit right even if the system time is changed meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        void* e = nullptr;
        VULTEX_FN(VideoWorker_checkExceptions)(worker, &e);
        const vultex_test::EngineError error = reported(e);
        // Once the time is up, the last result is returned with no error raised, so a missing
        // event fails the caller's comparison and does not hang the test.
        if (error.raised || std::chrono::steady_clock::now() > until) return error;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Events reach the trampolines: lost with an error each while the caller's pointer is unset, then
// delivered; a trampoline's text in its error stream comes back as the worker's error; polling
// hands out the latest tracking event.
TEST_F(VideoWorkerExports, EventsReachTheTrampolinesAndTheirErrorsComeBack) {
    // By default imread gives 8-bit BGR with three channels in one continuous block, which is what
    // lets add() pass the data pointer with kBgr and no row stride.
    const cv::Mat portrait = cv::imread(VULTEX_SHARED_DIR "/data/photos/portrait.jpg");
    ASSERT_FALSE(portrait.empty());
    // Declared before the worker and therefore destroyed after it, so the pointer given to
    // setThisVW stays valid for as long as the worker can call a trampoline.
    Complaining caller;
    const char* keys[] = {"max_frames_queue_size"};
    const double values[] = {1e9};
    void* e = nullptr;
    const Handle worker(VULTEX_FN(VultexService_createVideoWorker)(
        service_.get(), Complaining::tracking, ClipEvents::unused, ClipEvents::unusedMatch, Complaining::lost,
        workerFile().c_str(), 1, keys, values, recognizerFile().c_str(), 1, 0, 0, &e));
    ASSERT_TRUE(worker) << reported(e).message;
    void* w = worker.get();
    const auto add = [&](std::int32_t frames) {
        for (std::int32_t k = 0; k < frames; ++k) {
            VULTEX_FN(VideoWorker_addVideoFrame)(w, portrait.data, portrait.cols, portrait.rows, kBgr, 0, &e);
            EXPECT_FALSE(reported(e).raised);
        }
    };
    // The callback can be null, since the recording is done by the trampoline, which merely
    // receives the callback pointers in arrays.
    VULTEX_FN(VideoWorker_addTrackingCallbackU)(w, nullptr, nullptr, &e);
    EXPECT_FALSE(reported(e).raised);
    // Frame 0 is reported once frame 2 has come, and lost: the caller's pointer is not set.
    add(3);
    const vultex_test::EngineError unset = awaitError(w);
    EXPECT_EQ(unset, (vultex_test::EngineError{0x6917f499, "Error in TrackingCallback: Assertion '_this_vw' failed, "
                                                           "error code: 0x6917f499." + kCheckSuffix}));
    // Set only after the first error has been collected; set any earlier, frame 0 might be
    // delivered and the expected assertion would never come.
    VULTEX_FN(VideoWorker_setThisVW)(w, &caller, &e);
    EXPECT_FALSE(reported(e).raised);
    caller.complain = true;
    // These are frames 3 and 4. As each report comes two frames late, they bring out the events of
    // frames 1 and 2.
    add(2);
    // The code differs from the first one, so this wait also relies on the earlier error not being
    // handed out again.
    EXPECT_EQ(awaitError(w), (vultex_test::EngineError{0xfcbd4026, "Error in TrackingCallback: no room" + kCheckSuffix}));
    const video_worker_test::StreamEvents delivered = caller.events.stream(0);
    ASSERT_FALSE(delivered.frame_ids.empty());
    // Frame 0 was lost while the pointer was unset, so the first recorded id can be 1 at the
    // earliest.
    EXPECT_GE(delivered.frame_ids.front(), 1);
    // Polling: a copy of the latest tracking event, its samples the caller's.
    const auto* polled = static_cast<const void*>(VULTEX_FN(VideoWorker_poolTrackResults)(w, -1, &e));
    ASSERT_NE(polled, nullptr) << reported(e).message;
    void* tracking = VULTEX_FN(StructStorage_get_pointer)(const_cast<void*>(polled), 42, &e);
    ASSERT_NE(tracking, nullptr);
    // The latest event cannot be older than the first one delivered, hence a lower bound and not
    // an exact id.
    EXPECT_GE(VULTEX_FN(StructStorage_get_int64)(tracking, 1, &e), delivered.frame_ids.front());
    const std::int64_t n = VULTEX_FN(StructStorage_get_int64)(tracking, 2, &e);
    auto** samples = static_cast<void**>(VULTEX_FN(StructStorage_get_pointer)(tracking, 3, &e));
    // Each sample in the polled event has to be destroyed by the caller; n gives the length of the
    // array.
    for (std::int64_t i = 0; i < n; ++i) VULTEX_FN(apiObject_destructor)(samples[i]);
    EXPECT_FALSE(reported(e).raised);
}

}  // namespace
