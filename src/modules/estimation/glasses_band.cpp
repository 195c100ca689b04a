// The glasses block's eye band: one resample of the band's part of the face square, straight from
// the caller's image into the network's input.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <emmintrin.h>

#include <opencv2/imgproc.hpp>

#include "modules/estimation/estimation_modules.h"
#include "modules/estimation/glasses_gray.h"
#include "utils/rassert/error.h"

namespace qel::modules {

namespace {

using Taps = GlassesBandBuffers::Taps;

// The taps of n outputs whose centres lie at origin + (k + 0.5) step in image pixels, over an image
// extent of `limit` pixels; `low`..`high` the image pixels they read (high < low when none).
void bandTaps(double origin, double step, int n, int limit, std::vector<Taps>& taps, int& low, int& high) {
    taps.resize(std::size_t(n));
    low = limit;
    high = -1;
    for (int k = 0; k < n; ++k) {
        const double at = origin + (k + 0.5) * step - 0.5;
        const long i = long(std::floor(at));
        Taps& t = taps[std::size_t(k)];
        t.a = int(i);  // made relative to `low` below
        t.wb = float(at - std::floor(at));
        t.wa = 1 - t.wb;
        if (i + 1 >= 0 && i < limit) {
            low = std::min(low, int(std::max(i, 0L)));
            high = std::max(high, int(std::min(i + 1, long(limit) - 1)));
        }
    }
    const long last = std::max(high - low, 0);
    for (Taps& t : taps) {
        const long i = t.a;
        if (i < 0 || i >= limit) t.wa = 0;
        if (i + 1 < 0 || i + 1 >= limit) t.wb = 0;
        t.a = int(std::clamp(i - low, 0L, last));
        t.b = int(std::clamp(i + 1 - low, 0L, last));
    }
}

// The band's gray levels, rows x cols into `levels`, bilinear from the window's gray rows, which
// `grayOf(y)` gives. Meanwhile the lines of the entry that each row's levels will fill (three
// floats a level) are fetched for writing, so that they are at hand when it is written.
template <class T, class GrayRows>
void resampleBand(int width, const GrayRows& grayOf, const std::vector<Taps>& rows, const std::vector<Taps>& cols,
                  float* levels, std::vector<float>& line, float* entry) {
    line.resize(std::size_t(width));
    float* const l = line.data();
    const std::size_t entry_row = 3 * cols.size();
    for (const Taps& r : rows) {
        for (std::size_t at = 0; at < entry_row; at += 16) __builtin_prefetch(entry + at, 1);
        entry += entry_row;
        const T* a = grayOf(r.a);
        const T* b = grayOf(r.b);
        const float wa = r.wa, wb = r.wb;
        for (int x = 0; x < width; ++x) l[x] = wa * float(a[x]) + wb * float(b[x]);
        for (const Taps& c : cols) *levels++ = c.wa * l[c.a] + c.wb * l[c.b];
    }
}

// Asks the memory for a row of the caller's image, which lies apart from the others and is
// likely cold.
void fetch(const cv::Mat& window, int y) {
    const std::size_t row_bytes = window.cols * window.elemSize();
    const unsigned char* row = window.ptr<unsigned char>(y);
    for (std::size_t at = 0; at < row_bytes + 63; at += 64) __builtin_prefetch(row + std::min(at, row_bytes - 1));
}

// The band's levels from the window of the caller's image. An 8-bit colour window is made gray a
// row at a time, when the band reads it, into a few rows that the band's rows, reading the window
// downwards, take in turn; meanwhile the rows a little further down are fetched: their pixels
// arrive as the rows before them are worked on.
void windowLevels(const cv::Mat& window, float* levels, float* entry, GlassesBandBuffers& buffers) {
    if (window.channels() == 3 && window.depth() == CV_8U) {
        constexpr int kAhead = 3;
        const int width = window.cols;
        for (int y = 0; y < std::min(kAhead, window.rows); ++y) fetch(window, y);
        auto& held = buffers.grayRows;
        buffers.gray.create(int(held.size()), width, CV_8U);
        held.fill(-1);
        const glasses_gray::GrayRow grayRow = glasses_gray::fastestGrayRow();
        const auto grayOf = [&](int y) {
            const std::size_t slot = std::size_t(y) % held.size();
            unsigned char* gray = buffers.gray.ptr<unsigned char>(int(slot));
            if (held[slot] != y) {
                if (y + kAhead < window.rows) fetch(window, y + kAhead);
                grayRow(window.ptr<unsigned char>(y), width, gray);
                held[slot] = y;
            }
            return static_cast<const unsigned char*>(gray);
        };
        resampleBand<unsigned char>(width, grayOf, buffers.rows, buffers.cols, levels, buffers.line, entry);
        return;
    }
    for (int y = 0; y < window.rows; ++y) fetch(window, y);  // all asked for at once
    const cv::Mat* gray = &window;
    if (window.channels() == 3) {
        cv::cvtColor(window, buffers.gray, cv::COLOR_RGB2GRAY);
        gray = &buffers.gray;
    }
    if (gray->depth() == CV_8U)
        resampleBand<unsigned char>(gray->cols, [&](int y) { return gray->ptr<unsigned char>(y); }, buffers.rows,
                                    buffers.cols, levels, buffers.line, entry);
    else
        resampleBand<float>(gray->cols, [&](int y) { return gray->ptr<float>(y); }, buffers.rows, buffers.cols, levels,
                            buffers.line, entry);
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
    // The levels are kept in the entry's last third: written out three times from the first
    // level on, each group of four is read before its writes reach it.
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
    // Each standardised level three times, the entry's three equal channels: four levels make
    // three vectors.
    const __m128 shifts = _mm_set1_ps(shift), scales = _mm_set1_ps(scale);
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4, out += 12) {
        const __m128 v = _mm_add_ps(shifts, _mm_mul_ps(scales, _mm_loadu_ps(levels + k)));
        _mm_storeu_ps(out, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 0, 0)));
        _mm_storeu_ps(out + 4, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 2, 1, 1)));
        _mm_storeu_ps(out + 8, _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 2)));
    }
    for (; k < count; ++k, out += 3) out[0] = out[1] = out[2] = shift + scale * levels[k];
}

}  // namespace qel::modules
