// "method10v30" processing on writer-made parts (crop network: the 112 x 112 colour crop through
// one linear layer to 128 values; heads: linear layers to 512 and 32) against OpenCV alone: the
// same FDA fit, cv::estimateAffinePartial2D from the five FDA points to the crop's template
// points (all five as inliers, so a least-squares fit), cv::warpAffine, the layers by cv::gemm on the same weights, the quantisation and
// packing. One thread, an ORL sample. Argument 0: the sample carries a complete FDA set (no
// fit); 1: it carries mesh points (one FDA fit). Then our stages one by one: the FDA fit, the
// crop (the part on a copying network), the three networks and the template (quantisation).
// Counters of the peer runs: differing_values, of the 544 four-bit values, against our template,
// and the largest difference of one value.
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <vector>

#include "inference/network/load_network.h"
#include "fitter/cnn_fitter.h"
#include "recognizer/buffered_template.h"
#include "recognizer/keypoint_crop_part.h"
#include "recognizer/keypoint_parts_support.h"

using namespace murn::vultex;
using qel::fitter::QelKeyPoints;

extern "C" void openblas_set_num_threads(int);  // the library cv::gemm may call

namespace {

constexpr int kHidden = 128;

// The linear layer a head network of `eye_parts_test::headNetwork` holds, as matrices.
struct Linear {
    cv::Mat weights, bias;  // outputs x inputs, outputs x 1
    Linear(int inputs, int outputs, unsigned seed)
        : weights(cv::Mat(eye_parts_test::seededValues(static_cast<std::size_t>(inputs) * outputs, seed, 0.05f), true)
                      .reshape(1, outputs)),
          bias(cv::Mat(eye_parts_test::seededValues(static_cast<std::size_t>(outputs), seed + 1, 0.05f), true)) {}
    cv::Mat operator()(const cv::Mat& x) const {
        cv::Mat y;
        cv::gemm(weights, x, 1.0, bias, 1.0, y);
        return y;
    }
};

cv::Ptr<qel::cnn::Module> plainNetwork(const std::string& bytes) {
    std::istringstream in(bytes);
    return qel::cnn::loadNetwork(in, qel::cnn::RuntimeSettings());
}

struct LandmarkFixture {
    const std::string fda_key = keypoint_parts_test::fdaKey();
    const keypoint_parts_test::CapturedSamples captured;
    const RawSample mesh = captured.orl(1, 1);
    const RawSample fda = keypoint_parts_test::withKeyPoints(mesh.image(), keypoint_parts_test::fdaSetOfMesh(mesh.keypoints()));
    const MethodParams& m = *findMethod("method10v30");
    const std::string crop_bytes = eye_parts_test::headNetwork(kHidden, {3, 112, 112}, 5);
    const std::string head_bytes = eye_parts_test::headNetwork(512, {kHidden, 1, 1});
    const std::string small_bytes = eye_parts_test::headNetwork(32, {kHidden, 1, 1}, 9);
    eye_parts_test::PartSet set;
    std::unique_ptr<Recognizer> recognizer;
    cnnrimpl::crop_by_fda::CnnT probe;
    std::unique_ptr<qel::fitter::CNNFitter> fitter;
    cv::Ptr<qel::cnn::Module> crop_network = plainNetwork(crop_bytes), head = plainNetwork(head_bytes),
                              small_head = plainNetwork(small_bytes);
    const Linear peer_crop{3 * 112 * 112, kHidden, 5}, peer_head{kHidden, 512, 7}, peer_small{kHidden, 32, 9};

    LandmarkFixture() {
        cv::setNumThreads(1);  // one thread on both sides
        openblas_set_num_threads(1);
        const std::string path = keypoint_parts_test::keyPointSet(set, m, crop_bytes, kHidden);
        recognizer = createRecognizer(path.c_str(), 0, nullptr, nullptr, kProcessingFlag, 0);
        probe = keypoint_parts_test::probePart(set, "method10v30");
        fitter = std::make_unique<qel::fitter::CNNFitter>(0, set.tree().root + "/share/fitter_fda.bin", true, false);
        eye_parts_test::PartSet::restoreBuildTables();  // loaded: later fixtures capture under the build tree's
    }

    const RawSample& sample(std::int64_t with_mesh) const { return with_mesh ? mesh : fda; }
};

LandmarkFixture& landmarkFixture() {
    static LandmarkFixture f;
    return f;
}

QelKeyPoints fdaPoints(LandmarkFixture& f, const RawSample& s) {
    if (s.keypoints().points_source == QelKeyPoints::PS_FDA) return s.keypoints();
    return f.fitter->fit(s.image(), cnnrimpl::crop_by_fda::fdaFitRegion(s.keypoints()), 0.f)->getKeyPoints();
}

// Signed four-bit values, two per byte, of S x + 0.5 truncated and clamped to -7..7.
void pack(const cv::Mat& values, float scale, std::vector<unsigned char>& out) {
    for (int i = 0; i < values.rows; i += 2) {
        int q[2];
        for (int k = 0; k < 2; ++k)
            q[k] = std::clamp(static_cast<int>(std::fma(scale, values.at<float>(i + k), 0.5f)), -7, 7);
        out.push_back(static_cast<unsigned char>((q[0] & 15) | ((q[1] & 15) << 4)));
    }
}

// The peer's template values (main then small features, packed).
std::vector<unsigned char> peerTemplate(LandmarkFixture& f, const RawSample& s) {
    static const cv::Point2f kTemplate[] = {{38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};
    const QelKeyPoints points = fdaPoints(f, s);
    std::vector<cv::Point2f> from;
    for (const int i : {7, 10, 14, 17, 19}) from.push_back(points.points[static_cast<std::size_t>(i)].toPoint2f());
    // Every point an inlier: the refinement is the least-squares similarity over all five.
    const cv::Mat map = cv::estimateAffinePartial2D(from, std::vector<cv::Point2f>(std::begin(kTemplate), std::end(kTemplate)),
                                                    cv::noArray(), cv::RANSAC, 1e4);
    cv::Mat crop, rgb;
    cv::warpAffine(s.image()->getBGR(), crop, map, {112, 112}, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
    cv::cvtColor(crop, rgb, cv::COLOR_BGR2RGB);
    std::vector<cv::Mat> planes;
    cv::split(rgb, planes);
    cv::Mat input;
    for (const cv::Mat& p : planes) input.push_back(p.reshape(1, 112 * 112));
    input.convertTo(input, CV_32F);
    const cv::Mat hidden = f.peer_crop(input);
    std::vector<unsigned char> values;
    pack(f.peer_head(hidden), static_cast<float>(f.m.feature_scale), values);
    pack(f.peer_small(hidden), static_cast<float>(f.m.small_feature_scale), values);
    return values;
}

std::vector<unsigned char> ourTemplate(LandmarkFixture& f, const RawSample& s) {
    void* exception = nullptr;
    std::unique_ptr<Template> t(f.recognizer->processing(&s, &exception));
    const test_support::Bytes saved = t ? eye_parts_test::saved(*t) : test_support::Bytes(8);
    return {saved.begin() + 4, saved.end() - 4};
}

void BM_Method10v30Processing_Ours(benchmark::State& state) {
    LandmarkFixture& f = landmarkFixture();
    const RawSample& s = f.sample(state.range(0));
    for (auto _ : state) {
        void* exception = nullptr;
        std::unique_ptr<Template> t(f.recognizer->processing(&s, &exception));
        benchmark::DoNotOptimize(t.get());
    }
}

void BM_Method10v30Processing_OpenCV(benchmark::State& state) {
    LandmarkFixture& f = landmarkFixture();
    const RawSample& s = f.sample(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(peerTemplate(f, s).data());
    const std::vector<unsigned char> peer = peerTemplate(f, s), ours = ourTemplate(f, s);
    int differing = 0, largest = 0;
    for (std::size_t i = 0; i < peer.size() && i < ours.size(); ++i)
        for (const int shift : {0, 4}) {
            const auto value = [shift](unsigned char b) { return (((b >> shift) & 15) ^ 8) - 8; };
            const int d = std::abs(value(peer[i]) - value(ours[i]));
            differing += d != 0;
            largest = std::max(largest, d);
        }
    state.counters["differing_values"] = differing;
    state.counters["largest_difference"] = largest;
}

void BM_Stage_FdaFit(benchmark::State& state) {
    LandmarkFixture& f = landmarkFixture();
    for (auto _ : state) benchmark::DoNotOptimize(fdaPoints(f, f.mesh).points.data());
}

void BM_Stage_Crop(benchmark::State& state) {
    LandmarkFixture& f = landmarkFixture();
    qel::cnn::Tensor output;
    qel::cnn::Workspace workspace;
    for (auto _ : state) {
        f.probe.process(f.fda.image(), f.fda.keypoints(), output, workspace);
        benchmark::DoNotOptimize(output.data());
    }
}

void BM_Stage_Networks(benchmark::State& state) {
    LandmarkFixture& f = landmarkFixture();
    qel::cnn::Tensor input, hidden, features, small;
    qel::cnn::Workspace workspace;
    input.resize({3, 112, 112});
    std::fill(input.data(), input.data() + 3 * 112 * 112, 100.f);
    for (auto _ : state) {
        f.crop_network->forward(input, hidden, &workspace);
        f.head->forward(hidden, features, &workspace);
        f.small_head->forward(hidden, small, &workspace);
        benchmark::DoNotOptimize(small.data());
    }
}

void BM_Stage_Quantisation(benchmark::State& state) {
    LandmarkFixture& f = landmarkFixture();
    const std::vector<float> values = eye_parts_test::seededValues(512 + 32, 3, 0.1f);
    TemplateChunkAllocator allocator(f.m);
    for (auto _ : state) {
        BufferedTemplate t(f.m, values.data(), values.data() + 512, allocator);
        benchmark::DoNotOptimize(&t);
    }
}

}  // namespace

BENCHMARK(BM_Method10v30Processing_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Method10v30Processing_OpenCV)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage_FdaFit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage_Crop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage_Networks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Stage_Quantisation)->Unit(benchmark::kMicrosecond);
