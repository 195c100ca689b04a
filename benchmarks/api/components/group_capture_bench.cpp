// The installed default capturer on the group photo (as stored, 600 x 400) through the C export,
// against the peer's RFB-640 face network at 960 x 720 on the same photo (ONNX Runtime's
// library, VULTEX_ONNXRUNTIME_PEER; the timed part is the network run), the process pinned to
// one core, one thread, medians of 5. GroupCaptureThreads: the same capture on one thread and on
// several, side by side, on the cores the program was started on.
// GroupCaptureColdStart: a new process of this program (started per iteration, so no network is
// loaded yet) makes the service and capturer, captures once, then five more times; counters
// (medians over the processes): creation, first capture and the median later capture in wall
// and CPU ms, and the process's peak resident memory in MB after creation and at the end.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capturer/capturer_tree.h"
#include "model_set/uld_file.h"
#include "onnx_runtime/ort_peer.h"
#include "support/benchmark_once.h"
#include "support/busy_cores.h"
#include "support/paired_timing.h"
#include "vultex/vultex.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kDefaultFile = "common_capturer_uld_mesh.xml";
const char* const kChildConf = "VULTEX_COLD_CAPTURE_CONF";  // set in the started process
const char* const kChildOut = "VULTEX_COLD_CAPTURE_FD";

// The cores the process was started on, before pinned() narrows them to one.
const cpu_set_t kStartCores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return set;
}();

// The process on the core it started on, OpenCV on one thread.
bool pinned() {
    static const bool done = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(static_cast<unsigned>(std::max(0, sched_getcpu())), &set);
        cv::setNumThreads(1);
        return sched_setaffinity(0, sizeof set, &set) == 0;
    }();
    return done;
}

cv::Mat groupPhotoRgb() {
    cv::Mat bgr = cv::imread(image_test::sharedPath("data/photos/group_photo.jpg"), cv::IMREAD_COLOR), rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

void countSamples(void* result, void** samples, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) VULTEX_FN(apiObject_destructor)(samples[i]);
    *static_cast<std::uint64_t*>(result) = count;
}

// A service and the default capturer of an installed configuration folder; `threads` above 0
// overrides the file's "num_threads".
class DefaultCapturer {
public:
    explicit DefaultCapturer(const std::string& conf, int threads = 0) {
        service_ = VULTEX_FN(VultexService_constructor2)(conf.c_str(), nullptr, nullptr, &exception_);
        if (exception_) return;
        const std::string file = conf + "/" + kDefaultFile;
        const char* const keys[] = {"num_threads"};
        const double values[] = {static_cast<double>(threads)};
        capturer_ = VULTEX_FN(VultexService_createCapturerE)(service_, file.c_str(), threads > 0 ? 1 : 0, keys, values,
                                                             &exception_);
    }
    ~DefaultCapturer() {
        if (capturer_) VULTEX_FN(apiObject_destructor)(capturer_);
        if (service_) VULTEX_FN(apiObject_destructor)(service_);
    }
    const char* error() const { return exception_ ? VULTEX_FN(apiException_what)(exception_) : nullptr; }

    std::uint64_t capture(const cv::Mat& rgb) {
        std::uint64_t count = 0;
        VULTEX_FN(Capturer_capture_raw_image)(capturer_, rgb.data, rgb.cols, rgb.rows, 1, &count, countSamples,
                                              &exception_);
        return count;
    }

private:
    void* exception_ = nullptr;
    void* service_ = nullptr;
    void* capturer_ = nullptr;
};

const capturer_test::CapturerTree& groupTree() {
    static const capturer_test::CapturerTree installed;
    static const bool copied = (installed.copyInstalledConf(), true);
    (void)copied;
    return installed;
}

void GroupCapture(benchmark::State& state) {
    const bool is_pinned = pinned();
    const cv::Mat rgb = groupPhotoRgb();
    DefaultCapturer capturer(groupTree().confPath(""));
    if (capturer.error()) return state.SkipWithError(capturer.error());
    std::uint64_t faces = capturer.capture(rgb);
    for (auto _ : state) faces = capturer.capture(rgb);
    if (capturer.error()) return state.SkipWithError(capturer.error());
    state.counters["faces"] = static_cast<double>(faces);
    state.SetLabel(std::string(kDefaultFile) + ", 600x400" + (is_pinned ? "" : " (not pinned)"));
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// range(0): the threaded capturer's "num_threads", on the cores the process was started on (run
// it under `taskset -c 4-7` for 4 threads on 4 cores). Each iteration captures once on one thread
// and once on range(0) threads, which goes first alternating, so that both meet the same machine
// speed; the counters are the median wall times and the median of the pairs' ratios. range(1):
// cores of that set (its last ones) that a spinning thread each keeps busy meanwhile.
void GroupCaptureThreads(benchmark::State& state) {
    sched_setaffinity(0, sizeof kStartCores, &kStartCores);
    cv::setNumThreads(1);
    const cv::Mat rgb = groupPhotoRgb();
    const int threads = static_cast<int>(state.range(0));
    DefaultCapturer one(groupTree().confPath(""), 1), many(groupTree().confPath(""), threads);
    for (const DefaultCapturer* capturer : {&one, &many})
        if (capturer->error()) return state.SkipWithError(capturer->error());
    std::uint64_t faces = one.capture(rgb) + many.capture(rgb);
    const test_support::BusyCores busy(static_cast<int>(state.range(1)));
    test_support::PairedTiming timing;
    for (auto _ : state) timing.round([&] { one.capture(rgb); }, [&] { many.capture(rgb); });
    for (const DefaultCapturer* capturer : {&one, &many})
        if (capturer->error()) return state.SkipWithError(capturer->error());
    state.counters["faces"] = static_cast<double>(faces / 2);
    state.counters["one_thread_ms"] = timing.firstMs();
    state.counters["threads_ms"] = timing.secondMs();
    state.counters["speedup"] = timing.firstOverSecond();
    state.counters["busy_cores"] = static_cast<double>(busy.cores().size());
    state.SetLabel(std::string(kDefaultFile) + ", 600x400, " + std::to_string(CPU_COUNT(&kStartCores)) + " cores");
}

void OnnxRuntimeRfb640At960x720(benchmark::State& state) {
    if (!ort_peer::Session::available())
        return state.SkipWithError("VULTEX_ONNXRUNTIME_PEER is not set (scripts/fetch_test_data.sh)");
    pinned();
    constexpr int kWidth = 960, kHeight = 720;
    // Priors of the four feature maps (strides 8, 16, 32, 64; 3, 2, 2 and 3 boxes a cell).
    int priors = 0;
    const int strides[] = {8, 16, 32, 64}, boxes[] = {3, 2, 2, 3};
    for (int level = 0; level < 4; ++level)
        priors += ((kWidth + strides[level] - 1) / strides[level]) * ((kHeight + strides[level] - 1) / strides[level]) *
                  boxes[level];
    std::ifstream in(image_test::sharedPath("models/ultraface/version-RFB-640.onnx"), std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string graph = qel::tools::model_set::uldNetworkModel(bytes, "460", kWidth, kHeight, priors);
    const ort_peer::Session session(graph, {1, kHeight, kWidth, 3}, "input_interleaved", "prior_rows");
    cv::Mat resized, values;
    cv::resize(groupPhotoRgb(), resized, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_LINEAR);
    resized.convertTo(values, CV_32FC3, 1.0 / 128, -127.0 / 128);
    std::vector<float> input(values.ptr<float>(), values.ptr<float>() + values.total() * 3);
    for (auto _ : state) session.run(input);
    state.SetLabel(std::string("ONNX Runtime ") + session.version() + ", RFB-640 at 960x720");
}

// Wall and process CPU time in ms since construction.
class Stopwatch {
public:
    Stopwatch() : wall_(Clock::now()), cpu_(cpuMs()) {}
    double wallMs() const { return std::chrono::duration<double, std::milli>(Clock::now() - wall_).count(); }
    double cpuMsSince() const { return cpuMs() - cpu_; }

private:
    static double cpuMs() {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    }
    Clock::time_point wall_;
    double cpu_;
};

// What the started process measures, in its order on the pipe: creation, first capture and
// the median of five later captures (wall, then CPU ms), and the peak resident memory in MB
// after creation and at the end.
constexpr int kMeasures = 8;
const char* const kMeasureNames[kMeasures] = {"creation_ms", "creation_cpu_ms", "first_ms",      "first_cpu_ms",
                                              "steady_ms",   "steady_cpu_ms",   "created_peak_MB", "peak_MB"};

double peakResidentMb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The started process (static initialisation done): writes its measures to the given fd.
[[noreturn]] void coldCaptureChild(const char* conf, int fd) {
    pinned();
    const cv::Mat rgb = groupPhotoRgb();
    double m[kMeasures] = {};
    const Stopwatch creation;
    DefaultCapturer capturer(conf);
    m[0] = creation.wallMs();
    m[1] = creation.cpuMsSince();
    m[6] = peakResidentMb();
    const Stopwatch first;
    capturer.capture(rgb);
    m[2] = first.wallMs();
    m[3] = first.cpuMsSince();
    std::vector<double> wall, cpu;
    for (int i = 0; i < 5; ++i) {
        const Stopwatch later;
        capturer.capture(rgb);
        wall.push_back(later.wallMs());
        cpu.push_back(later.cpuMsSince());
    }
    m[4] = median(wall);
    m[5] = median(cpu);
    m[7] = peakResidentMb();
    std::string line = capturer.error() ? "error" : "";
    for (int i = 0; i < kMeasures && !capturer.error(); ++i) line += std::to_string(m[i]) + " ";
    line += "\n";
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    std::_Exit(written ? 0 : 1);
}

// Registered in the started process only, which runs nothing else.
const bool kChild = std::getenv(kChildConf) && std::getenv(kChildOut) &&
                    benchmark::RegisterBenchmark("GroupCaptureColdStartChild", [](benchmark::State&) {
                        coldCaptureChild(std::getenv(kChildConf), std::atoi(std::getenv(kChildOut)));
                    });

void GroupCaptureColdStart(benchmark::State& state) {
    pinned();
    const std::string conf = groupTree().confPath("");
    std::vector<double> measures[kMeasures];
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) return state.SkipWithError("pipe failed");
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            setenv(kChildConf, conf.c_str(), 1);
            setenv(kChildOut, std::to_string(fds[1]).c_str(), 1);
            execl("/proc/self/exe", "group_capture_child", "--benchmark_filter=^GroupCaptureColdStartChild$",
                  static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        close(fds[1]);
        std::string line;
        char chunk[256];
        for (ssize_t got; pid > 0 && (got = read(fds[0], chunk, sizeof chunk)) > 0;) line.append(chunk, static_cast<std::size_t>(got));
        close(fds[0]);
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
        std::istringstream values(line);
        for (auto& m : measures) {
            double v = 0;
            if (!(values >> v)) return state.SkipWithError("the capture process failed");
            m.push_back(v);
        }
    }
    for (int i = 0; i < kMeasures; ++i) state.counters[kMeasureNames[i]] = median(measures[i]);
    state.counters["first_per_steady_cpu"] = median(measures[3]) / median(measures[5]);
    state.SetLabel(kDefaultFile);
}

}  // namespace

BENCHMARK(GroupCapture)->Unit(benchmark::kMillisecond)->Repetitions(bench_once::repetitions(5))->ReportAggregatesOnly(true)->MinTime(bench_once::minTime(0.5));
BENCHMARK(OnnxRuntimeRfb640At960x720)->Unit(benchmark::kMillisecond)->Repetitions(bench_once::repetitions(5))->ReportAggregatesOnly(true)->MinTime(bench_once::minTime(0.5));
BENCHMARK(GroupCaptureThreads)->ArgNames({"threads", "busy"})->Args({4, 0})->Args({4, 2})->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(bench_once::repetitions(5))->ReportAggregatesOnly(true)->MinTime(bench_once::minTime(2));
BENCHMARK(GroupCaptureColdStart)->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(5));
