#pragma once
// Local binary pattern codes of an 8-bit gray image and their histograms.
//
// The code of an interior pixel has bit k set when its neighbour k is strictly brighter;
// the neighbours run clockwise from the top left (bit 0) to the left (bit 7). With the
// uniform option a code maps to one of 59 bins (0: codes with more than two bit changes
// around the circle; 1..58: the 58 uniform codes in increasing order), else to itself
// (256 bins). An extractor never changes after construction: any number of threads may use
// one at once.
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "preprocessors/features_extractor.h"

namespace qel::preprocessors {

class LBPHExtractor : public FeaturesExtractor {
public:
    explicit LBPHExtractor(bool uniform);
    ~LBPHExtractor() override;

    // 1 x histogram-size CV_32SC1 counts of the bins of all interior pixels.
    cv::Mat extract(const cv::Mat& image) const override;
    // (rows - 2) x (cols - 2) CV_8UC1 map: element (i, j) is the bin of pixel (i + 1, j + 1).
    cv::Mat computeLbpMap(const cv::Mat& image) const;
    // One histogram per rectangle: the bins of the pixels whose eight neighbours lie inside
    // the rectangle too. Every rectangle must lie inside the image.
    std::vector<std::vector<int>> computeHistograms(const cv::Mat& image, const std::vector<cv::Rect>& rects) const;
    std::int32_t getHistogramSize() const { return _histogram_size; }

private:
    // The bins of one row's interior pixels (`row` points at the row, `step` is the image's).
    void binsOfRow(const std::uint8_t* row, std::size_t step, int cols, std::uint8_t* bins) const;

    bool _uniform;
    std::int32_t _histogram_size;
    std::vector<int> _mapping;  // code -> bin when uniform, else empty
};

}  // namespace qel::preprocessors
