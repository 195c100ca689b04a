// A program with a video worker at work (of the installed libvultex.so, opened with dlopen) forks,
// as before an exec, and the child ends without exec: the child must end at once, leaving the
// parent's worker alone. The worker has two streams of the group photo with processing (and, with
// the model set, the estimators), fed from a thread a frame each 2 ms; while it is fed the program
// forks kForks times, and each child calls exit(0) (scenario "exit") or returns from main
// ("return"). Checked: each child ends with status 0 within kChildSeconds (else it is killed), well
// before the exit's step of the library would give up waiting for the parent's threads; then the
// parent returns from main with its worker still working. A child's exit frees what the statics of
// the libraries hold, each page copied from the parent's first: on a loaded machine that took up to
// 1.6 s (kChildSeconds has room for it).
// Usage: video_worker_fork_client LIBVULTEX PREFIX PHOTO WITH_ESTIMATORS SCENARIO.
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
constexpr int kFramesBeforeForking = 20;
constexpr auto kChildSeconds = std::chrono::seconds(5);

std::atomic<int> frames_added{0};
std::atomic<bool> stop_feeding{false};
std::atomic<bool> feeding{true};
std::atomic<uint32_t> feeding_refused{0};  // the refusal's code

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
    const bool child_exits = argc == 6 && strcmp(argv[5], "exit") == 0;
    if (argc != 6 || (!child_exits && strcmp(argv[5], "return") != 0)) {
        fprintf(stderr, "usage: %s LIBVULTEX PREFIX PHOTO WITH_ESTIMATORS exit|return\n", argv[0]);
        return 2;
    }
    const std::string conf = std::string(argv[2]) + "/conf/vultex/";
    void* service = openService(argv[1], conf);
    if (!service) return 1;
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
    int hung = 0, unclean = 0;
    std::chrono::steady_clock::duration slowest{};
    for (int k = 0; k < kForks; ++k) {
        const pid_t child = fork();
        if (child == 0) {
            if (child_exits) exit(0);
            return 0;
        }
        CHECK(child > 0);
        if (child < 0) break;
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
    stop_feeding = true;
    while (feeding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CHECK(feeding_refused == 0);
    printf("%s: %d children, the slowest ended in %lld ms, %d still running after %lld s, %d ended otherwise "
           "than with 0; %d checks passed, %d failed\n",
           argv[5], kForks,
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()), hung,
           static_cast<long long>(kChildSeconds.count()), unclean, passed, failed);
    return failed ? 1 : 0;
}
