/*
 * Computes local binary pattern codes, which compare a pixel with its eight neighbours, and counts
 * them into histograms. Rows are coded one at a time and, in uniform mode, remapped through a
 * table that the constructor fills and the other methods only read. Extraction counts a whole
 * image directly, while the histograms of many rectangles share one map of bins, so overlapping
 * rectangles do not repeat the coding.
 */
#include "preprocessors/lbph_extractor.h"

#include <cstdint>

#include "utils/rassert/error.h"

namespace qel::preprocessors {
namespace {

// Counts the bit changes around the circle of 8 bits, with bit 7 next to bit 0. 00001110 has 2
// changes and is uniform; 00000101 has 4 and is not.
bool isUniform(int code) {
    int changes = 0;
    for (int k = 0; k < 8; ++k) changes += ((code >> k) & 1) != ((code >> ((k + 1) % 8)) & 1);
    return changes <= 2;
}

// The four checks every image operation makes; CV_8UC1 is spelled out as the message quotes it.
void checkImage(const cv::Mat& image) {
    QEL_ASSERT(!image.empty(), 0);
    QEL_ASSERT(image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3)), 0);
    // Three rows and three columns are the least that leave an interior pixel; the sizes of cols -
    // 2 and rows - 2 used later depend on it.
    QEL_ASSERT(image.rows >= 3, 0);
    QEL_ASSERT(image.cols >= 3, 0);
}

// Raw codes of the interior pixels of one row; a plain loop the compiler vectorises.
void codesOfRow(const std::uint8_t* above, const std::uint8_t* row, const std::uint8_t* below, int count,
                std::uint8_t* codes) {
    for (int i = 0; i < count; ++i) {
        const std::uint8_t v = row[i + 1];
        // Bits run clockwise from the upper left neighbour (bit 0) to the left one (bit 7). Only a
        // strictly brighter neighbour sets its bit, so a flat area gives code 0.
        codes[i] = static_cast<std::uint8_t>((above[i] > v) | ((above[i + 1] > v) << 1) | ((above[i + 2] > v) << 2) |
                                             ((row[i + 2] > v) << 3) | ((below[i + 2] > v) << 4) |
                                             ((below[i + 1] > v) << 5) | ((below[i] > v) << 6) | ((row[i] > v) << 7));
    }
}

}  // namespace

LBPHExtractor::LBPHExtractor(bool uniform) : _uniform(uniform), _histogram_size(256) {
    if (!_uniform) return;
    _mapping.resize(256);
    // Bin 0 is shared by all non-uniform codes. The 58 uniform ones take bins 1 to 58 in code
    // order, which makes the histogram 59 long.
    int next_bin = 1;
    for (int code = 0; code < 256; ++code) _mapping[code] = isUniform(code) ? next_bin++ : 0;
    _histogram_size = next_bin;
}

LBPHExtractor::~LBPHExtractor() = default;

void LBPHExtractor::binsOfRow(const std::uint8_t* row, std::size_t step, int cols, std::uint8_t* bins) const {
    const int count = cols - 2;
    // Reads the rows directly above and below, so the row passed in must be neither the first nor
    // the last of the image.
    codesOfRow(row - step, row, row + step, count, bins);
    if (_uniform)
        for (int i = 0; i < count; ++i) bins[i] = static_cast<std::uint8_t>(_mapping[bins[i]]);
}

cv::Mat LBPHExtractor::extract(const cv::Mat& image) const {
    checkImage(image);
    cv::Mat histogram = cv::Mat::zeros(1, _histogram_size, CV_32SC1);
    int* counts = histogram.ptr<int>();
    std::vector<std::uint8_t> bins(image.cols - 2);
    for (int r = 1; r < image.rows - 1; ++r) {
        binsOfRow(image.ptr<std::uint8_t>(r), image.step, image.cols, bins.data());
        for (const std::uint8_t bin : bins) ++counts[bin];
    }
    return histogram;
}

cv::Mat LBPHExtractor::computeLbpMap(const cv::Mat& image) const {
    checkImage(image);
    cv::Mat map(image.rows - 2, image.cols - 2, CV_8UC1);
    // The map has no border: its entry (r - 1, c - 1) describes image pixel (r, c).
    for (int r = 1; r < image.rows - 1; ++r)
        binsOfRow(image.ptr<std::uint8_t>(r), image.step, image.cols, map.ptr<std::uint8_t>(r - 1));
    return map;
}

std::vector<std::vector<int>> LBPHExtractor::computeHistograms(const cv::Mat& image,
                                                               const std::vector<cv::Rect>& rects) const {
    const cv::Mat map = computeLbpMap(image);
    std::vector<std::vector<int>> histograms(rects.size(), std::vector<int>(_histogram_size, 0));
    for (std::size_t n = 0; n < rects.size(); ++n) {
        const cv::Rect& rect = rects[n];
        // Bounds in 64 bits: x + width must not wrap around.
        QEL_ASSERT(rect.x >= 0, 0);
        QEL_ASSERT(rect.y >= 0, 0);
        if (std::int64_t{rect.x} + rect.width > image.cols)
            utils::rassert::failAssertion("rect.x + rect.width <= image.cols", 0);
        if (std::int64_t{rect.y} + rect.height > image.rows)
            utils::rassert::failAssertion("rect.y + rect.height <= image.rows", 0);
        // A negative side passes the bounds above; the counting loops would wrap on it.
        QEL_ASSERT(rect.width >= 0 && rect.height >= 0, 0x0b41834b);
        int* counts = histograms[n].data();
        // Starting at the rectangle's own corner in the map means image pixel (x + 1, y + 1), so
        // only pixels whose neighbours all lie inside the rectangle count. A 10x10 rectangle gives
        // 64 counts; one with a side below 3 keeps a histogram of zeros.
        for (int j = 0; j < rect.height - 2; ++j) {
            const std::uint8_t* bins = map.ptr<std::uint8_t>(rect.y + j) + rect.x;
            for (int i = 0; i < rect.width - 2; ++i) ++counts[bins[i]];
        }
    }
    return histograms;
}

}  // namespace qel::preprocessors
