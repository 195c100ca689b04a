// The video worker's estimator blocks, its depth stage and its frame rate with them on:
// - BM_AgeGenderBlockAgainstDirect: age and gender of 8 tracked faces (the portrait's and T1's
//   samples) through the worker's block, one cycle a face as one estimator thread runs them,
//   against the installed estimator's estimateAgeGender on the same samples; paired rounds (block
//   and direct alternating on one core), the median ratio of the direct time over the block's as
//   estimates_per_second_ratio (at least 0.9 wanted);
// - BM_DepthStageAgainstEstimate: the depth stage's work for one track (the map of its frame handed
//   to the shared surface-fit estimator) against the estimate alone on the same sample and map
//   (the made relief scene, 320 x 240 at scale 2); paired, stage_over_estimate (at most 1.1
//   wanted).
// Frames a second with estimators and active liveness on against off: video_worker_bench.cpp.
// Run pinned: taskset -c 3 build/release/bench_video_worker --benchmark_filter='AgeGender|DepthStage'
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capturer/capturer_factory.h"
#include "estimators/estimator_factories.h"
#include "image/image_builders.h"
#include "image/raw_image_format.h"
#include "liveness/depth_liveness_simple.h"
#include "liveness/liveness_factories.h"
#include "liveness/scene_samples.h"
#include "support/benchmark_once.h"
#include "support/paired_timing.h"
#include "video_worker/estimator_blocks.h"
#include "video_worker/libkora_video_worker.h"
#include "video_worker/worker_tree.h"

namespace liveness_estimators_bench {

using namespace murn::vultex::libkoravideoworker;

const video_worker_test::WorkerTree& tree() {
    static const video_worker_test::WorkerTree made(true);
    return made;
}

std::vector<murn::vultex::RawSample> photoSamples() {
    auto capturer = murn::vultex::createCapturer(tree().confPath("common_capturer_uld_mesh.xml").c_str(), 0, nullptr,
                                                 nullptr);
    std::vector<murn::vultex::RawSample> out;
    for (const char* name : {"portrait.jpg", "liveness_image_T1.jpg"}) {
        const cv::Mat photo = cv::imread(std::string(VULTEX_SHARED_DIR "/data/photos/") + name);
        std::vector<void*> found;
        const murn::vultex::RawImageArgs raw{photo.data, photo.cols, photo.rows, irawimage::FORMAT_BGR, false, 0, 0, 0, 0};
        capturer->capture(raw, &found, [](void* o, void** s, std::uint64_t n) {
            static_cast<std::vector<void*>*>(o)->assign(s, s + n);
        });
        for (void* s : found) {
            std::unique_ptr<murn::vultex::apiObject> owned(static_cast<murn::vultex::apiObject*>(s));
            out.push_back(dynamic_cast<murn::vultex::RawSample&>(*owned));
        }
    }
    return out;
}

// One stream of tracked faces, each with a best sample.
class Faces : public FaceLists {
public:
    std::int32_t streamsCount() const override { return 1; }
    boost::mutex& facesMutex(std::int32_t) override { return mutex_; }
    const std::vector<cv::Ptr<TrackedFace>>& faces(std::int32_t) override { return faces_; }
    bool estimatesEnabled(std::int32_t, EstimateKind) const override { return true; }
    // Faces with the samples in turn, none estimated yet.
    void reset(const std::vector<murn::vultex::RawSample>& samples, int count) {
        faces_.clear();
        for (int i = 0; i < count; ++i) {
            auto f = cv::makePtr<TrackedFace>();
            f->best_quality_init = true;
            f->best_quality = 1;
            f->best_quality_sample = samples[static_cast<std::size_t>(i) % samples.size()];
            faces_.push_back(f);
        }
    }

private:
    boost::mutex mutex_;
    std::vector<cv::Ptr<TrackedFace>> faces_;
};

void BM_AgeGenderBlockAgainstDirect(benchmark::State& state) {
    const auto samples = photoSamples();
    if (samples.empty()) return state.SkipWithError("no face found in the shared photos");
    const auto estimator =
        murn::vultex::createAgeGenderEstimator(tree().confPath("age_gender_estimator.xml").c_str());
    const EstimatorBlock<AgeGenderFields>::Estimate estimate = [&](const murn::vultex::RawSample& s) {
        return estimator->estimateAgeGender(s);
    };
    constexpr int kFaces = 8;
    Faces faces;
    test_support::PairedTiming timing;
    for (auto _ : state) {
        state.PauseTiming();
        faces.reset(samples, kFaces);
        EstimatorBlock<AgeGenderFields> block(1);
        state.ResumeTiming();
        timing.round(
            [&] {
                std::int64_t now = 0;
                while (block.cycle(faces, estimate, ++now)) {
                }
            },
            [&] {
                for (int i = 0; i < kFaces; ++i) {
                    benchmark::DoNotOptimize(estimator->estimateAgeGender(samples[static_cast<std::size_t>(i) % samples.size()]));
                }
            });
    }
    state.counters["block_ms"] = timing.firstMs();
    state.counters["direct_ms"] = timing.secondMs();
    state.counters["estimates_per_second_ratio"] = 1 / timing.firstOverSecond();
}

void BM_DepthStageAgainstEstimate(benchmark::State& state) {
    const auto made = murn::vultex::createDepthLivenessEstimator(tree().confPath("depth_liveness_estimator.xml").c_str(),
                                                                 0, nullptr, nullptr);
    const auto& estimator = dynamic_cast<const murn::vultex::DepthLivenessEstimator&>(*made);
    const murn::vultex::RawSample sample = liveness_test::sceneSample();
    const cv::Mat relief = depth_scenes::depthMap(depth_scenes::Surface::kFaceRelief, liveness_test::kMapSize);
    const murn::vultex::DepthMap map = liveness_test::sceneMap(relief);
    Frame frame;
    frame.depth_frame.matrix = relief;
    frame.depth_frame.depth_map_2_image_scale_x = map.depth_map_2_image_scale_x;
    frame.depth_frame.depth_map_2_image_scale_y = map.depth_map_2_image_scale_y;
    frame.depth_frame.horizontal_fov = map.horizontal_fov;
    frame.depth_frame.vertical_fov = map.vertical_fov;
    frame.depth_frame.depth_unit_in_millimeters = map.depth_unit_in_millimeters;
    boost::mutex mutex;
    test_support::PairedTiming timing;
    constexpr int kTracks = 20;
    for (auto _ : state) {
        timing.round(
            [&] {
                for (int i = 0; i < kTracks; ++i) {
                    benchmark::DoNotOptimize(depthLivenessVerdict(estimator, mutex, sample, frame));
                }
            },
            [&] {
                for (int i = 0; i < kTracks; ++i) benchmark::DoNotOptimize(estimator.estimateLiveness(sample, map));
            });
    }
    state.counters["stage_per_track_ms"] = timing.firstMs() / kTracks;
    state.counters["estimate_ms"] = timing.secondMs() / kTracks;
    state.counters["stage_over_estimate"] = timing.firstOverSecond();
}

}  // namespace liveness_estimators_bench

BENCHMARK(liveness_estimators_bench::BM_AgeGenderBlockAgainstDirect)->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(20));
BENCHMARK(liveness_estimators_bench::BM_DepthStageAgainstEstimate)->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(50));
