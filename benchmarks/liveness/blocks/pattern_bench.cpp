// The pattern detection's heavy steps beside plain forms: the median face of 300 crops beside a
// per-pixel std::nth_element (same bytes), and the spectrum correlation at N = 1000 beside the
// direct form of N^2 complex powers and beside OpenCV's transform. One thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <cstdio>
#include <opencv2/core.hpp>

#include "liveness/blocks/pattern_functions.h"
#include "support/literal_spectrum.h"

namespace {

using namespace qel::modules;

// The frames are built on the first call and kept until the program ends. Both median benchmarks
// call this before their timed loop, so the 300 x 224 x 224 x 3 = 45,158,400 random bytes are not
// part of the measurement. The fixed seed gives each run the same pixels.
const std::vector<cv::Mat>& crops() {
    static const std::vector<cv::Mat> made = [] {
        std::vector<cv::Mat> frames;
        cv::RNG rng(1);
        for (int i = 0; i < 300; ++i) {
            // Each frame is constructed with its own buffer. Copies of one cv::Mat would share
            // pixels, and the fill below would then change all of them.
            frames.emplace_back(224, 224, CV_8UC3);
            rng.fill(frames.back(), cv::RNG::NORMAL, 128, 40);
        }
        return frames;
    }();
    return made;
}

// Needs at least one frame, and all frames must be three-channel 8-bit images of the same size,
// because the first one sets the size for the whole walk. For an even count the upper of the two
// middle values is taken: with 300 frames the rank is 150, the 151st smallest.
cv::Mat nthElementMedian(const std::vector<cv::Mat>& frames) {
    cv::Mat result = frames[0].clone();
    const std::size_t rank = frames.size() / 2;
    std::vector<std::uint8_t> values(frames.size());
    for (int y = 0; y < result.rows; ++y) {
        std::uint8_t* out = result.ptr<std::uint8_t>(y);
        // Channels are handled as separate bytes, so a row of 224 pixels is 672 independent
        // medians.
        for (int x = 0; x < result.cols * 3; ++x) {
            // The values are gathered again for each byte because nth_element reorders the array
            // in place.
            for (std::size_t f = 0; f < frames.size(); ++f) values[f] = frames[f].ptr<std::uint8_t>(y)[x];
            std::nth_element(values.begin(), values.begin() + static_cast<long>(rank), values.end());
            out[x] = values[rank];
        }
    }
    return result;
}

void BM_MedianImage(benchmark::State& state) {
    const auto& frames = crops();
    // Checked once before timing. An infinity norm of 0 means that no byte differs; otherwise the
    // skip keeps the loop below from running, so no time is reported for a wrong result.
    if (cv::norm(medianImage(frames, 0.5f), nthElementMedian(frames), cv::NORM_INF) != 0)
        state.SkipWithError("the median differs from nth_element's");
    for (auto _ : state) benchmark::DoNotOptimize(medianImage(frames, 0.5f).data);
}
BENCHMARK(BM_MedianImage)->Unit(benchmark::kMillisecond);

void BM_MedianNthElement(benchmark::State& state) {
    const auto& frames = crops();
    for (auto _ : state) benchmark::DoNotOptimize(nthElementMedian(frames).data);
}
BENCHMARK(BM_MedianNthElement)->Unit(benchmark::kMillisecond);

// The seed makes a series repeatable, so the correlation benchmarks that use seeds 1 and 2 work on
// identical inputs.
std::vector<double> series(int seed) {
    std::vector<double> values(1000);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    for (double& v : values) v = rng.uniform(-1.0, 1.0);
    return values;
}

std::vector<std::complex<double>> opencvDft(const std::vector<double>& values) {
    cv::Mat out;
    // The vector is wrapped as a 1000 x 1 column and transposed to one row, which is why the
    // results are read at row 0. The complex output flag gives all N bins instead of OpenCV's
    // packed half spectrum.
    cv::dft(cv::Mat(values).t(), out, cv::DFT_COMPLEX_OUTPUT);
    std::vector<std::complex<double>> spectrum(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        const cv::Vec2d c = out.at<cv::Vec2d>(0, int(k));
        spectrum[k] = {c[0], c[1]};
    }
    return spectrum;
}

void BM_CorrelationTable(benchmark::State& state) {
    const auto a = series(1), b = series(2);
    const double literal = test_support::literalCorrelation(a, b);
    const double ours = pattern::spectrumCorrelation(a, b);
    state.counters["diff_vs_literal"] = std::fabs(ours - literal);
    // The two forms add rounding errors in a different order, so they are compared with a
    // tolerance and not for equality.
    if (std::fabs(ours - literal) > 1e-9) state.SkipWithError("more than 1e-9 from the direct form");
    for (auto _ : state) benchmark::DoNotOptimize(pattern::spectrumCorrelation(a, b));
}
BENCHMARK(BM_CorrelationTable)->Unit(benchmark::kMillisecond);

void BM_CorrelationLiteral(benchmark::State& state) {
    const auto a = series(1), b = series(2);
    for (auto _ : state) benchmark::DoNotOptimize(test_support::literalCorrelation(a, b));
}
BENCHMARK(BM_CorrelationLiteral)->Unit(benchmark::kMillisecond);

void BM_CorrelationOpenCV(benchmark::State& state) {
    const auto a = series(1), b = series(2);
    // Both transforms and the copying of their bins into vectors are inside the timing.
    for (auto _ : state) benchmark::DoNotOptimize(test_support::magnitudeCorrelation(opencvDft(a), opencvDft(b)));
}
BENCHMARK(BM_CorrelationOpenCV)->Unit(benchmark::kMillisecond);

}  // namespace
