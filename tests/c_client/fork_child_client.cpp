// Objects with threads of their own, made and at work before a fork, in the child (of the installed
// libvultex.so, opened with dlopen). KIND is the object: a video worker fed from a thread a frame
// each 2 ms ("worker"), the ULD and mesh tracking capturer after two captures ("capturer"), a
// templates index of the group photo's faces made with four search threads and searched once
// ("index"). STEP is what the child does with it before it returns from main: releases it
// ("release": returns at once, freeing, joining and waiting for nothing of its parent's) or calls
// what needs its threads ("call": a frame added, a capture, a search, refused at once as made
// before a fork), then calls exit. Checked: the child ends with status 0 within kChildSeconds (else
// it is killed as hung); then the parent's object still works and is released.
// Usage: fork_child_client LIBVULTEX PREFIX PHOTO worker|capturer|index release|call
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "c_client/video_worker_exports.h"

namespace {

using namespace worker_exports;

constexpr int32_t kBgr = 2;
constexpr uint32_t kMadeBeforeFork = 0x5f0a4b21;
constexpr auto kChildSeconds = std::chrono::seconds(10);

decltype(&VULTEX_FN(VultexService_createCapturerE)) createCapturer;
decltype(&VULTEX_FN(Capturer_capture_raw_image)) capture;
decltype(&VULTEX_FN(VultexService_createRecognizer2)) createRecognizer;
decltype(&VULTEX_FN(Recognizer_processing)) processing;
decltype(&VULTEX_FN(Recognizer_createIndex)) createIndex;
decltype(&VULTEX_FN(Recognizer_search)) search;

bool loadMore(void* lib) {
#define VULTEX_RESOLVE(var, name) var = reinterpret_cast<decltype(var)>(resolve(lib, VULTEX_FN_NAME(name)))
    VULTEX_RESOLVE(createCapturer, VultexService_createCapturerE);
    VULTEX_RESOLVE(capture, Capturer_capture_raw_image);
    VULTEX_RESOLVE(createRecognizer, VultexService_createRecognizer2);
    VULTEX_RESOLVE(processing, Recognizer_processing);
    VULTEX_RESOLVE(createIndex, Recognizer_createIndex);
    VULTEX_RESOLVE(search, Recognizer_search);
#undef VULTEX_RESOLVE
    return failed == 0;
}

void keepSamples(void* result, void** samples, uint64_t count) {
    auto& kept = *static_cast<std::vector<void*>*>(result);
    kept.insert(kept.end(), samples, samples + count);
}

// The samples of one capture of `frame`, or the refusal's code in `code`.
std::vector<void*> captured(void* capturer, const cv::Mat& frame, uint32_t& code) {
    std::vector<void*> samples;
    void* ex = nullptr;
    capture(capturer, frame.data, frame.cols, frame.rows, kBgr, &samples, keepSamples, &ex);
    code = code_of(ex);
    return samples;
}

void releaseAll(const std::vector<void*>& objects) {
    for (void* object : objects) destroy(object);
}

// One object of a kind, at work, and what the child does with it.
struct Kind {
    virtual ~Kind() = default;
    // Makes the object and sets it to work; false when it cannot be made.
    virtual bool make(void* service, const std::string& conf, const cv::Mat& photo) = 0;
    // The call that needs the object's threads: the refusal's code (0 for none).
    virtual uint32_t call() = 0;
    // Stops the parent's work on the object and releases it.
    virtual void finish() = 0;
    void* object = nullptr;
};

struct Worker : Kind {
    std::atomic<bool> stop{false};
    std::atomic<int> frames{0};
    std::thread feeder;
    cv::Mat frame;

    bool make(void* service, const std::string& conf, const cv::Mat& photo) override {
        void* ex = nullptr;
        object = makeWorker(service, conf, kIgnoringTrampolines, 1, true, false, &ex);
        if (ex) fprintf(stderr, "creating the worker: %s\n", exc_what(ex));
        code_of(ex);
        if (!object) return false;
        frame = photo;
        feeder = std::thread([this] {
            while (!stop) {
                void* e = nullptr;
                addVideoFrame(object, frame.data, frame.cols, frame.rows, kBgr, 0, &e);
                code_of(e);
                frames++;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        while (frames < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }
    uint32_t call() override {
        void* ex = nullptr;
        addVideoFrame(object, frame.data, frame.cols, frame.rows, kBgr, 0, &ex);
        return code_of(ex);
    }
    void finish() override {
        const int before = frames;
        while (frames < before + 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stop = true;
        feeder.join();
        CHECK(call() == 0);
        destroy(object);
    }
};

struct Capturer : Kind {
    cv::Mat frame;

    bool make(void* service, const std::string& conf, const cv::Mat& photo) override {
        void* ex = nullptr;
        object = createCapturer(service, (conf + "video_capturer_uld_mesh.xml").c_str(), 0, nullptr, nullptr, &ex);
        CHECK(object && code_of(ex) == 0);
        frame = photo;
        return object && call() == 0 && call() == 0;
    }
    uint32_t call() override {
        uint32_t code = 0;
        releaseAll(captured(object, frame, code));
        return code;
    }
    void finish() override {
        CHECK(call() == 0);
        destroy(object);
    }
};

struct Index : Kind {
    void* recognizer = nullptr;
    std::vector<void*> templates;

    bool make(void* service, const std::string& conf, const cv::Mat& photo) override {
        void* ex = nullptr;
        void* capturer = createCapturer(service, (conf + "common_capturer_uld_fda.xml").c_str(), 0, nullptr, nullptr, &ex);
        recognizer = createRecognizer(service, (conf + "method6v5_recognizer.xml").c_str(), 0, nullptr, nullptr, 1, 1, 0, &ex);
        CHECK(capturer && recognizer && code_of(ex) == 0);
        if (!capturer || !recognizer) return false;
        uint32_t code = 0;
        const std::vector<void*> samples = captured(capturer, photo, code);
        for (void* sample : samples) {
            templates.push_back(processing(recognizer, sample, &ex));
            CHECK(templates.back() && code_of(ex) == 0);
        }
        releaseAll(samples);
        destroy(capturer);
        CHECK(code == 0 && templates.size() >= 2);
        object = createIndex(recognizer, templates.size(), templates.data(), 4, &ex);
        CHECK(object && code_of(ex) == 0);
        return object && templates.size() >= 2 && call() == 0;
    }
    uint32_t call() override {
        std::vector<int64_t> found(templates.size());
        std::vector<float> distance(templates.size()), far(templates.size()), frr(templates.size());
        void* ex = nullptr;
        search(recognizer, 0, static_cast<int32_t>(templates.size()), templates.data(), object, 1, found.data(),
               distance.data(), far.data(), frr.data(), &ex);
        const uint32_t code = code_of(ex);
        // Each face finds itself first.
        for (size_t q = 0; q < templates.size() && code == 0; ++q) CHECK(found[q] == static_cast<int64_t>(q));
        return code;
    }
    void finish() override {
        CHECK(call() == 0);
        destroy(object);
        releaseAll(templates);
        destroy(recognizer);
    }
};

// The child's status once it has ended, or -1 when it was still running after kChildSeconds and
// was killed.
int childStatus(pid_t child) {
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - start >= kChildSeconds) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string kind = argc == 6 ? argv[4] : "", step = argc == 6 ? argv[5] : "";
    Worker worker;
    Capturer capturer;
    Index index;
    Kind* const object = kind == "worker" ? static_cast<Kind*>(&worker)
                         : kind == "capturer" ? static_cast<Kind*>(&capturer)
                         : kind == "index" ? static_cast<Kind*>(&index)
                                           : nullptr;
    if (!object || (step != "release" && step != "call")) {
        fprintf(stderr, "usage: %s LIBVULTEX PREFIX PHOTO worker|capturer|index release|call\n", argv[0]);
        return 2;
    }
    const std::string conf = std::string(argv[2]) + "/conf/vultex/";
    void* service = openService(argv[1], conf);
    const cv::Mat photo = cv::imread(argv[3]);
    if (!service || photo.empty() || !loadMore(dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD)) ||
        !object->make(service, conf, photo)) {
        fprintf(stderr, "could not set the %s to work\n", kind.c_str());
        return 1;
    }

    const pid_t child = fork();
    if (child == 0) {  // ends with exit: the parent's objects on main's stack are not the child's to end
        if (step == "release") {
            destroy(object->object);
            exit(0);
        }
        const uint32_t code = object->call();
        if (code == kMadeBeforeFork) exit(0);
        fprintf(stderr, "the child's call: 0x%08x\n", code);
        exit(3);
    }
    CHECK(child > 0);
    const int status = child > 0 ? childStatus(child) : -1;
    CHECK(status != -1);
    CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    object->finish();
    destroy(service);
    printf("%s %s: the child %s; %d checks passed, %d failed\n", kind.c_str(), step.c_str(),
           status == -1                                     ? "hung and was killed"
           : WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ended with 0"
                                                            : "ended otherwise",
           passed, failed);
    return failed ? 1 : 0;
}
