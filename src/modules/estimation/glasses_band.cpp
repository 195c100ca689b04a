// The glasses block's eye band: one resample of the band's part of the face square, straight from
// the caller's image into the network's input.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "modules/estimation/estimation_modules.h"
#include "utils/rassert/error.h"

namespace qel::modules {

namespace {

using glasses_rows::Taps;

// The taps of n outputs whose centres lie at origin + (k + 0.5) step in image pixels, over an image
// extent of `limit` pixels; `low`..`high` the image pixels they read (high < low when none).
void bandTaps(double origin, double step, int n, int limit, Taps& taps, int& low, int& high) {
    for (auto* indices : {&taps.a, &taps.b}) indices->resize(std::size_t(n));
    for (auto* weights : {&taps.wa, &taps.wb}) weights->resize(std::size_t(n));
    low = limit;
    high = -1;
    for (std::size_t k = 0; k < std::size_t(n); ++k) {
        const double at = origin + (double(k) + 0.5) * step - 0.5;
        long i = long(at);  // rounded down, as std::floor would but without a call
        if (double(i) > at) --i;
        taps.a[k] = int(i);  // made relative to `low` below
        taps.wb[k] = float(at - double(i));
        taps.wa[k] = 1 - taps.wb[k];
        if (i + 1 >= 0 && i < limit) {
            low = std::min(low, int(std::max(i, 0L)));
            high = std::max(high, int(std::min(i + 1, long(limit) - 1)));
        }
    }
    const long last = std::max(high - low, 0);
    for (std::size_t k = 0; k < std::size_t(n); ++k) {
        const long i = taps.a[k];
        if (i < 0 || i >= limit) taps.wa[k] = 0;
        if (i + 1 < 0 || i + 1 >= limit) taps.wb[k] = 0;
        taps.a[k] = int(std::clamp(i - low, 0L, last));
        taps.b[k] = int(std::clamp(i + 1 - low, 0L, last));
    }
}

// The band's gray levels, rows x cols into `levels`, bilinear from the window's gray rows (floats),
// which `grayOf(y)` gives. Meanwhile the lines of the entry that each row's levels will fill
// (three floats a level) are fetched for writing, so that they are at hand when it is written.
template <class GrayRows>
void resampleBand(int width, const GrayRows& grayOf, const glasses_rows::Kernels& kernels, GlassesBandBuffers& buffers,
                  float* levels, float* entry) {
    buffers.line.resize(std::size_t(width));
    float* const line = buffers.line.data();
    const Taps& rows = buffers.rows;
    const std::size_t cols = buffers.cols.a.size(), entry_row = 3 * cols;
    for (std::size_t r = 0; r < rows.a.size(); ++r, levels += cols) {
        for (std::size_t at = 0; at < entry_row; at += 16) __builtin_prefetch(entry + at, 1);
        entry += entry_row;
        const float* a = grayOf(rows.a[r]);
        const float* b = grayOf(rows.b[r]);
        kernels.blend(a, b, rows.wa[r], rows.wb[r], width, line);
        kernels.resample(line, width, buffers.cols, levels);
    }
}

// Asks the memory for a row of the caller's image, which lies apart from the others and is
// likely cold.
void fetch(const cv::Mat& window, int y) {
    const std::size_t row_bytes = window.cols * window.elemSize();
    const unsigned char* row = window.ptr<unsigned char>(y);
    for (std::size_t at = 0; at < row_bytes + 63; at += 64) __builtin_prefetch(row + std::min(at, row_bytes - 1));
}

// The band's levels from the window of the caller's image. An 8-bit window's rows are made gray
// levels a row at a time, when the band reads them, into a few rows that the band's rows, reading
// the window downwards, take in turn; meanwhile the rows a little further down are fetched: their
// pixels arrive as the rows before them are worked on.
void windowLevels(const cv::Mat& window, float* levels, float* entry, GlassesBandBuffers& buffers) {
    const glasses_rows::Kernels kernels = glasses_rows::fastestKernels();
    if (window.depth() == CV_8U) {
        constexpr int kAhead = 3;
        const int width = window.cols;
        const bool colour = window.channels() == 3;
        for (int y = 0; y < std::min(kAhead, window.rows); ++y) fetch(window, y);
        auto& held = buffers.grayRows;
        buffers.gray.create(int(held.size()), width, CV_32F);
        held.fill(-1);
        const auto grayOf = [&](int y) {
            const std::size_t slot = std::size_t(y) % held.size();
            float* gray = buffers.gray.ptr<float>(int(slot));
            if (held[slot] != y) {
                if (y + kAhead < window.rows) fetch(window, y + kAhead);
                const unsigned char* row = window.ptr<unsigned char>(y);
                if (colour)
                    kernels.gray(row, width, gray);
                else
                    std::copy(row, row + width, gray);
                held[slot] = y;
            }
            return static_cast<const float*>(gray);
        };
        resampleBand(width, grayOf, kernels, buffers, levels, entry);
        return;
    }
    for (int y = 0; y < window.rows; ++y) fetch(window, y);  // all asked for at once
    const cv::Mat* gray = &window;
    if (window.channels() == 3) {
        cv::cvtColor(window, buffers.gray, cv::COLOR_RGB2GRAY);
        gray = &buffers.gray;
    }
    resampleBand(gray->cols, [&](int y) { return gray->ptr<float>(y); }, kernels, buffers, levels, entry);
}

bool finiteWithin(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

}  // namespace

GlassesBand readGlassesBand(const unsigned char* bytes, std::size_t size) {
    GlassesBand band;
    float values[6];
    QEL_ASSERT_EXPLAINED_NOEXPR(bytes != nullptr && size == sizeof values, kGlassesBandCode,
                                "the glasses model's eye band record is damaged", "");
    std::memcpy(values, bytes, sizeof values);
    band = {values[0], values[1], values[2], values[3], values[4], values[5]};
    const bool sound = finiteWithin(band.top, -4, 4) && finiteWithin(band.left, -4, 4) && band.height > 0 &&
                       band.height <= 4 && band.width > 0 && band.width <= 4 && std::isfinite(band.level) &&
                       std::isfinite(band.spread) && band.spread != 0;
    QEL_ASSERT_EXPLAINED_NOEXPR(sound, kGlassesBandCode, "the glasses model's eye band record is damaged", "");
    return band;
}

void glassesBandInput(const cv::Mat& image, const cv::Rect& square, const GlassesBand& band, int rows, int cols,
                      float* out, GlassesBandBuffers& buffers) {
    QEL_ASSERT_EXPLAINED_NOEXPR(image.channels() == 1 || image.channels() == 3, 0x11561384,
                                "Need 1 or 3 channels image (Gray or RGB)", "");
    QEL_ASSERT_EXPLAINED_NOEXPR(image.depth() == CV_8U || image.depth() == CV_32F, 0x7a11d233,
                                "only 8U and 32F image types are suported", "");
    int top = 0, bottom = 0, left = 0, right = 0;
    bandTaps(square.y + double(band.top) * square.height, double(band.height) * square.height / rows, rows, image.rows,
             buffers.rows, top, bottom);
    bandTaps(square.x + double(band.left) * square.width, double(band.width) * square.width / cols, cols, image.cols,
             buffers.cols, left, right);
    const std::size_t count = std::size_t(rows) * std::size_t(cols);
    // The levels are kept in the entry's last third until written out three times.
    float* const levels = out + 2 * count;
    if (bottom >= top && right >= left) {
        windowLevels(image(cv::Range(top, bottom + 1), cv::Range(left, right + 1)), levels, out, buffers);
    } else {  // the band lies wholly outside the image: black
        std::fill(levels, levels + count, 0.f);
    }
    // Sums in lanes (the additions of one lane in order), so that they need not wait on each other.
    constexpr int kLanes = 16;
    float lanes[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        for (int l = 0; l < kLanes; ++l) lanes[l] += levels[i + std::size_t(l)];
    double sum = 0;
    for (; i < count; ++i) sum += levels[i];
    for (const float lane : lanes) sum += lane;
    const double mean = sum / double(count);
    const float centre = float(mean);
    float square_lanes[kLanes] = {};
    for (i = 0; i + kLanes <= count; i += kLanes)
        for (int l = 0; l < kLanes; ++l) {
            const float d = levels[i + std::size_t(l)] - centre;
            square_lanes[l] += d * d;
        }
    double squares = 0;
    for (; i < count; ++i) squares += double(levels[i] - centre) * double(levels[i] - centre);
    for (const float lane : square_lanes) squares += lane;
    const double deviation = std::sqrt(squares / double(count));
    const float scale = deviation > 0 ? float(double(band.spread) / deviation) : 0.f;
    const float shift = band.level - scale * float(mean);
    // Each standardised level three times, the entry's three equal channels.
    glasses_rows::fastestKernels().triple(levels, count, shift, scale, out);
}

}  // namespace qel::modules
