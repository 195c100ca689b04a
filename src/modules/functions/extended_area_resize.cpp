// Bilinear scaling of an image area that may reach beyond the image, without building the area.
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "modules/functions/image_functions.h"
#include "utils/rassert/error.h"

namespace qel::modules {

namespace {

// The samples of `count` outputs over `length` area pixels that begin at image index `origin`:
// the image index of each output's first pixel and the weight of the pixel after it, placed as
// cv::resize places its bilinear samples (clamped to the area's first and last pixels).
struct Taps {
    // Image coordinates, not area ones: negative or past the image's end where the area reaches
    // beyond it.
    std::vector<std::int64_t> first;
    // From 0 up to but not including 1; 0 means the next pixel is not needed and is not read.
    std::vector<float> weight;
};

// Output centres are mapped into the area and split into a whole index and a fraction. With origin
// -3, length 4 and count 2 the scale is 2, the positions are 0.5 and 2.5, and the taps become
// first -3 and -1, each with weight 0.5.
Taps bilinearTaps(std::int64_t origin, std::int64_t length, int count) {
    const double scale = 1.0 / (static_cast<double>(count) / static_cast<double>(length));
    Taps taps;
    taps.first.resize(static_cast<std::size_t>(count));
    taps.weight.resize(static_cast<std::size_t>(count));
    for (int u = 0; u < count; ++u) {
        auto position = static_cast<float>((u + 0.5) * scale - 0.5);
        auto index = static_cast<std::int64_t>(std::floor(position));
        position -= static_cast<float>(index);
        // Enlarging puts the outer centres past the area's end pixels: length 2 to count 4 gives
        // positions -0.25, 0.25, 0.75 and 1.25. The first and last are pinned to pixels 0 and 1
        // with weight 0, so index + 1 never leaves the area.
        if (index < 0) index = 0, position = 0;
        if (index >= length - 1) index = length - 1, position = 0;
        taps.first[static_cast<std::size_t>(u)] = origin + index;
        taps.weight[static_cast<std::size_t>(u)] = position;
    }
    return taps;
}

// Works one output row at a time: the two source rows around it are sampled across into float
// lines, which are then mixed by the row's weight. T must match the depth of `image`, since the
// pixels are read through ptr<T>.
template <class T>
cv::Mat resample(const cv::Mat& image, const Taps& xs, const Taps& ys, cv::Size size, const cv::Scalar& outside) {
    const int channels = image.channels();
    const std::size_t values = static_cast<std::size_t>(size.width) * static_cast<std::size_t>(channels);
    // One image row (or a row beyond the image) sampled across.
    const auto across = [&](std::int64_t row, std::vector<float>& line) {
        const bool inside_row = row >= 0 && row < image.rows;
        const T* pixels = inside_row ? image.ptr<T>(static_cast<int>(row)) : nullptr;
        // Any pixel beyond the image reads as `outside`, whether its row or its column is out.
        // cv::Scalar holds four values, hence the limit of 4 channels in resizeExtendedArea.
        const auto at = [&](std::int64_t column, int c) {
            return inside_row && column >= 0 && column < image.cols
                       ? static_cast<float>(pixels[column * channels + c])
                       : static_cast<float>(outside[c]);
        };
        for (int u = 0; u < size.width; ++u) {
            const std::int64_t x = xs.first[static_cast<std::size_t>(u)];
            const float w = xs.weight[static_cast<std::size_t>(u)];
            for (int c = 0; c < channels; ++c) {
                const float left = at(x, c);
                // Left 10 and right 30 with weight 0.25 give 15. At weight 0 the neighbour is
                // skipped, not multiplied by 0, which would give NaN for an infinite float pixel.
                line[static_cast<std::size_t>(u * channels + c)] = w == 0 ? left : left * (1 - w) + at(x + 1, c) * w;
            }
        }
    };
    cv::Mat result(size, image.type());
    std::vector<float> above(values), below(values);
    for (int v = 0; v < size.height; ++v) {
        const std::int64_t y = ys.first[static_cast<std::size_t>(v)];
        const float w = ys.weight[static_cast<std::size_t>(v)];
        across(y, above);
        // With weight 0 `below` keeps what an earlier row left in it, so the mix further down has
        // to test w again before using it.
        if (w != 0) across(y + 1, below);
        T* out = result.ptr<T>(v);
        for (std::size_t k = 0; k < values; ++k)
            out[k] = cv::saturate_cast<T>(w == 0 ? above[k] : above[k] * (1 - w) + below[k] * w);
    }
    return result;
}

}  // namespace

cv::Mat resizeExtendedArea(const cv::Mat& image, const cv::Rect& area, cv::Size size, const cv::Scalar& outside) {
    QEL_ASSERT_EXPLAINED(!image.empty() && image.channels() <= 4 &&
                             (image.depth() == CV_8U || image.depth() == CV_32F),
                         0x3a9e5c15, "the image to scale must be 8-bit or float, of 1 to 4 channels", "");
    QEL_ASSERT_EXPLAINED(area.width > 0 && area.height > 0 && size.width > 0 && size.height > 0, 0x3a9e5c16,
                         "an empty area or size cannot be scaled", "");
    // The intersection equals the area only when the area lies wholly inside: in a 100 x 100
    // image, an area 50 wide starting at x = -10 is cut to 40 and goes on to the taps.
    if ((area & cv::Rect(0, 0, image.cols, image.rows)) == area) {
        cv::Mat result;
        cv::resize(image(area), result, size, 0, 0, cv::INTER_LINEAR);
        return result;
    }
    const Taps xs = bilinearTaps(area.x, area.width, size.width);
    const Taps ys = bilinearTaps(area.y, area.height, size.height);
    // The depth check above leaves just these two types, so everything not 8-bit is float here.
    return image.depth() == CV_8U ? resample<std::uint8_t>(image, xs, ys, size, outside)
                                  : resample<float>(image, xs, ys, size, outside);
}

}  // namespace qel::modules
