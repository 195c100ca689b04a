// Saving and loading a face sample of the portrait enlarged twice (1362 x 890): with its
// picture (JPEG quality 100, PNG compression 9) against OpenCV's encode and decode of the same
// frame with the same parameters, downscaled, and without picture.
#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_builders.h"
#include "raw_sample/raw_sample.h"
#include "raw_sample/sample_streams.h"
#include "support/portrait_eyes.h"

namespace {

using murn::vultex::RawSample;

// Decoded and enlarged on the first call, then shared by reference, so the sample and the OpenCV
// runs work on the same pixels.
const cv::Mat& frame() {
    static const cv::Mat twice = [] {
        const cv::Mat photo = cv::imread(std::string(VULTEX_SHARED_DIR) + "/data/photos/portrait.jpg", cv::IMREAD_COLOR);
        cv::Mat m;
        cv::resize(photo, m, cv::Size(), 2, 2);
        return m;
    }();
    return twice;
}

// Built once on first use. The eye constants are positions in the original photo, so they are
// doubled to match the enlarged frame.
const RawSample& sample() {
    static const RawSample s = [] {
        const cv::Point2f l(2 * PORTRAIT_LEFT_EYE_X, 2 * PORTRAIT_LEFT_EYE_Y);
        const cv::Point2f r(2 * PORTRAIT_RIGHT_EYE_X, 2 * PORTRAIT_RIGHT_EYE_Y);
        // The face square is centred between the eyes with a side of three eye distances: eyes 100
        // px apart give a 300 px square.
        const float side = static_cast<float>(3 * cv::norm(l - r));
        bool fail_low_size = false;
        return RawSample::create(imaget::fromMat(frame(), false, true), qel::fitter::QelKeyPoints::fromEyes(l, r),
                                 cv::RotatedRect((l + r) * 0.5f, cv::Size2f(side, side), 0), -1, 0, fail_low_size, {},
                                 0, 0, 0, 1, 0);
    }();
    return s;
}

// The first call also builds the full-size sample, from which this one is derived.
const RawSample& downscaled() {
    static const RawSample s = sample().downscaleToPreferredSize();
    return s;
}

// Indexed by the benchmark argument, so the order must match the format numbers given to
// RawSample::save.
const char* const kExtensions[] = {".jpg", ".png"};

// state.range(0): 0 JPEG, 1 PNG.
void saveAndLoad(benchmark::State& state, const RawSample& s) {
    const int format = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // A new stream for each iteration: its buffer is moved into the input stream below, so it
        // can't be used again.
        sample_test::MemoryOStream out;
        s.save(out, format, false, 0, 0, 1);
        sample_test::MemoryIStream in(std::move(out.data));
        const RawSample back = RawSample::load(in, nullptr, 0, 0, 1);
        benchmark::DoNotOptimize(back.id());
    }
}

// The sample is an argument of the call, so it is built before the timed loop starts.
void BM_SampleSaveLoad(benchmark::State& state) { saveAndLoad(state, sample()); }
void BM_SampleSaveLoadDownscaled(benchmark::State& state) { saveAndLoad(state, downscaled()); }

void BM_OpenCvEncodeDecode(benchmark::State& state) {
    // One list serves both formats, as each encoder looks up its own keys; the PXM entry has no
    // bearing on JPEG or PNG.
    const std::vector<int> params = {cv::IMWRITE_JPEG_QUALITY, 100, cv::IMWRITE_PNG_COMPRESSION, 9,
                                     cv::IMWRITE_PXM_BINARY, 1};
    for (auto _ : state) {
        std::vector<std::uint8_t> bytes;
        cv::imencode(kExtensions[state.range(0)], frame(), bytes, params);
        const cv::Mat back = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
        benchmark::DoNotOptimize(back.data);
    }
}

// The picture is left out of the saved bytes, so load is handed an image of the same frame, made
// once before the loop.
void BM_SampleSaveLoadWithoutImage(benchmark::State& state) {
    const auto image = imaget::fromMat(frame(), false, true);
    for (auto _ : state) {
        sample_test::MemoryOStream out;
        sample().save(out, -1, true, 0, 0, 1);
        sample_test::MemoryIStream in(std::move(out.data));
        const RawSample back = RawSample::load(in, image, 0, 0, 1);
        benchmark::DoNotOptimize(back.id());
    }
}

// Each Arg adds a run: 0 for JPEG, 1 for PNG. Other values would index past the end of
// kExtensions.
BENCHMARK(BM_SampleSaveLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvEncodeDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SampleSaveLoadDownscaled)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleSaveLoadWithoutImage)->Unit(benchmark::kMicrosecond);

}  // namespace
