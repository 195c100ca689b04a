// The FDA tracker built by createFDATracker (mesh fitter, ULD detector on its own thread) on
// the synthesised 640 x 480 video with one face, against ULD detection plus a mesh fit on
// every frame; networks on one thread each. The tracker waits for its detector every 5 frames,
// so its wall time includes those waits: compare the calling thread's CPU per frame. Counters: the fitter's share of processFrame, the
// tracker's own work per face apart from the fitter, and the detector thread's CPU per frame.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <opencv2/core.hpp>

#include "capturer/fda_tracker_config.h"
#include "capturer/fda_tracker_factory.h"
#include "config/config_with_overrides.h"
#include "image/image_builders.h"
#include "support/benchmark_once.h"
#include "support/synthetic_video.h"
#include "tracker/fda/fda_tracker.h"
#include "utils/binary_folder.h"

namespace {

using qel::fdatracker::FDATracker;
using vultex_test::SyntheticVideo;

// makeTracker appends one more key to this text, so it has to end in a line break.
const std::string kConfig = "%YAML:1.0\n---\n" + capturer_test::kUldMeshTracker;

// The clip is built on the first call and kept for the whole process, so both benchmarks play the
// same images and synthesis is paid once. When the shared data cannot be loaded the vector stays
// empty, and the benchmarks test for that before taking frame 0.
const std::vector<std::shared_ptr<imaget::ImageT>>& frames() {
    static const std::vector<std::shared_ptr<imaget::ImageT>> all = [] {
        std::vector<std::shared_ptr<imaget::ImageT>> images;
        const SyntheticVideo video(VULTEX_SHARED_DIR);
        if (!video.loaded()) return images;
        for (int k = 0; k < SyntheticVideo::kFrames; ++k) images.push_back(imaget::fromMat(video.frame(k, 1), false, true));
        return images;
    }();
    return all;
}

// The MEMORY flag makes FileStorage parse the string itself instead of opening a file of that
// name. The flag is written as 0 or 1.
cv::Ptr<FDATracker> makeTracker(bool legacy) {
    cv::FileStorage storage(kConfig + "use_legacy_tracker: " + std::to_string(legacy) + "\n",
                            cv::FileStorage::READ | cv::FileStorage::MEMORY);
    const murn::vultex::ConfigWithOverrides config(&storage, 0, nullptr, nullptr);
    return qel::fdatracker::createFDATracker(config, qel::utils::engineBinaryFolder() + "/", false);
}

// The clock decides what is measured: the thread clock counts the CPU of the calling thread alone,
// the process clock that of all threads together. 2 s and 500,000,000 ns give 2.5.
double seconds(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Times the fits of the fitter it wraps.
class TimedFitter : public qel::fitter::CNNFitterBase {
public:
    // The base class is initialised before inner_, so the id is read from inner before the pointer
    // is moved away.
    explicit TimedFitter(cv::Ptr<qel::fitter::CNNFitterBase> inner)
        : CNNFitterBase(inner->getFitterId(), false), inner_(std::move(inner)) {}
    using CNNFitterBase::fit;
    // Passes its arguments on unchanged and adds the CPU time of the calling thread to the sum.
    // The using line above keeps the base's other fit overloads visible, which this override would
    // otherwise hide.
    cv::Ptr<qel::fitter::IShape> fit(const qel::fitter::ImagePtr& image, const cv::RotatedRect& rrect,
                                     const qel::fitter::QelKeyPoints& keypoints,
                                     const qel::fitter::ShapePose& pose) override {
        const double start = seconds(CLOCK_THREAD_CPUTIME_ID);
        cv::Ptr<qel::fitter::IShape> shape = inner_->fit(image, rrect, keypoints, pose);
        fit_seconds += seconds(CLOCK_THREAD_CPUTIME_ID) - start;
        ++fits;
        return shape;
    }
    // Both totals only grow; the benchmark makes a new wrapper for each iteration, so they start
    // from zero there.
    double fit_seconds = 0;
    long fits = 0;

private:
    cv::Ptr<qel::fitter::CNNFitterBase> inner_;
};

// The frames a run takes: the clip's, or its first ten when each benchmark runs once.
std::size_t framesTaken() {
    return static_cast<std::size_t>(bench_once::size(static_cast<std::int64_t>(frames().size()), 10));
}

// Plays the clip through a new tracker in each iteration and splits its CPU three ways: the fits,
// the rest of the calling thread, and the other threads.
void BM_FdaTrackerProcessFrame(benchmark::State& state) {
    if (frames().empty()) return state.SkipWithError("shared data not found");
    cv::setNumThreads(1);
    const bool legacy = state.range(0) != 0;
    const cv::Ptr<FDATracker> made = makeTracker(legacy);
    made->detector->detect(frames()[0], made->detection_settings.detection_params, cv::Mat());  // loaded and warm
    double calling = 0, process = 0, fit = 0;
    long count = 0, faces = 0, fits = 0;
    for (auto _ : state) {
        // A tracker carries state from frame to frame, so each iteration needs a fresh one.
        // Building it is kept out of the time; the detector and the fitter's network come from
        // made and stay loaded.
        state.PauseTiming();
        auto timed = cv::makePtr<TimedFitter>(made->face_state_tracker.fitter);
        FDATracker tracker(timed, legacy);
        tracker.detector = made->detector;
        tracker.detection_settings = made->detection_settings;
        tracker.tracking_settings = made->tracking_settings;
        state.ResumeTiming();
        const double thread0 = seconds(CLOCK_THREAD_CPUTIME_ID), process0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        for (std::size_t k = 0; k < framesTaken(); ++k) {
            // The second field grows by 33,000 per frame, so frame 3 carries 99,000.
            qel::fdatracker::Frame frame{frames()[k], static_cast<std::int64_t>(k) * 33000, static_cast<int>(k)};
            // Counts a face once for every frame it is returned in: one face over ten frames adds
            // 10.
            faces += static_cast<long>(tracker.processFrame(frame).size());
        }
        calling += seconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
        process += seconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
        fit += timed->fit_seconds;
        fits += timed->fits;
        count += static_cast<long>(framesTaken());
    }
    state.counters["calling_ms_per_frame"] = 1e3 * calling / count;
    state.counters["fit_ms_per_frame"] = 1e3 * fit / count;
    // Both terms are CPU time of the calling thread, so their difference is the tracker's own
    // work. The maximum avoids a division by zero when no face was returned.
    state.counters["own_ms_per_face"] = 1e3 * (calling - fit) / std::max(faces, 1L);
    // What the process used beyond the calling thread is put down to the detector, so any other
    // busy thread would be counted here too.
    state.counters["detector_thread_ms_per_frame"] = 1e3 * (process - calling) / count;
    state.counters["fits_per_frame"] = static_cast<double>(fits) / count;
    state.SetItemsProcessed(count);
}

// The baseline: detection and fits run one after the other in the calling thread's loop, with
// nothing carried between frames.
void BM_UldDetectAndMeshFitEveryFrame(benchmark::State& state) {
    if (frames().empty()) return state.SkipWithError("shared data not found");
    cv::setNumThreads(1);
    const cv::Ptr<FDATracker> made = makeTracker(false);
    long count = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < framesTaken(); ++k) {
            const auto& image = frames()[k];
            for (const auto& face : made->detector->detect(image, made->detection_settings.detection_params, cv::Mat())) {
                // An upright square around the centre of the face, with the width as both sides: a
                // 100 x 120 rectangle at (10, 20) gives centre (60, 80) and side 100.
                const cv::RotatedRect rrect(cv::Point2f(face.rect.x + face.rect.width * 0.5f, face.rect.y + face.rect.height * 0.5f),
                                            cv::Size2f(static_cast<float>(face.rect.width), static_cast<float>(face.rect.width)), 0);
                // Default key points and pose, so no fit starts from an earlier frame's result.
                benchmark::DoNotOptimize(made->face_state_tracker.fitter->fit(image, rrect, qel::fitter::QelKeyPoints(),
                                                                              qel::fitter::ShapePose()));
            }
            // Outside the face loop, so a frame without faces counts as well.
            ++count;
        }
    }
    state.SetItemsProcessed(count);
}

}  // namespace

// The argument is the legacy switch. The iteration count is fixed because one iteration already
// plays the whole run of frames.
BENCHMARK(BM_FdaTrackerProcessFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(2));
BENCHMARK(BM_UldDetectAndMeshFitEveryFrame)->Unit(benchmark::kMillisecond)->Iterations(1);
