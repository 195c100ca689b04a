// A program with a video worker at work (of the installed libvultex.so, opened with dlopen) forks,
// as before an exec, and the child ends without exec: the child must end at once, leaving the
// parent's worker alone. The worker has two streams of the group photo with processing (and, with
// the model set, the estimators), fed from a thread a frame each 2 ms; while it is fed the program
// forks kForks times, and each child calls exit(0) (scenario "exit") or returns from main
// ("return"). Two scenarios each hold one of the exit's two steps aside for a child:
// - "own": the child makes a capturer of its own, then calls exit(0): its exit stops what it made,
//   and nothing of its parent's (it would wait for the parent's threads, which are not there);
// - "hammered": four more threads of the parent call the worker without a pause (each call takes
//   the lock of the open workers), and the child, which made nothing, calls exit(0): its exit takes
//   no lock a thread of the parent may have held at the fork (kHammeredForks children, as a lock
//   held at the fork is a matter of chance).
// Checked: each child ends with status 0 within kChildSeconds (else it is killed; for "own", from
// the end of its making), well before the exit's step of the library would give up waiting for the
// parent's threads; then the parent returns from main with its worker still working. A child's
// exit frees what the statics of the libraries hold, each page copied from the parent's first: on
// a machine loaded 30 to 55 on 8 cores that took over 5 s (kChildSeconds has room for it, and stays
// below the 10 s after which the exit's step gives up waiting).
// Usage: video_worker_fork_client LIBVULTEX PREFIX PHOTO WITH_ESTIMATORS exit|return|own|hammered.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "c_client/video_worker_exports.h"

namespace {

using namespace worker_exports;

constexpr int32_t kBgr = 2;
constexpr int32_t kStreams = 2;
constexpr int kForks = 3;
constexpr int kHammeredForks = 10;
constexpr int kHammers = 4;
constexpr int kFramesBeforeForking = 20;
constexpr auto kChildSeconds = std::chrono::seconds(8);

std::atomic<int> frames_added{0};
std::atomic<bool> stop_feeding{false};
std::atomic<bool> feeding{true};
std::atomic<uint32_t> feeding_refused{0};  // the refusal's code
std::atomic<bool> stop_hammering{false};
std::atomic<bool> hammer_now{false};  // around each fork only: the children's exits share the cores
std::atomic<int> hammering{0};
decltype(&VULTEX_FN(VideoWorker_getStreamsCount)) getStreamsCount;
decltype(&VULTEX_FN(VultexService_createCapturerE)) createCapturer;

// Adds the frame to every stream a frame each 2 ms until told to stop or refused.
void feed(void* worker, const cv::Mat& frame) {
    uint32_t refusal = 0;
    while (!stop_feeding && !refusal) {
        for (int32_t s = 0; s < kStreams && !refusal; ++s) {
            void* ex = nullptr;
            addVideoFrame(worker, frame.data, frame.cols, frame.rows, kBgr, s, &ex);
            refusal = code_of(ex);
        }
        frames_added++;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    feeding_refused = refusal;
    feeding = false;
}

// Calls the worker without a pause while told to, until told to stop.
void hammer(void* worker) {
    hammering++;
    while (!stop_hammering) {
        if (!hammer_now) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        void* ex = nullptr;
        getStreamsCount(worker, &ex);
        code_of(ex);
    }
    hammering--;
}

// In the child of scenario "own": makes a capturer, tells the parent through `made` (after which
// the parent times it), then calls exit(0); a failure ends it with status 3.
[[noreturn]] void makeOwnThenExit(void* service, const std::string& conf, int made) {
    void* ex = nullptr;
    void* capturer = createCapturer(service, (conf + "common_capturer_uld_fda.xml").c_str(), 0, nullptr, nullptr, &ex);
    if (!capturer) fprintf(stderr, "the child's capturer: %s\n", ex ? exc_what(ex) : "none");
    const char byte = 1;
    if (write(made, &byte, 1) != 1 || !capturer) _exit(3);
    exit(0);
}

// Waits until the child of scenario "own" has made its capturer (up to a minute).
void waitForMaking(int made) {
    pollfd watched{made, POLLIN, 0};
    char byte = 0;
    if (poll(&watched, 1, 60000) == 1) CHECK(read(made, &byte, 1) == 1);
}

// The child's status once it has ended, or -1 when it was still running after kChildSeconds and
// was killed; `took` is the time it was waited for.
int childStatus(pid_t child, std::chrono::steady_clock::duration& took) {
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        took = std::chrono::steady_clock::now() - start;
        if (took >= kChildSeconds) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    took = std::chrono::steady_clock::now() - start;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string scenario = argc == 6 ? argv[5] : "";
    const bool child_returns = scenario == "return", child_makes = scenario == "own";
    const bool hammered = scenario == "hammered";
    if (!child_returns && !child_makes && !hammered && scenario != "exit") {
        fprintf(stderr, "usage: %s LIBVULTEX PREFIX PHOTO WITH_ESTIMATORS exit|return|own|hammered\n", argv[0]);
        return 2;
    }
    const std::string conf = std::string(argv[2]) + "/conf/vultex/";
    void* service = openService(argv[1], conf);
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD);
    getStreamsCount = reinterpret_cast<decltype(getStreamsCount)>(resolve(lib, VULTEX_FN_NAME(VideoWorker_getStreamsCount)));
    createCapturer = reinterpret_cast<decltype(createCapturer)>(resolve(lib, VULTEX_FN_NAME(VultexService_createCapturerE)));
    if (!service || failed) return 1;
    const cv::Mat frame = cv::imread(argv[3]);
    if (frame.empty()) {
        fprintf(stderr, "cannot read %s\n", argv[3]);
        return 1;
    }
    void* ex = nullptr;
    void* worker = makeWorker(service, conf, kIgnoringTrampolines, kStreams, true, strcmp(argv[4], "1") == 0, &ex);
    if (ex) fprintf(stderr, "creating the worker: %s\n", exc_what(ex));
    CHECK(worker && code_of(ex) == 0);
    if (!worker) return 1;

    // Detached: a child returning from main must find no thread object to join.
    std::thread([&] { feed(worker, frame); }).detach();
    while (frames_added < kFramesBeforeForking && feeding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (hammered) {
        for (int h = 0; h < kHammers; ++h) std::thread([&] { hammer(worker); }).detach();
        while (hammering < kHammers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int hung = 0, unclean = 0;
    std::chrono::steady_clock::duration slowest{};
    const int forks = hammered ? kHammeredForks : kForks;
    for (int k = 0; k < forks; ++k) {
        int made[2] = {-1, -1};
        if (child_makes) CHECK(pipe(made) == 0);
        hammer_now = hammered;
        if (hammered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const pid_t child = fork();
        hammer_now = false;
        if (child == 0) {
            if (child_makes) makeOwnThenExit(service, conf, made[1]);
            if (child_returns) return 0;
            exit(0);
        }
        CHECK(child > 0);
        if (child < 0) break;
        if (child_makes) {
            waitForMaking(made[0]);
            close(made[0]);
            close(made[1]);
        }
        std::chrono::steady_clock::duration took{};
        const int status = childStatus(child, took);
        slowest = std::max(slowest, took);
        if (status == -1) {
            ++hung;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++unclean;
        }
    }
    CHECK(hung == 0);
    CHECK(unclean == 0);
    stop_feeding = stop_hammering = true;
    while (feeding || hammering) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CHECK(feeding_refused == 0);
    printf("%s: %d children, the slowest ended in %lld ms, %d still running after %lld s, %d ended otherwise "
           "than with 0; %d checks passed, %d failed\n",
           argv[5], forks,
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()), hung,
           static_cast<long long>(kChildSeconds.count()), unclean, passed, failed);
    return failed ? 1 : 0;
}
