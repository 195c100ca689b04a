// The recognizer's busy marks under concurrent calls: a blocking test extraction, blocking
// streams and a recognizer whose matching operations wait at a gate.
#include <gtest/gtest.h>

#include <opencv2/core/persistence.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "config/config_with_overrides.h"
#include "raw_sample/raw_sample.h"
#include "recognizer/buffered_template.h"
#include "recognizer/cnn_recognizer.h"
#include "recognizer/method_params.h"
#include "recognizer_test_support.h"
#include "utils/busy_mark.h"

using namespace murn::vultex;
using recognizer_test::reported;
using test_support::Bytes;
using vultex_test::EngineError;

namespace {

using namespace std::chrono_literals;

using recognizer_test::method12;

// Opened once; every waiter then passes. `entered` counts the callers that reached it.
struct Gate {
    // Guards `open` and `entered`. The single condition variable serves both directions, arrivals
    // waking the test and opening waking the callers, so every wait rechecks its own condition.
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int entered = 0;

    // The caller counts itself before it waits, so a test returning from waitEntered(1) knows that
    // a call is parked here or already through. It uses notify_all because the waiters on
    // `changed` wait for different conditions, and a single wake-up could go to the wrong one.
    void pass() {
        std::unique_lock<std::mutex> hold(lock);
        ++entered;
        changed.notify_all();
        changed.wait(hold, [&] { return open; });
    }
    // Has no time limit: if the expected call fails before it reaches the gate, the test hangs
    // here.
    void waitEntered(int count) {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return entered >= count; });
    }
    // `open` is never set back, so a gate serves one scenario and later callers run straight
    // through. It must be released before the future of a waiting call is destroyed, because that
    // destructor waits for the call to end.
    void release() {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        changed.notify_all();
    }
};

// One value of 0.05 at index n modulo the vector length, zeros elsewhere: featuresOf(3) differs
// from featuresOf(5) in positions 3 and 5. The vector holds the main features followed by the
// small ones, as the template constructor takes them.
std::vector<float> featuresOf(int n) {
    std::vector<float> v(method12().feature_size + method12().small_feature_size, 0.0f);
    v[static_cast<std::size_t>(n) % v.size()] = 0.05f;
    return v;
}

// Makes one template per call; waits at the gate when one is set; fails when asked to.
struct TestExtraction : Extraction {
    // Borrowed and not synchronised: set it before another thread can call extract, and keep the
    // gate alive until those calls have returned.
    Gate* gate = nullptr;
    std::atomic<bool> fail{false};
    std::atomic<int> made{0};

    // The gate comes first, so a waiting call has made nothing yet. `made` is raised after the
    // failure check and therefore counts neither failed calls nor calls still waiting.
    std::unique_ptr<BufferedTemplate> extract(const RawSample&, TemplateChunkAllocator& allocator) override {
        if (gate) gate->pass();
        if (fail) throw std::runtime_error("extraction failed");
        const std::vector<float> v = featuresOf(made++);
        return std::make_unique<BufferedTemplate>(method12(), v.data(), v.data() + method12().feature_size, allocator);
    }
};

// The bytes of a saved template, delivered after the gate (when set).
struct GatedStream : test_support::BytesStream {
    Gate* gate;
    GatedStream(Bytes bytes, Gate* gate) : BytesStream(std::move(bytes)), gate(gate) {}
    void read(void* buffer, std::uint64_t bytes) override {
        // Waits before the first bytes are handed over, so the load is stopped while it holds
        // nothing of the template. Reads from a later position do not touch the gate.
        if (gate && position == 0) gate->pass();
        BytesStream::read(buffer, bytes);
    }
};

Bytes numberedTemplate(int n) { return recognizer_test::savedTemplate(method12(), featuresOf(n)); }

// A recognizer whose verification and search wait at a gate first.
struct GatedRecognizer : cnnrimpl::CNNRecognizer {
    // Null means no waiting. Both are plain pointers, so they are set while no matching call is
    // running.
    Gate* verify_gate = nullptr;
    Gate* search_gate = nullptr;
    // Matching needs no extraction, so none is passed; the templates for these recognizers come
    // from loadTemplate.
    GatedRecognizer() : CNNRecognizer(method12(), kMatchingFlag, recognizer_test::twoPointRoc(), nullptr) {}

protected:
    // The wait sits in the Impl step, which the tests count on being reached with the matching
    // mark already taken. After the gate the real verification runs, so the delayed call still
    // gives a normal result.
    util::MatchResult verifyMatchImpl(const apiObject* a, const apiObject* b) override {
        if (verify_gate) verify_gate->pass();
        return CNNRecognizer::verifyMatchImpl(a, b);
    }
    void searchImpl(bool acceleration, std::int64_t queries_count, const apiObject* const* queries,
                    TemplatesIndex& index, std::uint64_t k, const SearchResultPtrs& results) override {
        if (search_gate) search_gate->pass();
        CNNRecognizer::searchImpl(acceleration, queries_count, queries, index, k, results);
    }
};

// The expected message is compared character for character, so its wording and spelling must stay
// as the engine writes them. The method name in it is fixed, which ties this helper to recognizers
// made from method12().
std::string busy(const char* what, const char* code, const char* wrap) {
    return std::string("Error '") + what + " can't be runned in two threads by the same recognizer object in the same "
           "time (Method_12.30).', error code: " + code + ". wrap code: " + wrap + ". sdk version: 3.25.0.";
}

// Runs `call` on another thread; the future holds its reported error.
template <class Call>
std::future<EngineError> async(Call call) {
    // launch::async is required: a deferred call would not start before get(), and waitEntered
    // would then wait forever. `call` is copied, but what it captures by reference must outlive
    // the future.
    return std::async(std::launch::async, [call] {
        void* exception = nullptr;
        call(&exception);
        return reported(exception);
    });
}

}  // namespace

TEST(RecognizerThreaded, SecondProcessingIsRefusedAndTheFirstCompletes) {
    auto extraction = std::make_unique<TestExtraction>();
    Gate gate;
    extraction->gate = &gate;
    cnnrimpl::CNNRecognizer r(method12(), kProcessingFlag, recognizer_test::twoPointRoc(), std::move(extraction));
    const RawSample sample;
    // Written by the other thread and read after running.get(), which orders the two accesses.
    std::unique_ptr<Template> first;
    auto running = async([&](void** e) { first.reset(r.processing(&sample, e)); });
    // Without this wait the second call could come first and take the mark itself.
    gate.waitEntered(1);
    EXPECT_TRUE(r.processingBusy());
    void* exception = nullptr;
    // The refusal has to come before the extraction: if this call got that far, it would wait at
    // the same closed gate and block the thread that is to open it.
    EXPECT_EQ(r.processing(&sample, &exception), nullptr);
    EXPECT_EQ(reported(exception), (EngineError{0xdcb77898, busy("Procesing", "0xdcb77898", "0x98864ff8")}));
    gate.release();
    EXPECT_FALSE(running.get().raised);
    EXPECT_TRUE(first);
    EXPECT_FALSE(r.processingBusy());
}

TEST(RecognizerThreaded, LoadsAreRefusedWhileOneRuns) {
    cnnrimpl::CNNRecognizer r(method12(), 0, recognizer_test::twoPointRoc(), nullptr);
    Gate gate;
    GatedStream blocking(numberedTemplate(1), &gate);
    std::unique_ptr<Template> first;
    auto running = async([&](void** e) { first.reset(r.loadTemplate(blocking, e)); });
    gate.waitEntered(1);
    // Two attempts, because a refused call that cleared the mark on its way out would let the next
    // one in.
    for (int call = 0; call < 2; ++call) {
        test_support::BytesStream other(numberedTemplate(2));
        void* exception = nullptr;
        EXPECT_EQ(r.loadTemplate(other, &exception), nullptr);
        EXPECT_EQ(reported(exception),
                  (EngineError{0x0e2929a1, busy("Template loading", "0x0e2929a1", "0xbed5e953")}));
        // A refused load leaves its stream unread, so the caller could use the same stream again
        // later.
        EXPECT_EQ(other.reads, 0u);
    }
    gate.release();
    EXPECT_FALSE(running.get().raised);
    EXPECT_TRUE(first);
    EXPECT_FALSE(r.loadingBusy());
}

TEST(RecognizerThreaded, MatchingCallsAndIndexSearchesAreRefusedWhileOneRuns) {
    // Each recognizer has its own matching mark, while the index used below carries a search mark
    // that both of them meet.
    GatedRecognizer r, other;
    test_support::BytesStream in(numberedTemplate(3));
    void* exception = nullptr;
    std::unique_ptr<Template> t(r.loadTemplate(in, &exception));
    // The same template is the one entry of the index and the query.
    const apiObject* one[] = {t.get()};
    std::unique_ptr<TemplatesIndex> index(r.createIndex(1, one, 1, &exception));
    std::int64_t position;
    float d, far, frr;
    double dd, dfar, dfrr, dscore;
    // These buffers belong to the search that is running; the refused searches are given them too,
    // which is sound because a refusal leaves them unwritten.
    const Recognizer::SearchResultPtrs results{&position, &d, &far, &frr, nullptr};

    {  // verifyMatch during a search: 0xa7cb4e22
        Gate gate;
        r.search_gate = &gate;
        auto running = async([&](void** e) { r.search(1, 1, one, index.get(), 1, results, e); });
        gate.waitEntered(1);
        r.verifyMatch(t.get(), t.get(), &dd, &dfar, &dfrr, &dscore, &exception);
        EXPECT_EQ(reported(exception), (EngineError{0xa7cb4e22, busy("Matching", "0xa7cb4e22", "0xec9182cb")}));
        const unsigned char flags[] = {0};
        std::int32_t chosen[1];
        // Choosing a representative set falls under the same mark as verification and is refused
        // with the same code.
        r.chooseRepresentativeTemplatesSet(one, flags, 1, chosen, 1, &exception);
        EXPECT_EQ(reported(exception).code, 0xa7cb4e22u);
        // Another recognizer on the same index: 0x94a29ed7, in its own method's name.
        other.search(1, 1, one, index.get(), 1, results, &exception);
        EXPECT_EQ(reported(exception),
                  (EngineError{0x94a29ed7, "Error 'Search in one TemplatesIndex can't be runned in two threads in the "
                                           "same time (Method_12.30).', error code: 0x94a29ed7. wrap code: 0xac20607a. "
                                           "sdk version: 3.25.0."}));
        // `other` was free to match and was turned away by the index, so its own mark must not
        // stay set after that refusal.
        EXPECT_FALSE(other.matchingBusy());
        gate.release();
        EXPECT_FALSE(running.get().raised);
        // The gate ends with this block, and the search in the next one must not wait at it.
        r.search_gate = nullptr;
    }
    {  // search during a verification: 0x6de9ea3e
        Gate gate;
        r.verify_gate = &gate;
        auto running = async([&](void** e) { r.verifyMatch(t.get(), t.get(), &dd, &dfar, &dfrr, &dscore, e); });
        gate.waitEntered(1);
        // Here the recognizer's own mark refuses the search, hence another code than the index
        // gave. The wrap code 0xac20607a is the same in both search refusals, whereas verifyMatch
        // above carried 0xec9182cb.
        r.search(1, 1, one, index.get(), 1, results, &exception);
        EXPECT_EQ(reported(exception), (EngineError{0x6de9ea3e, busy("Matching", "0x6de9ea3e", "0xac20607a")}));
        gate.release();
        EXPECT_FALSE(running.get().raised);
    }
    EXPECT_FALSE(r.matchingBusy());
    // Success shows that the index mark was free, but it also takes the mark, so it is handed back
    // on the next line.
    EXPECT_TRUE(index->tryMarkSearch());
    index->clearSearchMark();
}

TEST(RecognizerThreaded, MarksAreClearAfterFailures) {
    auto extraction = std::make_unique<TestExtraction>();
    // The recognizer takes ownership below; this pointer stays usable as long as `r` lives.
    TestExtraction* ex = extraction.get();
    cnnrimpl::CNNRecognizer r(method12(), kProcessingFlag | kMatchingFlag, recognizer_test::twoPointRoc(), std::move(extraction));
    const RawSample sample;
    void* exception = nullptr;
    ex->fail = true;
    EXPECT_EQ(r.processing(&sample, &exception), nullptr);
    EXPECT_NE(reported(exception).message.find("extraction failed"), std::string::npos);
    ex->fail = false;
    // The same recognizer must work again at once, which it could not if the thrown extraction had
    // left its mark set.
    std::unique_ptr<Template> t(r.processing(&sample, &exception));
    EXPECT_TRUE(t);
    // Ten bytes are too few for a template, so the load fails after it has started rather than
    // being refused.
    test_support::BytesStream cut(Bytes(10, 0));
    EXPECT_EQ(r.loadTemplate(cut, &exception), nullptr);
    EXPECT_TRUE(reported(exception).raised);
    const apiObject* one[] = {t.get()};
    std::unique_ptr<TemplatesIndex> index(r.createIndex(1, one, 1, &exception));
    std::int64_t position;
    float d, far, frr;
    // k is 0, so the search ends in an error; neither the recognizer nor the index may remain
    // marked by it.
    r.search(1, 1, one, index.get(), 0, {&position, &d, &far, &frr, nullptr}, &exception);
    EXPECT_EQ(reported(exception).code, 0x710078b2u);
    EXPECT_FALSE(r.processingBusy() || r.loadingBusy() || r.matchingBusy());
    EXPECT_TRUE(index->tryMarkSearch());
    index->clearSearchMark();
}

// The first caller to find the mark free is held between that look and the taking until the
// test lets it go; the others pass.
struct HeldLook {
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    // `holding` picks the one caller to be held and stays set after letGo, so a second caller is
    // not held until reset. `held` tells the test that it has arrived, `go` frees it.
    static inline bool holding = false, held = false, go = false;

    static void hook() {
        std::unique_lock<std::mutex> hold(lock);
        if (holding) return;
        holding = held = true;
        changed.notify_all();
        changed.wait(hold, [] { return go; });
    }
    // Limited to 20 seconds, so a hook that is never reached gives a failed expectation instead of
    // a hang.
    static bool waitHeld() {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, 20s, [] { return held; });
    }
    static void letGo() {
        std::lock_guard<std::mutex> hold(lock);
        go = true;
        changed.notify_all();
    }
    // The state is static and outlives a test, so it is cleared before the hook is installed,
    // while no thread can be inside it.
    static void reset() {
        std::lock_guard<std::mutex> hold(lock);
        holding = held = go = false;
    }
};

// One call proceeds, the seven others are refused, also the one that found the mark free and was
// held before taking it while another call took it.
TEST(RecognizerThreaded, OfEightSimultaneousCallsExactlyOneProceeds) {
    auto extraction = std::make_unique<TestExtraction>();
    Gate gate;
    extraction->gate = &gate;
    TestExtraction* ex = extraction.get();
    auto r = std::make_shared<cnnrimpl::CNNRecognizer>(method12(), kProcessingFlag, recognizer_test::twoPointRoc(), std::move(extraction));
    // `ready` and `go` form a starting line: the threads spin until all eight exist, so that their
    // calls overlap as closely as possible.
    std::atomic<int> ready{0}, succeeded{0};
    std::atomic<int> refused{0};
    std::atomic<bool> go{false};
    HeldLook::reset();
    // The hook is global to the busy marks, not tied to `r`, so it must be removed again once the
    // threads are done.
    busy_mark_testing::setAfterLook(&HeldLook::hook);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            const RawSample sample;
            ++ready;
            while (!go) std::this_thread::yield();
            void* exception = nullptr;
            std::unique_ptr<Template> t(r->processing(&sample, &exception));
            // A call that fails with a different code is counted in neither total, and the sums
            // below then fall short.
            const EngineError e = reported(exception);
            if (t) ++succeeded;
            else if (e.code == 0xdcb77898) ++refused;
        });
    }
    while (ready < 8) std::this_thread::yield();
    go = true;
    EXPECT_TRUE(HeldLook::waitHeld());
    // The one that proceeds waits at the gate until the six others not held are refused; then the
    // held one takes its turn, and is refused too.
    const auto settled = [&](int count) {
        // Polls until `count` calls have either been refused or arrived at the gate. `entered` is
        // a plain int and is read under the gate's lock; `refused` is atomic.
        for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
            {
                std::lock_guard<std::mutex> hold(gate.lock);
                if (refused + gate.entered >= count) return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    // Six refusals and one call at the gate make 7; the eighth is still held in the hook.
    EXPECT_TRUE(settled(7));
    HeldLook::letGo();
    // The freed call must try while the winner still waits at the gate. If it wrongly took the
    // mark, the sum would reach 8 as well, as 6 refused and 2 entered, so the exact counts after
    // the joins decide.
    EXPECT_TRUE(settled(8));
    gate.release();
    for (auto& t : threads) t.join();
    busy_mark_testing::setAfterLook(nullptr);
    EXPECT_EQ(succeeded, 1);
    EXPECT_EQ(refused, 7);
    EXPECT_EQ(ex->made, 1);
}

// Extraction and loading have separate marks and may overlap, yet both take template slots from
// the same recognizer.
TEST(RecognizerThreaded, ExtractionAndLoadingTogetherNeverShareASlot) {
    auto extraction = std::make_unique<TestExtraction>();
    cnnrimpl::CNNRecognizer r(method12(), kProcessingFlag, recognizer_test::twoPointRoc(), std::move(extraction));
    constexpr int kEach = 400;
    // All 800 templates stay alive until the check, because a slot freed by one template could
    // rightly be given to another.
    std::vector<std::unique_ptr<Template>> made(kEach), loaded(kEach);
    const Bytes bytes = numberedTemplate(5);
    std::thread extracting([&] {
        const RawSample sample;
        for (auto& t : made) {
            void* exception = nullptr;
            t.reset(r.processing(&sample, &exception));
        }
    });
    for (auto& t : loaded) {
        test_support::BytesStream in(bytes);
        void* exception = nullptr;
        t.reset(r.loadTemplate(in, &exception));
    }
    // `made` is filled by the other thread and must not be read before this join.
    extracting.join();
    std::set<std::pair<const void*, std::uint32_t>> slots;
    for (const auto* list : {&made, &loaded}) {
        for (const auto& t : *list) {
            ASSERT_TRUE(t);
            const auto& b = static_cast<const BufferedTemplate&>(*t);
            // A slot is identified by its chunk and its number within it; a failed insertion means
            // that two live templates share one.
            EXPECT_TRUE(slots.emplace(b.chunk().get(), b.slot()).second);
        }
    }
    EXPECT_EQ(slots.size(), 2u * kEach);
}
