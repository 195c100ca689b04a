// Method_6's template extraction (the eye crop and the face descriptor part on the engine's
// .tflite runtime, one thread) against OpenCV alone on the same ONNX network: the eye
// similarity by cv::getAffineTransform, cv::warpAffine (supersampled, then INTER_AREA where
// the engine anti-aliases), cv::resize to 150 and cv::dnn with one thread. On an ORL sample
// (92 x 112, eyes about 30 px apart) and the portrait through the default capturer. Also the
// bare forwards.
// Needs the build tree's model set with the descriptor (scripts/fetch_test_data.sh, then
// configure) and ../shared.
#include <benchmark/benchmark.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <memory>

#include "image/image_t.h"
#include "recognizer/eye_crop_part.h"
#include "recognizer/method_params.h"
#include "recognizer_conf/recognizer_conf.h"
#include "support/descriptor_reference.h"

namespace {

namespace rc = qel::tools::recognizer_conf;
namespace ref = descriptor_reference;
using murn::vultex::RawSample;

struct Setup {
    std::unique_ptr<rc::ModelTree> tree;
    std::vector<RawSample> samples;  // an ORL sample, the portrait
    std::unique_ptr<murn::vultex::Recognizer> recognizer;
    murn::vultex::cnnrimpl::crop_by_eyes::PartCnn entry;
    cv::dnn::Net reference;
};

// Made once; null without the descriptor in the build tree's model set.
Setup* setup() {
    static Setup* s = [] {
        const std::string models = ref::modelsDirectory();
        if (!std::filesystem::exists(models + "/face_descriptor.bin")) return static_cast<Setup*>(nullptr);
        auto* made = new Setup;
        made->tree = std::make_unique<rc::ModelTree>(models);
        made->samples.push_back(
            rc::orlSamples(*made->tree, ref::sharedDirectory() + "/data/orl-faces", 1, 1, 1, 1).front().sample);
        made->samples.push_back(ref::portraitByTheDefaultCapturer(*made->tree));
        made->recognizer = rc::placeholderRecognizer(*made->tree, "method6");
        made->entry = murn::vultex::cnnrimpl::crop_by_eyes::load(*murn::vultex::findMethod("method6"),
                                                                  {{0, false}, {}}, {}, {models + "/face_descriptor.bin"});
        made->reference = cv::dnn::readNetFromONNX(models + "/face_descriptor_reference.onnx");
        return made;
    }();
    return s;
}

// OpenCV alone, from the image to the ONNX copy's input.
cv::Mat openCvInput(const RawSample& sample) {
    const cv::Point2f left = sample.keypoints().getPoint(qel::fitter::QelKeyPoints::FF_LEFT_EYE);
    const cv::Point2f right = sample.keypoints().getPoint(qel::fitter::QelKeyPoints::FF_RIGHT_EYE);
    return ref::networkInput(ref::eyeCrop(sample.image()->getGray(), left, right, {65, 65}, {135, 65}));
}

const char* kSampleNames[] = {"orl", "portrait"};

void BM_OursProcessing(benchmark::State& state) {
    Setup* s = setup();
    if (!s) return state.SkipWithError("no face descriptor in the build tree's model set");
    const RawSample& sample = s->samples[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) {
        void* exception = nullptr;
        std::unique_ptr<murn::vultex::Template> t(s->recognizer->processing(&sample, &exception));
        if (!t) return state.SkipWithError("processing failed");
        benchmark::DoNotOptimize(t.get());
    }
    state.SetLabel(kSampleNames[state.range(0)]);
}

void BM_OpenCvAlone(benchmark::State& state) {
    Setup* s = setup();
    if (!s) return state.SkipWithError("no face descriptor in the build tree's model set");
    cv::setNumThreads(1);
    const RawSample& sample = s->samples[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) {
        std::vector<float> out = ref::forward(s->reference, openCvInput(sample));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(kSampleNames[state.range(0)]);
}

void BM_OursBareForward(benchmark::State& state) {
    Setup* s = setup();
    if (!s) return state.SkipWithError("no face descriptor in the build tree's model set");
    const qel::cnn::Module& network = s->entry.cnn->get_cnn();
    qel::cnn::Tensor input, output;
    qel::cnn::Workspace workspace;
    input.resize({1, 200, 200}, &workspace);
    const cv::Mat crop = murn::vultex::cnnrimpl::crop_by_eyes::eyeCrop(s->entry, s->samples[1].image(),
                                                                       s->samples[1].keypoints());
    for (int i = 0; i < 200 * 200; ++i) input.data()[i] = crop.data[i] * 0.003921569f;
    for (auto _ : state) {
        network.forward(input, output, &workspace);
        benchmark::DoNotOptimize(output.data());
    }
}

void BM_OpenCvBareForward(benchmark::State& state) {
    Setup* s = setup();
    if (!s) return state.SkipWithError("no face descriptor in the build tree's model set");
    cv::setNumThreads(1);
    const cv::Mat blob = openCvInput(s->samples[1]);
    for (auto _ : state) {
        std::vector<float> out = ref::forward(s->reference, blob);
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK(BM_OursProcessing)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvAlone)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursBareForward)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvBareForward)->Unit(benchmark::kMillisecond);

}  // namespace
