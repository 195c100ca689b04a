// Fits against the bare forward runs of their networks, one thread, on the portrait's face:
// the mesh fit against one run of the mesh network, the iris fit against two runs of the
// iris network, and the FDA fit on a writer-made network against one run of it. The bare runs
// see the crops the fitters cut (for the iris a square around a pupil). OpenCV works on the
// calling thread.
// Run pinned to one core, fit and peer interleaved:
//   taskset -c 2 bench_fitter --benchmark_enable_random_interleaving=true --benchmark_repetitions=12
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>

#include "cnn/labels.h"
#include "inference/network/load_network.h"
#include "fitter/cnn_fitter.h"
#include "fitter/fitter_models.cpp"  // the tests' model files, built into this binary
#include "fitter/iris_fitter.h"
#include "fitter/photo_marks.h"
#include "image/image_builders.h"
#include <opencv2/imgproc.hpp>

namespace {

using namespace qel::fitter;
namespace nw = qel::tools::network_writer;

// About a millisecond of forward work on the FDA input: 9216 -> 512 -> 256 -> 70.
std::string fdaNetwork() {
    const auto linear = [](int in, int out) {
        std::vector<float> weights(std::size_t(in) * out);
        for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = float(int(i % 7) - 3) * 1e-3f;
        return nw::ModuleRecord{qel::cnn::labels::linear, {in, 1, 1}, {out, 1, 1}, {in, out},
                                {{{out, in}, weights}, {{out}, std::vector<float>(out, 0.5f)}}, {}, {}};
    };
    const nw::ModuleRecord view{qel::cnn::labels::view, {1, 96, 96}, {9216, 1, 1}, {}, {}, {}, {}};
    return fitter_test::networkOf({1, 96, 96}, {70, 1, 1}, {view, linear(9216, 512), linear(512, 256), linear(256, 70)});
}

struct Setup {
    fitter_test::ModelFolder folder;
    std::string mesh_network = fitter_test::meshNetwork();
    std::string iris_network = fitter_test::irisNetwork();
    std::string fda_network = fdaNetwork();
    CNNFitter mesh{1, folder.install(1, mesh_network, "mesh.bin"), false, false};
    IrisFitter iris{2, folder.install(2, iris_network, "iris.bin"), qel::cnn::RuntimeSettings(), false};
    CNNFitter fda{0, folder.install(0, fda_network, "fda.bin"), false, false};
    ImagePtr image = imaget::fromMat(fitter_test::loadPhoto("portrait.jpg"), false, true);
    cv::Ptr<IShape> mesh_shape = mesh.fit(image, fitter_test::kPortraitFace.box, {}, 0.f);
};

Setup& setup() {
    cv::setNumThreads(1);  // OpenCV's warps and conversions on the calling thread too
    static Setup instance;
    return instance;
}

// The crop map of the fitters for the portrait's face box: larger side s, crop side `crop`,
// `room` times s, squeezed by v, centre raised by `raise` times s.
cv::Matx23f cropMap(int crop, float room, float squeeze, float raise, float rr_size) {
    const cv::Rect& box = fitter_test::kPortraitFace.box;
    const float s = float(std::max(box.width, box.height)), q = room * s / rr_size, c = (crop - 1) / 2.f;
    const cv::Point2f centre(box.x + box.width / 2.f, box.y + box.height / 2.f - raise * s);
    return {squeeze * q, 0, centre.x - c * squeeze * q, 0, q, centre.y - c * q};
}

// What the fitters feed their networks: the mesh crop in RGB, the FDA crop in gray, and for the
// iris a square around the left pupil.
cv::Mat networkInput(int channels, int side) {
    const cv::Mat photo = fitter_test::loadPhoto("portrait.jpg");
    cv::Mat input;
    if (side == 192) {
        cv::warpAffine(photo, input, cropMap(192, 1.5f, 0.85f, 0.1f, 192), {192, 192},
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        cv::cvtColor(input, input, cv::COLOR_BGR2RGB);
    } else if (channels == 1) {
        cv::cvtColor(photo, input, cv::COLOR_BGR2GRAY);
        cv::warpAffine(input, input, cropMap(96, 1, 1, 0, 70), {96, 96}, cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    } else {
        const cv::Point2f pupil = fitter_test::kPortraitFace.left_pupil;
        cv::resize(photo(cv::Rect(int(pupil.x) - 30, int(pupil.y) - 30, 60, 60)), input, {side, side});
        cv::cvtColor(input, input, cv::COLOR_BGR2RGB);
    }
    return input;
}

void bareRuns(benchmark::State& state, const std::string& plain_network, int runs) {
    std::istringstream bytes(plain_network);
    const cv::Ptr<qel::cnn::Module> network = qel::cnn::loadNetwork(bytes, {});
    qel::cnn::Workspace workspace;
    qel::cnn::Tensor input, output;
    input.resize(network->input_size(), &workspace);
    const int channels = int(network->input_size().channels);
    const cv::Mat picture = networkInput(channels, int(network->input_size().cols));
    const float scale = channels == 1 ? 1 / 255.f : 2 / 255.f, offset = channels == 1 ? 0.f : -1.f;
    for (std::uint64_t i = 0; i < input.size().total(); ++i) input.data()[i] = picture.data[i] * scale + offset;
    for (auto _ : state)
        for (int run = 0; run < runs; ++run) {
            network->forward(input, output, &workspace);
            benchmark::DoNotOptimize(output.data());
        }
}

void MeshFit(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) benchmark::DoNotOptimize(s.mesh.fit(s.image, fitter_test::kPortraitFace.box, {}, 0.f));
}
void MeshBareRun(benchmark::State& state) { bareRuns(state, setup().mesh_network, 1); }

void IrisFit(benchmark::State& state) {
    Setup& s = setup();
    const QelKeyPoints keypoints = s.mesh_shape->getKeyPoints();
    for (auto _ : state) benchmark::DoNotOptimize(s.iris.fit(s.image, s.mesh_shape->getRect(), keypoints, 0.f));
}
void IrisTwoBareRuns(benchmark::State& state) { bareRuns(state, setup().iris_network, 2); }

void FdaFit(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) benchmark::DoNotOptimize(s.fda.fit(s.image, fitter_test::kPortraitFace.box, {}, 0.f));
}
void FdaBareRun(benchmark::State& state) { bareRuns(state, setup().fda_network, 1); }

BENCHMARK(MeshFit)->Unit(benchmark::kMillisecond);
BENCHMARK(MeshBareRun)->Unit(benchmark::kMillisecond);
BENCHMARK(IrisFit)->Unit(benchmark::kMillisecond);
BENCHMARK(IrisTwoBareRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(FdaFit)->Unit(benchmark::kMillisecond);
BENCHMARK(FdaBareRun)->Unit(benchmark::kMillisecond);

}  // namespace

