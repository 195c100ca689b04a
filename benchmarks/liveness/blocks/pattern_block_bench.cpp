// The pattern detection block as the factory makes it (the build's face-mesh fitter) on 300
// frames of 640 x 480: the T1 photo still, its five landmarks found once by the mesh fitter block.
// One thread; reported, no peer.
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data/context/v2/ndarray.h"
#include "block_factory/block_factory.h"
#include "support/benchmark_once.h"

namespace {

using qel::data::context::v2::Context;

// Builds the whole input before timing: the landmarks are fitted once on the still and then shared
// by value of position across the 300 frames, since the picture does not move.
Context patternVideo() {
    cv::Mat bgr = cv::imread(std::string(VULTEX_SHARED_DIR) + "/data/photos/liveness_image_T1.jpg"), rgb;
    // The photo is forced to 640 x 480 whatever its proportions, and the landmarks are fitted
    // afterwards, so they are in the coordinates of the resized picture.
    cv::resize(bgr, bgr, {640, 480}, 0, 0, cv::INTER_AREA);
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    Context fitter_config;
    fitter_config["unit_type"] = std::string("FACE_FITTER");
    fitter_config["modification"] = std::string("mesh");
    fitter_config["without_objects"] = true;
    murn::vultex::zqu::ProcessingBlock fitter(fitter_config, VULTEX_BINARY_DIR);
    Context fitted;
    qel::data::cvMatToBsm(fitted["image"], rgb, true);
    fitter.process(fitted);
    Context face;
    // Only these five named points are carried over from the first fitted object; the rest of the
    // fitter's output is left behind.
    for (const char* name : {"left_eye", "right_eye", "nose", "mouth_left", "mouth_right"})
        face["keypoints"][name] = fitted.at("objects").at(0).at("keypoints").at(name);
    Context video;
    for (int i = 0; i < 300; ++i) {
        Context frame;
        qel::data::cvMatToBsm(frame["image"], rgb, true);
        frame["objects"].push_back(face);
        video["video_frames"].push_back(std::move(frame));
        // The pattern switches every ten frames: frames 0 to 9 give 0.0, 10 to 19 give 1.0, 20 to
        // 29 give 0.0 again. The 300 frames hold 15 full periods.
        video["pattern"].push_back((i / 10) % 2 ? 1.0 : 0.0);
        // Timestamps rise by a constant 33, from 0 to 299 * 33 = 9867.
        video["pts"].push_back(static_cast<long long>(i * 33));
    }
    return video;
}

void PatternBlock_300Frames(benchmark::State& state) {
    cv::setNumThreads(1);
    Context config;
    config["unit_type"] = std::string("PATTERN_DETECTOR");
    murn::vultex::zqu::ProcessingBlock block(config, VULTEX_BINARY_DIR);
    // One context serves all iterations. From the second pass on it already holds the previous
    // pattern_result, and the counter after the loop reads what the last pass left.
    Context video = patternVideo();
    for (auto _ : state) {
        block.process(video);
        benchmark::DoNotOptimize(video.at("pattern_result").at("confidence").get<double>());
    }
    state.counters["confidence"] = video.at("pattern_result").at("confidence").get<double>();
}
BENCHMARK(PatternBlock_300Frames)->Unit(benchmark::kMillisecond)->Iterations(bench_once::iterations(3));

}  // namespace
