#pragma once
// Bilinear scaling of an 8-bit image by one factor, made a row at a time: the rows are those of
// cv::resize(source, dst, cv::Size(), factor, factor, cv::INTER_LINEAR), bit for bit (the same
// 11-bit fixed-point weights, sums and roundings), so that threads can each make a band of rows.
// cv::resize takes other paths at a factor of exactly 1/2 and when the sizes are equal: there
// `rowwise()` is false and the caller scales with cv::resize.
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace imaget {

class LinearRowScaling {
public:
    // `source` is 8-bit with `channels` channels; the scaled size is cv::resize's for the factor.
    LinearRowScaling(cv::Size source, int channels, double factor);

    bool rowwise() const { return rowwise_; }
    cv::Size size() const { return target_; }

    // The rows of one thread: keeps the horizontal pass of the last two source rows it read.
    class Cursor {
    public:
        explicit Cursor(const LinearRowScaling& scaling);
        // Row `r` of the scaled image (size().width * channels bytes), valid until the next call.
        const std::uint8_t* row(const cv::Mat& source, int r);

    private:
        // The horizontal pass of a source row (the weighted sums >> 4, as the vertical pass reads
        // them), made unless kept; a new pass leaves the pass of source row `keep` in place.
        const std::int16_t* horizontal(const cv::Mat& source, int source_row, int keep);

        const LinearRowScaling& scaling_;
        std::vector<std::int16_t> passes_[2];
        int pass_rows_[2] = {-1, -1};
        std::vector<std::uint8_t> row_;
    };

private:
    struct Tap {
        int first, second;    // source rows or columns; equal at the borders
        std::int16_t w0, w1;  // their weights, summing to about 2048
    };
    static Tap tap(int index, double inverse_factor, int source_size, bool clamp_weight);

    cv::Size source_, target_;
    int channels_;
    bool rowwise_;
    std::vector<Tap> columns_, rows_;
};

}  // namespace imaget
