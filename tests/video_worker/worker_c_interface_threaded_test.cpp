// The video worker through its C functions, where a caller's mistake must cost neither the process
// nor the worker's data: a release from inside a callback, calls on a released handle, and a
// database naming the person id that marks events without a match.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "api_base/live_objects.h"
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

// The caller's side: the worker's handle and what its tracking trampoline did.
struct WorkerCaller {
    void* worker = nullptr;
    std::atomic<int> tracking_events{0};
    std::atomic<bool> release_in_callback{false};

    static void tracking(void*, void* this_vw, const void*, int32_t, void* const*, void* const*, int32_t,
                         void* const*, void* const*) {
        WorkerCaller& c = *static_cast<WorkerCaller*>(this_vw);
        if (c.tracking_events.fetch_add(1) == 0 && c.release_in_callback) VULTEX_FN(apiObject_destructor)(c.worker);
    }
    static void unused(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                       void* const*) {}
    static void unusedMatch(void*, void*, const void*, int32_t, void* const*, void* const*, int32_t, void* const*,
                            void* const*, int32_t, void* const*, void* const*) {}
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

    // A one-stream worker of the installed files reporting to `caller`; with matching, one
    // processing and one matching thread.
    void* create(WorkerCaller& caller, bool matching) {
        const std::string worker_file = tree_.confPath("video_worker_uld_mesh.xml");
        const std::string recognizer_file = tree_.confPath("method6_recognizer.xml");
        void* exception = nullptr;
        void* worker = VULTEX_FN(VultexService_createVideoWorker)(
            service_, WorkerCaller::tracking, WorkerCaller::unused, WorkerCaller::unusedMatch, WorkerCaller::unused, worker_file.c_str(), 0,
            nullptr, nullptr, recognizer_file.c_str(), 1, matching ? 1 : 0, matching ? 1 : 0, &exception);
        EXPECT_TRUE(worker) << takeReported(exception).message;
        caller.worker = worker;
        VULTEX_FN(VideoWorker_setThisVW)(worker, &caller, &exception);
        EXPECT_EQ(takeReported(exception).message, "");
        VULTEX_FN(VideoWorker_addTrackingCallbackU)(worker, nullptr, nullptr, &exception);
        EXPECT_EQ(takeReported(exception).message, "");
        return worker;
    }

    video_worker_test::WorkerTree tree_;
    void* service_ = nullptr;
};

// The release runs under the thread sanitizer; the database refusal needs no thread of its own.
class WorkerReleaseThreaded : public WorkerCInterface {};
class WorkerDatabaseRefusals : public WorkerCInterface {};

// The caller releases the worker from its first tracking callback: the process goes on, no
// further event arrives, the worker is torn down, and its handle is refused by every add export.
TEST_F(WorkerReleaseThreaded, ReleasedFromItsOwnCallbackTheWorkerIsTornDown) {
    WorkerCaller caller;
    caller.release_in_callback = true;
    void* worker = create(caller, false);
    ASSERT_TRUE(worker);
    // A frame's event comes once two later frames of its stream have been added.
    const std::vector<std::uint8_t> black(64 * 48 * 3, 0);
    void* exception = nullptr;
    for (int frame = 0; frame < 3; ++frame) {
        VULTEX_FN(VideoWorker_addVideoFrame)(worker, black.data(), 64, 48, 2, 0, &exception);
        ASSERT_EQ(takeReported(exception).message, "");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (live_objects::contains(worker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(live_objects::contains(worker)) << "the worker was not torn down";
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
