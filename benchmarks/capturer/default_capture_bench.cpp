// The installed default capturer on a set of photos (as decoded) against one pass of the public
// RFB-640 face network through OpenCV's dnn at 640 x 480 on the same photos (resize, blob,
// forward), in paired rounds: each round captures every photo and runs the network on every
// photo, which goes first alternating. Argument 0: the six face-api group photos (1920 wide,
// scripts/fetch_test_data.sh, VULTEX_GROUP_PHOTOS); 1: the shared photos (480 to 681 wide, where
// all three engines run). One thread, pinned to one core:
//   taskset -c 3 build/release/bench_capturer --benchmark_filter=DefaultCapture
// The same photos, or (argument 2) the upright copies of the roll test's faces, captured by the
// mesh (default) or the FDA capturer file with the fitter's refits of faces turned in the image
// plane against single fits, paired the same way:
//   taskset -c 3 build/release/bench_capturer --benchmark_filter=RollRefit
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "capturer/capturer_tree.h"
#include "capturer/turned_faces.h"
#include "detector/photo_faces.h"
#include "fitter/cnn_fitter.h"
#include "support/benchmark_once.h"
#include "support/paired_timing.h"

namespace {

using capturer_test::kOrlPeople;
using capturer_test::rollOrlFace;
using capturer_test::rollPortrait;
using capturer_test::turnedCopy;
using test_support::PairedTiming;

// The portrait and the ORL faces as the roll test prepares them (two of them when run once), each
// turned by 0 degrees on its canvas; none when one cannot be read.
std::vector<cv::Mat> uprightRollFaces() {
    std::vector<cv::Mat> faces{rollPortrait()};
    const auto people = static_cast<int>(bench_once::size(kOrlPeople, 2));
    for (int person = 1; person <= people; ++person) faces.push_back(rollOrlFace(person));
    for (cv::Mat& face : faces) {
        if (face.empty()) return {};
        face = turnedCopy(face, 0).image;
    }
    return faces;
}

// The photos of argument 0 (the group photos: 0, the shared ones: 1, the upright roll faces: 2),
// decoded; none when they are not there (the group photos not fetched), and the benchmark is
// skipped.
std::vector<cv::Mat> benchPhotos(benchmark::State& state) {
    cv::setNumThreads(1);
    if (state.range(0) == 2) {
        std::vector<cv::Mat> faces = uprightRollFaces();
        if (faces.empty()) state.SkipWithError("the portrait or an ORL face cannot be read");
        return faces;
    }
    const bool group_photos = state.range(0) == 0;
    const char* folder = std::getenv("VULTEX_GROUP_PHOTOS");
    if (group_photos && !folder) {
        state.SkipWithError("VULTEX_GROUP_PHOTOS is not set (scripts/fetch_test_data.sh)");
        return {};
    }
    std::vector<cv::Mat> photos;
    for (const auto& photo : group_photos ? detector_test::groupPhotoFaces() : detector_test::photoFaces())
        photos.push_back(cv::imread(group_photos ? std::string(folder) + "/" + photo.name
                                                 : image_test::sharedPath("data/photos/" + photo.name),
                                    cv::IMREAD_COLOR));
    return photos;
}

std::size_t captureAll(murn::vultex::Capturer& capturer, const std::vector<cv::Mat>& photos) {
    std::size_t faces = 0;
    for (const cv::Mat& bgr : photos) faces += capturer_test::captureBgr(capturer, bgr).size();
    return faces;
}

void BM_DefaultCaptureOverRfb640Dnn(benchmark::State& state) {
    const std::vector<cv::Mat> photos = benchPhotos(state);
    if (photos.empty()) return;
    capturer_test::CapturerTree tree;
    tree.copyInstalledConf();
    const auto capturer = tree.open("common_capturer_uld_mesh.xml");
    cv::dnn::Net net = cv::dnn::readNetFromONNX(image_test::sharedPath("models/ultraface/version-RFB-640.onnx"));
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    const auto pass = [&](const cv::Mat& bgr) {
        cv::Mat input;
        cv::resize(bgr, input, cv::Size(640, 480), 0, 0, cv::INTER_LINEAR);
        net.setInput(cv::dnn::blobFromImage(input, 1.0 / 128, cv::Size(), cv::Scalar(127, 127, 127), true, false));
        std::vector<cv::Mat> outputs;
        net.forward(outputs, net.getUnconnectedOutLayersNames());
        benchmark::DoNotOptimize(outputs.data());
    };
    std::size_t faces = 0;
    PairedTiming timing;
    for (auto _ : state)
        timing.round(
            [&] { faces = captureAll(*capturer, photos); },
            [&] {
                for (const cv::Mat& bgr : photos) pass(bgr);
            });
    state.counters["faces"] = double(faces);
    state.counters["capture_ms"] = timing.firstMs();
    state.counters["rfb640_dnn_ms"] = timing.secondMs();
    state.counters["capture_over_rfb640"] = timing.firstOverSecond();
    state.counters["capture_over_rfb640_cpu"] = timing.firstOverSecondCpu();
}

BENCHMARK(BM_DefaultCaptureOverRfb640Dnn)->ArgName("shared_photos")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(bench_once::minTime(5));

// range(1): 0 the mesh capturer file (the default), 1 the FDA one.
void BM_RollRefitOverSingleFit(benchmark::State& state) {
    const std::vector<cv::Mat> photos = benchPhotos(state);
    if (photos.empty()) return;
    capturer_test::CapturerTree tree;
    tree.copyInstalledConf();
    const auto capturer = tree.open(state.range(1) == 0 ? "common_capturer_uld_mesh.xml" : "common_capturer_uld_fda.xml");
    std::size_t refit_faces = 0, single_faces = 0;
    PairedTiming timing;
    for (auto _ : state)
        timing.round(
            [&] {
                qel::fitter::setRollRefitForTesting(true);
                refit_faces = captureAll(*capturer, photos);
            },
            [&] {
                qel::fitter::setRollRefitForTesting(false);
                single_faces = captureAll(*capturer, photos);
            });
    qel::fitter::setRollRefitForTesting(true);
    state.counters["faces"] = double(refit_faces);
    state.counters["single_fit_faces"] = double(single_faces);
    state.counters["refit_ms"] = timing.firstMs();
    state.counters["single_fit_ms"] = timing.secondMs();
    state.counters["refit_over_single"] = timing.firstOverSecond();
    state.counters["refit_over_single_cpu"] = timing.firstOverSecondCpu();
}

BENCHMARK(BM_RollRefitOverSingleFit)
    ->ArgNames({"photo_set", "fda"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(bench_once::minTime(5));
// A round of the roll faces takes seconds: five rounds, however long they take.
BENCHMARK(BM_RollRefitOverSingleFit)
    ->ArgNames({"photo_set", "fda"})
    ->ArgsProduct({{2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench_once::iterations(5));

}  // namespace
