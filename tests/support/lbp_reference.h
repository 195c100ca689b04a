#pragma once
// Local binary patterns built from OpenCV primitives, as an independent reference for the
// engine's extractor (tests and the benchmark): eight comparisons of shifted views with the
// centre, the bits or-ed together, bins by a look-up table, counts by calcHist.
#include <bitset>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace vultex_test {

// Bin of every code: uniform codes (at most two bit changes around the circle, found as the
// bits set in code XOR code rotated by one) numbered from 1 in code order, others 0; raw: the code.
inline cv::Mat lbpBinTable(bool uniform) {
    cv::Mat table(1, 256, CV_8UC1);
    int next = 1;
    for (int code = 0; code < 256; ++code) {
        const int rotated = ((code >> 1) | (code << 7)) & 0xff;
        const bool is_uniform = std::bitset<8>(code ^ rotated).count() <= 2;
        table.at<uchar>(code) = static_cast<uchar>(!uniform ? code : is_uniform ? next++ : 0);
    }
    return table;
}

// The (rows - 2) x (cols - 2) map of bins of an 8-bit gray image.
inline cv::Mat lbpReferenceMap(const cv::Mat& gray, bool uniform) {
    const int rows = gray.rows - 2, cols = gray.cols - 2;
    const cv::Mat centre = gray(cv::Rect(1, 1, cols, rows));
    // Neighbour offsets (column, row) of bits 0..7, clockwise from the top left.
    const cv::Point offsets[8] = {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}};
    cv::Mat codes = cv::Mat::zeros(rows, cols, CV_8UC1), greater;
    for (int bit = 0; bit < 8; ++bit) {
        cv::compare(gray(cv::Rect(offsets[bit].x, offsets[bit].y, cols, rows)), centre, greater, cv::CMP_GT);
        cv::bitwise_and(greater, cv::Scalar(1 << bit), greater);
        cv::bitwise_or(codes, greater, codes);
    }
    cv::Mat bins;
    cv::LUT(codes, lbpBinTable(uniform), bins);
    return bins;
}

// Counts of each bin in a map window, as CV_32SC1 1 x bins.
inline cv::Mat lbpReferenceHistogram(const cv::Mat& bins, int bin_count) {
    const int channels[] = {0};
    const int sizes[] = {bin_count};
    const float range[] = {0, static_cast<float>(bin_count)};
    const float* ranges[] = {range};
    cv::Mat histogram;
    cv::calcHist(&bins, 1, channels, cv::Mat(), histogram, 1, sizes, ranges);
    cv::Mat counts;
    histogram.reshape(1, 1).convertTo(counts, CV_32SC1);
    return counts;
}

}  // namespace vultex_test
