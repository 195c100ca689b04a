// Emotions "version_2.0" and age and gender "version_3.0" on the portrait's face as the default
// capturer finds it, in paired rounds beside the same work done on the blocks directly (the
// aligned crop and the emotion block; the box crop, the gender block and the age block). One
// thread, pinned to one core:
//   taskset -c 5 build/release/bench_estimators --benchmark_filter=Version
#include <benchmark/benchmark.h>

#include <filesystem>

#include <opencv2/core/utility.hpp>

#include "capturer/capturer_tree.h"
#include "data/context/v2/ndarray.h"
#include "estimators/block_estimators.h"
#include "estimators/estimator_factories.h"
#include "face_geometry/aligned_crop.h"
#include "image/image_t.h"
#include "processing_block/processing_block.h"
#include "raw_sample/raw_sample.h"
#include "support/paired_timing.h"

namespace {

using qel::data::context::v2::Context;
using test_support::PairedTiming;

// Keeps the installation tree alive together with the portrait's samples, because the estimators
// and blocks created later read their configuration and model files from paths inside that tree.
// The samples are empty when no face was found, so each benchmark checks them before taking the
// first.
struct PortraitFace {
    capturer_test::CapturerTree tree;
    capturer_test::Samples samples;
    PortraitFace() {
        // Set before anything is captured or loaded and left in force for the timed rounds, so
        // neither side gains from OpenCV's own threads.
        cv::setNumThreads(1);
        tree.copyInstalledConf();
        // The opened capturer is a temporary that ends with this statement; only its samples are
        // kept.
        samples = capturer_test::captureEncoded(*tree.open("common_capturer_uld_mesh.xml"),
                                                capturer_test::photoFile("portrait.jpg"));
    }
    std::string block(const std::string& file) const { return tree.path().string() + "/share/processing_block/" + file; }
};

Context modelConfig(const std::string& path) {
    Context config;
    config["model_path"] = path;
    return config;
}

void BM_EmotionsVersion2(benchmark::State& state) {
    PortraitFace face;
    if (face.samples.empty() || !std::filesystem::exists(face.block("emotion_estimator/light/1.enc")))
        return state.SkipWithError("no portrait face or no emotion block file");
    // Both sides are built before the loop, so loading configuration and models stays out of the
    // timing.
    const auto v2 = murn::vultex::createEmotionsEstimator(face.tree.confPath("emotions_estimator_v2.xml").c_str());
    const auto block = murn::vultex::makeEmotionBlock(modelConfig(face.block("emotion_estimator/light/1.enc")));
    const murn::vultex::RawSample& sample = *face.samples[0];
    PairedTiming timing;
    // One iteration runs both forms, so the time the benchmark library prints covers the pair; the
    // counters below give each form alone.
    for (auto _ : state)
        timing.round([&] { benchmark::DoNotOptimize(v2->estimateEmotions(sample)); },
                     [&] {
                         // The crop is cut anew in each round because the estimator also starts
                         // from the whole sample; reusing one crop would leave the block side with
                         // less work.
                         cv::Mat transform;
                         const cv::Mat crop = qel::crop_by_fda::alignedCrop(
                             sample.image()->getRGB(), sample.keypoints(), 224, qel::crop_by_fda::FACE_CROP_INSIGHTFACE,
                             transform, true, true);
                         // A fresh context per round keeps an earlier round's results from
                         // reaching the block.
                         Context context;
                         qel::data::cvMatToBsm(context["image"], crop, false);
                         block->process(context);
                         benchmark::DoNotOptimize(context);
                     });
    state.counters["version_2_ms"] = timing.firstMs();
    state.counters["block_ms"] = timing.secondMs();
    // Above 1, the estimator took longer than the bare crop and block.
    state.counters["version_2_over_block"] = timing.firstOverSecond();
}

void BM_AgeGenderVersion3(benchmark::State& state) {
    PortraitFace face;
    if (face.samples.empty()) return state.SkipWithError("no portrait face");
    const auto v3 = murn::vultex::createAgeGenderEstimator(face.tree.confPath("age_gender_estimator_v3.xml").c_str());
    const auto gender = murn::vultex::makeGenderBlock(modelConfig(face.block("gender_estimator/light/1.enc")));
    const auto age = murn::vultex::makeAgeBlock(modelConfig(face.block("age_estimator/light/1.enc")));
    const murn::vultex::RawSample& sample = *face.samples[0];
    PairedTiming timing;
    for (auto _ : state)
        timing.round([&] { benchmark::DoNotOptimize(v3->estimateAgeGender(sample)); },
                     [&] {
                         const cv::Mat rgb = sample.image()->getRGB();
                         // One crop serves both blocks, so its cost is counted once per round.
                         const cv::Mat crop = murn::vultex::AgeGenderEstimatorV3::faceImage(rgb, sample.rrect(), 0);
                         Context context;
                         qel::data::cvMatToBsm(context["image"], crop, false);
                         gender->process(context);
                         // The age block runs on the context the gender block has just used.
                         // Dropping "objects" while keeping "image" lets it start from the same
                         // crop without what the first block left under that key.
                         context.erase("objects");
                         age->process(context);
                         benchmark::DoNotOptimize(context);
                     });
    state.counters["version_3_ms"] = timing.firstMs();
    state.counters["blocks_ms"] = timing.secondMs();
    state.counters["version_3_over_blocks"] = timing.firstOverSecond();
}

BENCHMARK(BM_EmotionsVersion2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgeGenderVersion3)->Unit(benchmark::kMillisecond);

}  // namespace
