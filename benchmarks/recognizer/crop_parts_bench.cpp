// The six eye-aligned crops and the key-point crop of the portrait, each feeding a tiny
// writer-made network (10 x 10 average pooling, 8 outputs): the recognizer's runners against
// OpenCV alone on the same maps (cv::warpAffine, on a supersampled grid then cv::resize
// INTER_AREA where the engine anti-aliases) feeding the same networks. One thread. Each run of
// ours gets a new image container over the sample's BGR pixels, so the gray form it caches is
// made in every run, as the peer converts in every run. The peer runs in two forms (argument):
// 0 converts the colour image to gray once and warps the gray plane, the same work as ours;
// 1 warps the colour image and converts each crop.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

#include "image/image_builders.h"
#include "recognizer/eye_crop_part.h"
#include "recognizer/keypoint_crop_part.h"
#include "recognizer/keypoint_parts_support.h"
#include "recognizer/six_crop_part.h"

using namespace murn::vultex;
using cnnrimpl::crop_by_eyes::PartCnn;
using qel::fitter::QelKeyPoints;

namespace {

struct CropFixture {
    // The build tree's tables serve the mesh fit and the FDA key before the set's own are in force.
    const std::string fda_key = keypoint_parts_test::fdaKey();
    const keypoint_parts_test::CapturedSamples captured;
    RawSample sample = captured.portrait();
    eye_parts_test::PartSet set;
    qel::cnn::RuntimeSettings settings;
    std::vector<PartCnn> six;
    cnnrimpl::crop_by_fda::CnnT keypoint;
    QelKeyPoints fda;

    CropFixture() {
        const MethodParams& m7 = *findMethod("method7");
        std::vector<std::string> parts;
        for (int i = 0; i < 5; ++i)
            parts.push_back(set.tree().root + "/" +
                            set.part("method7", i, "crop" + std::to_string(i) + ".bin", eye_parts_test::eyeNetwork(8, 1 + i)));
        for (const auto& crop : cnnrimpl::crop_by_eyes::sixCrops(false))
            cnnrimpl::crop_by_eyes::appendPartCnns(six, {cnnrimpl::crop_by_eyes::load(m7, crop, settings, parts)});

        const MethodParams& m8 = *findMethod("method8v7");
        const std::string root = set.tree().root + "/";
        const std::string fitter = root + keypoint_parts_test::installFda(set, m8.impl_name);
        const std::string network = root + set.part(m8.impl_name, 1, "kp.bin", eye_parts_test::eyeNetwork(8, 9), true);
        cnnrimpl::crop_by_fda::KeyPointCropParams params;
        params.network = {1, true};
        keypoint = cnnrimpl::crop_by_fda::CnnT::load(m8, params, settings, {fitter, network});
        fda = cnnrimpl::crop_by_fda::toFdaKeyPoints(keypoint, sample.image(), sample.keypoints());
        eye_parts_test::PartSet::restoreBuildTables();  // loaded: later fixtures capture under the build tree's
    }
};

CropFixture& cropFixture() {
    static CropFixture f;
    return f;
}

// The peer's gray crop of the BGR image `bgr` (whose gray form is `gray` in form 0).
cv::Mat openCvCrop(int form, const cv::Mat& bgr, const cv::Mat& gray, const cv::Matx23f& inverse, int side) {
    if (form == 0) return keypoint_parts_test::openCvWarp(gray, inverse, side);
    cv::Mat crop;
    cv::cvtColor(keypoint_parts_test::openCvWarp(bgr, inverse, side), crop, cv::COLOR_BGR2GRAY);
    return crop;
}

// The crop's pixels times 1/255 into the network, then its forward.
void forward(const qel::cnn::Module& network, const cv::Mat& crop, qel::cnn::Tensor& output,
             qel::cnn::Workspace& workspace) {
    qel::cnn::Tensor input;
    input.resize({1, static_cast<std::uint64_t>(crop.rows), static_cast<std::uint64_t>(crop.cols)}, &workspace);
    crop.convertTo(cv::Mat(crop.rows, crop.cols, CV_32F, input.data()), CV_32F, 0.003921569);
    network.forward(input, output, &workspace);
}

void BM_SixCrops_Ours(benchmark::State& state) {
    CropFixture& f = cropFixture();
    const cv::Mat bgr = f.sample.image()->getBGR().clone();
    qel::cnn::Tensor output;
    qel::cnn::Workspace workspace;
    for (auto _ : state) {
        cnnrimpl::crop_by_eyes::runPartCnns(f.six, imaget::fromMat(bgr, true, true), f.sample.keypoints(), output,
                                            workspace);
        benchmark::DoNotOptimize(output.data());
    }
}

// One run of the peer's six crops and networks (a function of its own for instruction counts).
__attribute__((noinline)) void peerSixCrops(const CropFixture& f, int form, const cv::Mat& bgr, std::vector<float>& joined,
                                            qel::cnn::Tensor& output, qel::cnn::Workspace& workspace) {
    const cv::Point2f left = f.sample.keypoints().getPoint(QelKeyPoints::FF_LEFT_EYE);
    const cv::Point2f right = f.sample.keypoints().getPoint(QelKeyPoints::FF_RIGHT_EYE);
    const auto square = [](cv::Point2f a, cv::Point2f b) { return a + cv::Point2f(a.y - b.y, b.x - a.x); };
    cv::Mat gray;
    if (form == 0) cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    joined.clear();
    for (const PartCnn& entry : f.six) {
        const cv::Point2f from[] = {left, right, square(left, right)};
        const cv::Point2f to[] = {entry.left_eye_target, entry.right_eye_target,
                                  square(entry.left_eye_target, entry.right_eye_target)};
        cv::Matx23f inverse;
        cv::invertAffineTransform(cv::Matx23f(cv::Mat(cv::getAffineTransform(from, to))), inverse);
        cv::Mat crop = openCvCrop(form, bgr, gray, inverse, entry.input_size);
        if (entry.mirror) cv::flip(crop, crop, 1);
        forward(entry.cnn->get_cnn(), crop, output, workspace);
        joined.insert(joined.end(), output.data(), output.data() + entry.output_size);
    }
}

void BM_SixCrops_OpenCV(benchmark::State& state) {
    CropFixture& f = cropFixture();
    const cv::Mat bgr = f.sample.image()->getBGR().clone();
    std::vector<float> joined;
    qel::cnn::Tensor output;
    qel::cnn::Workspace workspace;
    for (auto _ : state) {
        peerSixCrops(f, static_cast<int>(state.range(0)), bgr, joined, output, workspace);
        benchmark::DoNotOptimize(joined.data());
    }
}

void BM_KeyPointCrop_Ours(benchmark::State& state) {
    CropFixture& f = cropFixture();
    const cv::Mat bgr = f.sample.image()->getBGR().clone();
    qel::cnn::Tensor output;
    qel::cnn::Workspace workspace;
    for (auto _ : state) {
        f.keypoint.process(imaget::fromMat(bgr, true, true), f.fda, output, workspace);
        benchmark::DoNotOptimize(output.data());
    }
}

// One run of the peer's key-point crop and network. OpenCV has no key-point crop geometry: the
// peer asks the part for the map in each run, as ours derives it in each run.
__attribute__((noinline)) void peerKeyPointCrop(const CropFixture& f, int form, const cv::Mat& bgr, qel::cnn::Tensor& output,
                                                qel::cnn::Workspace& workspace) {
    const cv::Matx23f inverse(f.keypoint.cropMap(f.fda));
    cv::Mat gray;
    if (form == 0) cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    forward(f.keypoint.network()->get_cnn(), openCvCrop(form, bgr, gray, inverse, 200), output, workspace);
}

void BM_KeyPointCrop_OpenCV(benchmark::State& state) {
    CropFixture& f = cropFixture();
    const cv::Mat bgr = f.sample.image()->getBGR().clone();
    qel::cnn::Tensor output;
    qel::cnn::Workspace workspace;
    for (auto _ : state) {
        peerKeyPointCrop(f, static_cast<int>(state.range(0)), bgr, output, workspace);
        benchmark::DoNotOptimize(output.data());
    }
}

}  // namespace

BENCHMARK(BM_SixCrops_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SixCrops_OpenCV)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyPointCrop_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyPointCrop_OpenCV)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
