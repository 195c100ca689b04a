// The detector and the fitter over processing blocks ("pb_fd", "pb_ff") beside the engines they
// stand for, in paired rounds: the FLD capturer with "pb_fd" over the "uld" block against the
// installed ULD capturer (both with the FDA fitter) capturing the group photo, both running all three
// parts (no "min_size": the block's precision level 4; the ULD detector with a smallest face of
// 2 pixels). Each ULD capturer part runs a face and a masked-face network, a block part only the
// face network: the argument 0 switches the capturer's masked-face networks off
// ("mask_score_threshold" 1), so that both sides run the same three face networks; 1 runs the
// capturer as installed. "pb_ff" against
// the FDA fitter fitting the portrait's face. One thread, pinned to one core:
//   taskset -c 5 build/release/bench_capturer --benchmark_filter=Block
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "capturer/block_bridges.h"
#include "capturer/capturer_tree.h"
#include "config/config_with_overrides.h"
#include "data/context/v2/ndarray.h"
#include "fitter/cnn_fitter.h"
#include "image/image_builders.h"
#include "image/image_t.h"
#include "block_factory/block_factory.h"
#include "support/paired_timing.h"

namespace {

using test_support::PairedTiming;

void BM_BlockDetectorCapture(benchmark::State& state) {
    cv::setNumThreads(1);
    capturer_test::CapturerTree tree;
    tree.copyInstalledConf();
    tree.write("pb_fd_capturer.yml",
               "capturer_impl_name: fld_capturer\ncapturer_type: frontal\ndownscale_rawsamples_to_preferred_size: 0\n"
               "detector_type: pb_fd\nmodification: uld\nfitter_type: fda\n"
               "fda_file: share/vultex/models/fitter_fda.bin\nnum_threads: 1\n");
    const auto block = tree.open("pb_fd_capturer.yml");
    const bool masked_face_networks = state.range(0) != 0;
    const auto uld = tree.open("common_capturer_uld_fda.xml", {"min_size", "mask_score_threshold"},
                               {2, masked_face_networks ? 0.7 : 1.0});
    const cv::Mat bgr = cv::imread(image_test::sharedPath("data/photos/group_photo.jpg"), cv::IMREAD_COLOR);
    std::size_t faces = 0, uld_faces = 0;
    PairedTiming timing;
    for (auto _ : state)
        timing.round([&] { faces = capturer_test::captureBgr(*block, bgr).size(); },
                     [&] { uld_faces = capturer_test::captureBgr(*uld, bgr).size(); });
    state.counters["faces"] = double(faces);
    state.counters["uld_faces"] = double(uld_faces);
    state.counters["pb_fd_ms"] = timing.firstMs();
    state.counters["uld_ms"] = timing.secondMs();
    state.counters["pb_fd_over_uld"] = timing.firstOverSecond();
    state.counters["pb_fd_over_uld_cpu"] = timing.firstOverSecondCpu();
}

// The detector's own cost: "pb_fd" detecting the group photo beside the "uld" block run on the
// photo's RGB form directly.
void BM_BlockDetectorOverItsBlock(benchmark::State& state) {
    cv::setNumThreads(1);
    capturer_test::CapturerTree tree;
    const std::string root = tree.path().string() + "/";
    cv::FileStorage storage("%YAML:1.0\n---\nmodification: uld\n", cv::FileStorage::READ | cv::FileStorage::MEMORY);
    const murn::vultex::ConfigWithOverrides config(&storage, 0, nullptr, nullptr);
    murn::vultex::ProcessingBlockFaceDetector detector(root, config);
    murn::vultex::zqu::ProcessingBlock block(murn::vultex::ProcessingBlockFaceDetector::blockConfig(root, config), root);
    const auto image = imaget::fromMat(cv::imread(image_test::sharedPath("data/photos/group_photo.jpg"), cv::IMREAD_COLOR),
                                       false, true);
    const cv::Mat rgb = image->getRGB();
    std::vector<qel::DetectedRect> records;
    PairedTiming timing;
    for (auto _ : state)
        timing.round([&] { detector.detect(image, records, false); },
                     [&] {
                         qel::data::context::v2::Context context;
                         qel::data::cvMatToBsm(context["image"], rgb, false);
                         block.process(context);
                         benchmark::DoNotOptimize(context);
                     });
    state.counters["faces"] = double(records.size());
    state.counters["pb_fd_ms"] = timing.firstMs();
    state.counters["block_ms"] = timing.secondMs();
    state.counters["pb_fd_over_block"] = timing.firstOverSecond();
}

void BM_BlockFitter(benchmark::State& state) {
    cv::setNumThreads(1);
    capturer_test::CapturerTree tree;
    tree.copyInstalledConf();
    const auto capturer = tree.open("common_capturer_uld_fda.xml");
    const capturer_test::Samples samples = capturer_test::captureEncoded(*capturer, capturer_test::photoFile("portrait.jpg"));
    if (samples.empty()) return state.SkipWithError("no face on the portrait");
    const std::string root = tree.path().string() + "/";
    cv::FileStorage storage("%YAML:1.0\n---\nfitter_type: pb_ff\n", cv::FileStorage::READ | cv::FileStorage::MEMORY);
    const murn::vultex::ConfigWithOverrides config(&storage, 0, nullptr, nullptr);
    murn::vultex::ProcessingBlockFaceFitter block(root, config);
    qel::fitter::CNNFitter fitter(qel::fitter::FITTER_ID_FDA, root + "share/vultex/models/fitter_fda.bin", false, false);
    const auto image = samples[0]->image();
    const cv::RotatedRect region = samples[0]->rrect();
    PairedTiming timing;
    for (auto _ : state)
        timing.round([&] { benchmark::DoNotOptimize(block.fit(image, region, 0.0f)); },
                     [&] { benchmark::DoNotOptimize(fitter.fit(image, region, 0.0f)); });
    state.counters["pb_ff_ms"] = timing.firstMs();
    state.counters["fda_fitter_ms"] = timing.secondMs();
    state.counters["pb_ff_over_fda_fitter"] = timing.firstOverSecond();
    state.counters["pb_ff_over_fda_fitter_cpu"] = timing.firstOverSecondCpu();
}

BENCHMARK(BM_BlockDetectorCapture)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockDetectorOverItsBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockFitter)->Unit(benchmark::kMillisecond);

}  // namespace
