#pragma once
// Colour-saturation histograms of a head's nine cells (thirds of the head square), and the
// lost-face test that compares a fresh one with the sum of those of the passed frames.
#include <array>
#include <cstdint>

#include <opencv2/core.hpp>

namespace libkoratracker {

class HistogramComparator {
public:
    static constexpr int kBins = 6;
    // Six saturation bins, then the number of pixels counted.
    using Cell = std::array<std::int32_t, kBins + 1>;
    using Bins = std::array<float, kBins>;

    // Nothing counted.
    HistogramComparator() = default;
    // The histogram of the head `transform` places in the 8-bit three-channel `image`, sampled
    // on about 2000 pixels of whole rows; `sampleOffset` in [0, 1) places the first row.
    HistogramComparator(const cv::Mat& image, const cv::Mat& transform, float sampleOffset);

    // Median of the nine cell distances.
    static float distance(const HistogramComparator& stored, const HistogramComparator& fresh);
    // 1e9 when either cell counted nothing.
    static float cellDistance(const Cell& a, const Cell& b);
    // One-sided window of radius 3 over the bins at and above each bin.
    static Bins smoothBins(const Bins& v);

    void scale(std::int32_t factor);
    void add(const HistogramComparator& other);

    bool empty = true;
    std::array<Cell, 9> cells{};
};

// True when a fresh histogram at this distance from the stored one passes (NaN does not).
bool histogramDistancePasses(float distance);

// The histogram test of one head: passes while `stored` is empty or close to the fresh
// histogram, which is then added to it (weighted by 100).
bool histogramCheck(HistogramComparator& stored, const cv::Mat& image, const cv::Mat& transform, float sampleOffset);

}  // namespace libkoratracker
