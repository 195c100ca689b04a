/*
 * Scales an 8-bit image bilinearly in fixed point, one output row at a time. The constructor works
 * out which two source columns and rows each output position blends and with what weights; those
 * tables are only read afterwards, so several cursors can share one scaling. A cursor's row()
 * fetches the horizontal passes of two source rows, reusing those it still holds, and blends them
 * vertically. The scaling must outlive its cursors, which hold a reference to it.
 */
#include "image/linear_row_scaling.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "utils/rassert/error.h"

namespace imaget {
namespace {

constexpr int kWeightScale = 2048;  // 11 fractional bits

std::int16_t weight(float fraction) {
    // A fraction of 0.25 becomes 512 and 1 becomes 2048.
    const long rounded = std::lrint(fraction * float(kWeightScale));  // to nearest, ties to even
    return static_cast<std::int16_t>(std::clamp<long>(rounded, INT16_MIN, INT16_MAX));
}

// One source row's weighted sums, >> 4, for `channels` channels (kChannels when it is not 0).
template <int kChannels, class Tap>
void weightedSums(const std::uint8_t* __restrict in, const std::vector<Tap>& taps, int channels,
                  std::int16_t* __restrict out) {
    const int cn = kChannels ? kChannels : channels;
    for (const Tap c : taps) {
        const std::uint8_t* p0 = in + c.first * cn;
        const std::uint8_t* p1 = in + c.second * cn;
        const int w0 = c.w0, w1 = c.w1;
        // The shift makes the sum fit 16 bits: at most 255 * 2048 >> 4 = 32640.
        for (int k = 0; k < cn; ++k) *out++ = static_cast<std::int16_t>((p0[k] * w0 + p1[k] * w1) >> 4);
    }
}

}  // namespace

LinearRowScaling::Tap LinearRowScaling::tap(int index, double inverse_factor, int source_size, bool clamp_weight) {
    // Pixel centres are mapped, not corners. At factor 2, index 0 gives f = -0.25, so s = -1 and
    // the fraction is 0.75. With clamp_weight this becomes source 0 at full weight; without it
    // both taps are clamped to source 0 and keep weights 512 and 1536.
    float f = static_cast<float>((index + 0.5) * inverse_factor - 0.5);
    int s = static_cast<int>(std::floor(f));
    f -= static_cast<float>(s);
    if (clamp_weight && s < 0) f = 0, s = 0;
    if (clamp_weight && s >= source_size - 1) f = 0, s = source_size - 1;
    const int first = std::clamp(s, 0, source_size - 1), second = std::clamp(s + 1, 0, source_size - 1);
    return {first, second, weight(1.f - f), weight(f)};
}

LinearRowScaling::LinearRowScaling(cv::Size source, int channels, double factor)
    : source_(source), target_(cvRound(source.width * factor), cvRound(source.height * factor)), channels_(channels) {
    QEL_ASSERT_BARE(source.width > 0 && source.height > 0 && channels > 0 && factor > 0, 0x5e1d07a3);
    const double inverse = 1. / factor;
    // cv::resize copies equal sizes and averages 2 x 2 blocks at a factor of exactly 1/2.
    rowwise_ = target_.width > 0 && target_.height > 0 && target_ != source_ && std::abs(inverse - 2.) >= DBL_EPSILON;
    if (!rowwise_) return;
    for (int x = 0; x < target_.width; ++x) columns_.push_back(tap(x, inverse, source.width, true));
    for (int y = 0; y < target_.height; ++y) rows_.push_back(tap(y, inverse, source.height, false));
}

LinearRowScaling::Cursor::Cursor(const LinearRowScaling& scaling)
    : scaling_(scaling), row_(std::size_t(scaling.target_.width) * std::size_t(scaling.channels_)) {
    for (auto& pass : passes_) pass.resize(row_.size());
}

const std::int16_t* LinearRowScaling::Cursor::horizontal(const cv::Mat& source, int source_row, int keep) {
    for (int slot = 0; slot < 2; ++slot)
        if (pass_rows_[slot] == source_row) return passes_[slot].data();
    // Slot 1 is taken only when slot 0 holds the row to keep, so the pointer row() already has for
    // its first tap stays valid. Passes are known by row number alone, so a cursor must be given
    // the same image throughout.
    const int slot = keep >= 0 && pass_rows_[0] == keep ? 1 : 0;
    pass_rows_[slot] = source_row;
    const std::uint8_t* in = source.ptr<std::uint8_t>(source_row);
    std::int16_t* out = passes_[slot].data();
    if (scaling_.channels_ == 3)
        weightedSums<3>(in, scaling_.columns_, 3, out);
    else
        weightedSums<0>(in, scaling_.columns_, scaling_.channels_, out);
    return out;
}

const std::uint8_t* LinearRowScaling::Cursor::row(const cv::Mat& source, int r) {
    QEL_ASSERT_BARE(scaling_.rowwise_ && source.size() == scaling_.source_ && source.depth() == CV_8U &&
                        source.channels() == scaling_.channels_ && r >= 0 && r < scaling_.target_.height,
                    0x2b7f41c9);
    const Tap& t = scaling_.rows_[std::size_t(r)];
    const std::int16_t* __restrict s0 = horizontal(source, t.first, -1);
    // At the borders both taps can name one row, and s0 and s1 are then the same pass; that is
    // allowed under __restrict because neither is written.
    const std::int16_t* __restrict s1 = horizontal(source, t.second, t.first);
    const int b0 = t.w0, b1 = t.w1;
    std::uint8_t* __restrict out = row_.data();
    const std::size_t count = row_.size();
    for (std::size_t x = 0; x < count; ++x) {
        // Each product is shifted on its own before the sum, which decides the rounding. A flat
        // value of 100 with weights 2048 and 0 has s0 = 12800, high0 = 400 and high1 = 0, and (400
        // + 2) >> 2 gives 100 again.
        const int high0 = static_cast<std::int16_t>((b0 * s0[x]) >> 16),
                  high1 = static_cast<std::int16_t>((b1 * s1[x]) >> 16);
        out[x] = static_cast<std::uint8_t>((high0 + high1 + 2) >> 2);
    }
    return row_.data();
}

}  // namespace imaget
