#include "modules/estimation/glasses_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cnn/cpu_features.h"

namespace {

namespace gr = qel::modules::glasses_rows;

struct KernelSet {
    const char* name;
    gr::Kernels kernels;
};

// The vector kernel sets the processor runs.
std::vector<KernelSet> vectorSets() {
    std::vector<KernelSet> sets;
    if (qel::cnn::hasAvx2Fma()) sets.push_back({"avx2", gr::avx2Kernels()});
    if (qel::cnn::hasAvx512()) sets.push_back({"avx512", gr::avx512Kernels()});
    return sets;
}

constexpr float kUntouched = -7.f;

// The first `count` values of `values`, which must be followed by one untouched value.
std::vector<float> written(const std::vector<float>& values, std::size_t count) {
    EXPECT_EQ(values.at(count), kUntouched) << "written past the end";
    return {values.begin(), values.begin() + std::ptrdiff_t(count)};
}

// Every kernel set's gray levels are cv::cvtColor's, for rows shorter than a vector step, rows
// with a remainder and long rows, from the first pixel of a row or the next one.
TEST(GlassesRows, GrayLevelsAreThoseOfCvtColor) {
    cv::Mat noise(1, 2004, CV_8UC3);
    cv::RNG(9).fill(noise, cv::RNG::UNIFORM, 0, 256);
    std::vector<KernelSet> sets = vectorSets();
    sets.push_back({"scalar", gr::scalarKernels()});
    for (const KernelSet& set : sets)
        for (const int first : {0, 1})
            for (const int width : {1, 7, 9, 10, 15, 16, 17, 33, 2003}) {
                SCOPED_TRACE(std::string(set.name) + ", " + std::to_string(width) + " pixels from " + std::to_string(first));
                const cv::Mat row = noise.colRange(first, first + width);
                cv::Mat expected;
                cv::cvtColor(row, expected, cv::COLOR_RGB2GRAY);
                expected.convertTo(expected, CV_32F);
                std::vector<float> gray(std::size_t(width) + 1, kUntouched);
                set.kernels.gray(row.ptr<unsigned char>(), width, gray.data());
                EXPECT_EQ(written(gray, std::size_t(width)), std::vector<float>(expected.begin<float>(), expected.end<float>()));
            }
}

// Levels with fractions, as blended rows have them.
std::vector<float> levels(int count, int seed) {
    std::vector<float> values(std::size_t(count) + 1, kUntouched);
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    for (int x = 0; x < count; ++x) values[std::size_t(x)] = rng.uniform(0.f, 255.f);
    return values;
}

// The vector kernels blend rows bit for bit as the scalar kernel does, for widths around the
// vector steps and weights of both taps, one tap alone or none.
TEST(GlassesRows, BlendsAreThoseOfTheScalarKernel) {
    const std::vector<float> a = levels(300, 1), b = levels(300, 2);
    const std::vector<std::pair<float, float>> weights = {{0.3f, 0.7f}, {0.61803f, 0.38197f}, {0.f, 1.f}, {1.f, 0.f}, {0.f, 0.f}};
    for (const KernelSet& set : vectorSets())
        for (const int width : {1, 8, 15, 16, 17, 31, 212, 300})
            for (const auto& [wa, wb] : weights) {
                SCOPED_TRACE(std::string(set.name) + ", " + std::to_string(width) + " levels, " + std::to_string(wa));
                std::vector<float> expected(std::size_t(width) + 1, kUntouched), line = expected;
                gr::scalarKernels().blend(a.data(), b.data(), wa, wb, width, expected.data());
                set.kernels.blend(a.data(), b.data(), wa, wb, width, line.data());
                EXPECT_EQ(written(line, std::size_t(width)), written(expected, std::size_t(width)));
            }
}

// Taps of `count` outputs over a line of `width` levels, starting at `first` with `step` levels
// between outputs (clamped to the line, as at its ends).
gr::Taps taps(int count, int width, double first, double step, int seed) {
    gr::Taps made;
    cv::RNG rng(static_cast<std::uint64_t>(seed));
    for (int k = 0; k < count; ++k) {
        const int at = std::min(int(first + k * step), width - 1);
        made.a.push_back(at);
        made.b.push_back(std::min(at + 1, width - 1));
        made.wb.push_back(rng.uniform(0.f, 1.f));
        made.wa.push_back(1 - made.wb.back());
    }
    return made;
}

// The vector kernels resample a line bit for bit as the scalar kernel does: counts around the
// vector steps, downscales and upscales, taps that reach the line's last level, outputs far apart.
TEST(GlassesRows, ResamplesAreThoseOfTheScalarKernel) {
    const std::vector<float> line = levels(400, 3);
    struct Case {
        int count;
        double first, step;
    };
    const std::vector<Case> cases = {{1, 0, 1}, {7, 3, 1.65}, {16, 0, 1.65}, {17, 2.5, 2.4}, {128, 0, 1.65}, {131, 5, 0.4},
                                   {20, 385, 0.9}, {18, 375, 1.5}, {130, 100, 3.7}, {40, 0, 9.5}};
    for (const KernelSet& set : vectorSets())
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(set.name) + ", " + std::to_string(c.count) + " outputs, step " + std::to_string(c.step));
            const gr::Taps made = taps(c.count, 400, c.first, c.step, c.count);
            std::vector<float> expected(std::size_t(c.count) + 1, kUntouched), out = expected;
            gr::scalarKernels().resample(line.data(), 400, made, expected.data());
            set.kernels.resample(line.data(), 400, made, out.data());
            EXPECT_EQ(written(out, std::size_t(c.count)), written(expected, std::size_t(c.count)));
        }
}

// Every kernel set writes each level three times as the scalar kernel does apart, also in place
// from the output's last third, for counts around the vector steps.
TEST(GlassesRows, TriplesAreThoseOfTheScalarKernel) {
    std::vector<KernelSet> sets = vectorSets();
    sets.push_back({"scalar", gr::scalarKernels()});
    for (const KernelSet& set : sets)
        for (const int count : {1, 3, 4, 5, 15, 16, 17, 33, 8192}) {
            SCOPED_TRACE(std::string(set.name) + ", " + std::to_string(count) + " levels");
            const std::vector<float> source = levels(count, count);
            const std::size_t size = 3 * std::size_t(count);
            std::vector<float> expected(size + 1, kUntouched), apart = expected, in_place = expected;
            gr::scalarKernels().triple(source.data(), std::size_t(count), -3.5f, 0.37f, expected.data());
            set.kernels.triple(source.data(), std::size_t(count), -3.5f, 0.37f, apart.data());
            std::copy(source.begin(), source.end() - 1, in_place.begin() + 2 * count);
            set.kernels.triple(in_place.data() + 2 * count, std::size_t(count), -3.5f, 0.37f, in_place.data());
            EXPECT_EQ(written(apart, size), written(expected, size));
            EXPECT_EQ(written(in_place, size), written(expected, size));
        }
}

}  // namespace
