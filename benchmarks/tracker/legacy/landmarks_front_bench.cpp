// The legacy tracker's front on a moving portrait (ULD detector, mesh fitter): one track and
// landmark fit per frame, beside detecting with ULD and fitting the mesh on every frame.
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>

#include "detector/uld/uld_adapter.h"
#include "fitter/cnn_fitter.h"
#include "image/image_builders.h"
#include "tracker/legacy/landmarks_front.h"
#include "tracker/legacy/scene_frames.h"

namespace {

constexpr int kFrontFrames = 40;
const std::string kModels = VULTEX_BINARY_DIR "/share/vultex/models/";

// Builds all frames before timing starts. The shift grows from 0 to 20 pixels and then falls back:
// frame 19 is shifted by 19, frame 20 by 20, frame 21 by 19 and frame 39 by 1. Going from frame 39
// to frame 0 is therefore also a 1 pixel step, and the benchmarks can wrap around without a jump.
std::vector<std::shared_ptr<imaget::ImageT>> portraitFrames() {
    const cv::Mat portrait = cv::imread(VULTEX_SHARED_DIR "/data/photos/portrait.jpg");
    std::vector<std::shared_ptr<imaget::ImageT>> out;
    for (int n = 0; n < kFrontFrames; ++n)
        out.push_back(imaget::fromMat(
            legacy_tracker_test::shifted(portrait, static_cast<float>(n < kFrontFrames / 2 ? n : kFrontFrames - n), 0), false,
            false));
    return out;
}

// Makes a new detector on each call, so the two benchmarks share the same settings but no detector
// instance.
cv::Ptr<qel::UldAdapter> uld() {
    return cv::makePtr<qel::UldAdapter>(kModels + "uld_part1.bin", kModels + "uld_part2.bin", kModels + "uld_part3.bin",
                                        "uld-part1", "uld-part2", "uld-part3", qel::cnn::RuntimeSettings(), 0, 0.7f,
                                        0.3f, 0.7f, 0.7f, 50.0f);
}

cv::Ptr<qel::fitter::IFitter> mesh() {
    return cv::makePtr<qel::fitter::CNNFitter>(qel::fitter::FITTER_ID_MESH, kModels + "fitter_mesh.bin", false, false);
}

void BM_FrontTrackAndFitLandmarks(benchmark::State& state) {
    const auto frames = portraitFrames();
    libkoratracker::TrackerParams params;
    params.trackingMethod = 3;
    params.noDetectionThread = true;  // detection only while no head is tracked
    params.faceDetector = uld();
    qel::FaceTrackerAndSeparateLandmarksDetection front(mesh(), params, cv::Size(), 0);
    // The first frame is tracked outside the timed loop, because no head is tracked yet and this
    // call has to run the detector. The loop then starts at frame 1.
    front.track(frames[0]);
    std::size_t n = 1, faces = 0;
    for (auto _ : state) {
        const auto tracked = front.track(frames[n % kFrontFrames]);
        std::vector<libkoratracker::FittedPoints> points;
        faces += front.fitLandmarks(frames[n % kFrontFrames], {}, tracked, 0, points).size();
        // Hands the points fitted on this frame back before the next track call, so this step
        // belongs to the measured cost of a frame.
        front.setFittedPoints(points, 0);
        ++n;
    }
    // n started at 1, so n - 1 is the number of timed frames and the counter is the mean number of
    // fitted faces per frame.
    state.counters["faces"] = static_cast<double>(faces) / static_cast<double>(n - 1);
}
BENCHMARK(BM_FrontTrackAndFitLandmarks)->Unit(benchmark::kMillisecond);

void BM_UldDetectAndMeshFitEveryFrame(benchmark::State& state) {
    const auto frames = portraitFrames();
    const auto detector = uld();
    const auto fitter = mesh();
    std::size_t n = 0, faces = 0;
    for (auto _ : state) {
        for (const auto& face : detector->detect(frames[n % kFrontFrames], qel::detector::DetectionParams(), cv::Mat())) {
            // The fitter takes a centre and a size, so the centre is the midpoint of two corners:
            // corners (100, 100) and (220, 220) give (160, 160). The fit result is dropped, since
            // only its time matters here.
            fitter->fit(frames[n % kFrontFrames], cv::RotatedRect((face.rect.tl() + face.rect.br()) * 0.5,
                                                               face.rect.size(), 0),
                        qel::fitter::QelKeyPoints(), 0.0f);
            ++faces;
        }
        ++n;
    }
    // Here n started at 0, so it equals the number of timed frames without a correction.
    state.counters["faces"] = static_cast<double>(faces) / static_cast<double>(n);
}
BENCHMARK(BM_UldDetectAndMeshFitEveryFrame)->Unit(benchmark::kMillisecond);

}  // namespace
