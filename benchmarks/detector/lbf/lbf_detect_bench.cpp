// LBF detection on a 640 x 480 frame with three drawn faces, with the tests' detector file
// (65 depth-2 trees, 32 x 32 verifier), upright only and with the seven turn angles.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <opencv2/core.hpp>

#include "detector/lbf/lbf_detector_loader.h"
#include "detector/lbf/lbf_scene.h"
#include "image/image_builders.h"

namespace {

// state.range(0): 1 with the turn angles.
void BM_LbfDetect(benchmark::State& state) {
    cv::setNumThreads(1);
    const std::string path = "/tmp/vultex_lbf_bench_detector.bin";
    vultex_test::lbf::writeFile(path, lbf_scene::DetectorFile().bytes());
    const qel::detector::LbfDetectorShare share(path);
    std::remove(path.c_str());
    cv::Mat scene = lbf_scene::blankScene();
    lbf_scene::drawFace(scene, {40, 40}, 64, 0);
    lbf_scene::drawFace(scene, {200, 60}, 104, 0);
    lbf_scene::drawFace(scene, {420, 250}, 170, 20);
    const auto image = imaget::fromMat(scene, false, false);
    qel::detector::DetectionParams params;
    params.with_angles = state.range(0) != 0;
    for (auto _ : state) benchmark::DoNotOptimize(share.get()->detect(image, params, cv::Mat()).data());
}

}  // namespace

BENCHMARK(BM_LbfDetect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
