/*
 * Crops, scales, mirrors and affinely warps image containers. YUV frames are split by lumaPlane
 * and chromaPlane into two views of one buffer, and each view is processed alone, with chroma
 * coordinates at half the luma ones. Warps are first planned by planeWarp, which settles map,
 * flags and supersampling, and then run by runPlaneWarp. The gray-window functions add readWindow
 * between the two, so that only the source pixels a warp can reach need converting to gray, and
 * the map is shifted by the window's origin.
 */
#include "image/image_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "image/image_builders.h"
#include "image/yuv_nv21_2_bgr.h"
#include "utils/rassert/error.h"

namespace imaget {
namespace {

using qel::utils::rassert::failAssertion;

constexpr int kMaxAntialiasFactor = 1 << 13;

// int(v) truncated toward zero, clamped to the int range (v from caller sizes and scales).
int truncated(float v) {
    // The negated comparisons send NaN to the lower limit. The float of INT_MAX rounds up to
    // 2147483648, so the strict test below keeps values too large for an int away from the cast.
    if (!(v > static_cast<float>(std::numeric_limits<int>::min()))) return std::numeric_limits<int>::min();
    if (!(v < static_cast<float>(std::numeric_limits<int>::max()))) return std::numeric_limits<int>::max();
    return static_cast<int>(v);
}

// The luma plane (CV_8UC1, rows x cols) of a YUV buffer of `rows` luma rows.
cv::Mat lumaPlane(const cv::Mat& yuv, int rows) { return yuv.rowRange(0, rows); }

// The chroma plane (CV_8UC2, one pair per element) of a YUV buffer of `rows` luma rows.
cv::Mat chromaPlane(const cv::Mat& yuv, int rows, int chroma_rows) {
    // Two bytes form one element, so a 640 x 480 frame gives 240 rows of 320 pairs. The header
    // does not share ownership of the buffer, so yuv must outlive it; the step is passed on
    // because rows may be padded.
    return cv::Mat(chroma_rows, yuv.cols / 2, CV_8UC2, const_cast<std::uint8_t*>(yuv.ptr(rows)), yuv.step[0]);
}

// The map and size checks of every warp.
void checkWarp(const cv::Matx23f& transform_m, const cv::Size& dsize) {
    // Rejects a linear part that is almost zero, and NaN too, since the comparison is then false.
    // A uniform scale of 0.002 sums to 0.000008 and fails; 0.003 sums to 0.000018 and passes.
    QEL_ASSERT(( transform_m(0, 0) * transform_m(0, 0) + transform_m(0, 1) * transform_m(0, 1) +
                 transform_m(1, 0) * transform_m(1, 0) + transform_m(1, 1) * transform_m(1, 1) ) > 1e-5,
               0x8905a659);
    QEL_ASSERT(dsize.width > 0 && dsize.height > 0, 0x4f6d2a97);
}

// The gray level of a BGR border value.
cv::Scalar grayBorder(const cv::Scalar& border_value) {
    return cv::Scalar(static_cast<double>(0.299f) * border_value[2] + static_cast<double>(0.587f) * border_value[1] +
                      static_cast<double>(0.114f) * border_value[0]);
}

// A plane warp as cv::warpAffine runs it: the map (with anti-aliasing the inverse map of the
// supersampled grid), the size warped to and the flags; k > 1 area-reduces to the output size.
struct PlaneWarp {
    cv::Matx23f map;
    cv::Size size;
    int flags;
    int k;
};

PlaneWarp planeWarp(const cv::Matx23f& transform_m, const cv::Size& dsize, bool antialias, int flags) {
    const std::int64_t pixels = std::int64_t{dsize.width} * dsize.height;
    QEL_ASSERT(pixels <= kMaxWarpPixels, 0x7b3e91c4);
    if (!antialias) return {transform_m, dsize, flags, 1};
    // The supersampling factor depends on how many source pixels one output step crosses, which
    // the inverse map gives. Adding the flag is sound only because its bit was just found clear.
    cv::Matx23f m = transform_m;
    if (!(flags & cv::WARP_INVERSE_MAP)) {
        cv::invertAffineTransform(transform_m, m);
        flags += cv::WARP_INVERSE_MAP;
    }
    QEL_ASSERT((cv::INTER_LINEAR | cv::WARP_INVERSE_MAP) == flags, 0xb99b8d51);
    const int k = antialiasFactor(m);
    if (k == 1) return {m, dsize, flags, 1};
    // The supersampled grid: k x k points per output pixel, centred on it.
    QEL_ASSERT(pixels * k * k <= kMaxWarpPixels, 0x0c5a8e73);
    const float kf = static_cast<float>(k);
    // Grid point u stands for output coordinate (u + 0.5) / k - 0.5, hence the corrected
    // translation. With k = 2, points 0 and 1 fall at -0.25 and 0.25 around output pixel 0;
    // without the correction they would fall at 0 and 0.5 and shift the image.
    const cv::Matx23f grid(m(0, 0) / kf, m(0, 1) / kf, m(0, 2) - (m(0, 0) + m(0, 1)) * (kf - 1) / (2 * kf),
                           m(1, 0) / kf, m(1, 1) / kf, m(1, 2) - (m(1, 0) + m(1, 1)) * (kf - 1) / (2 * kf));
    return {grid, cv::Size(dsize.width * k, dsize.height * k), flags, k};
}

// Runs `plan` on `source`, whose pixel (0, 0) is pixel `origin` of the plane the map reads. The
// shifted translation is exact in double, the precision cv::warpAffine computes its map in.
void runPlaneWarp(cv::InputArray source, cv::OutputArray destination, const PlaneWarp& plan, const cv::Size& dsize,
                  cv::Point origin, int border_mode, const cv::Scalar& border_value) {
    cv::Matx23d map = plan.map;
    // The map yields plane coordinates and the source starts at origin, so plane column 130
    // becomes column 30 of a window starting at 100. This holds for inverse maps only; forward
    // maps come here with origin (0, 0).
    map(0, 2) -= origin.x;
    map(1, 2) -= origin.y;
    if (plan.k == 1) {
        cv::warpAffine(source, destination, map, dsize, plan.flags, border_mode, border_value);
        return;
    }
    cv::Mat supersampled;
    cv::warpAffine(source, supersampled, map, plan.size, plan.flags, border_mode, border_value);
    // The grid is exactly k times dsize on each side, so area interpolation averages each k x k
    // block into one output pixel.
    cv::resize(supersampled, destination, dsize, 0, 0, cv::INTER_AREA);
}

// The window of a cols x rows plane that an inverse-map warp reads: the bounding box of its
// footprint with two pixels to spare (fixed-point rounding and the lower-right neighbour), clipped.
cv::Rect readWindow(const PlaneWarp& plan, int cols, int rows) {
    const cv::Matx23d m = plan.map;
    double low[2] = {HUGE_VAL, HUGE_VAL}, high[2] = {-HUGE_VAL, -HUGE_VAL};
    // An affine map takes its extremes over a rectangle at the corners, so four corner points
    // bound the whole footprint. plan.size already includes the supersampling.
    for (const double x : {0.0, static_cast<double>(plan.size.width - 1)})
        for (const double y : {0.0, static_cast<double>(plan.size.height - 1)})
            for (int i = 0; i < 2; ++i) {
                const double v = m(i, 0) * x + m(i, 1) * y + m(i, 2);
                low[i] = std::min(low[i], v);
                high[i] = std::max(high[i], v);
            }
    const int limits[2] = {cols, rows};
    int from[2], to[2];
    for (int i = 0; i < 2; ++i) {
        if (!std::isfinite(low[i]) || !std::isfinite(high[i])) return {0, 0, cols, rows};
        // Clamping in double comes before the cast, which could overflow otherwise. The end is
        // exclusive: coordinates from 10.4 to 20.7 give 8 to 23, so columns 8 to 22. A footprint
        // wholly outside the plane ends with an empty window.
        from[i] = static_cast<int>(std::clamp(std::floor(low[i]) - 2, 0.0, static_cast<double>(limits[i])));
        to[i] = static_cast<int>(std::clamp(std::floor(high[i]) + 3, 0.0, static_cast<double>(limits[i])));
    }
    return {from[0], from[1], std::max(0, to[0] - from[0]), std::max(0, to[1] - from[1])};
}

// The whole gray plane: a YUV frame's luma in place (sparing the cached copy), else the gray form.
cv::Mat grayPlane(const ImageT& src) {
    if (!src.gray_data.ready() && src.yuvnv21or12_data.ready()) return lumaPlane(src.yuvnv21or12_data.m, src.rows);
    return src.getGray();
}

// The gray levels of `window`: a view of the gray form or of a YUV frame's luma, else the
// original's window converted alone (the levels the whole conversion gives there).
cv::Mat grayWindow(const ImageT& src, const cv::Rect& window) {
    if (!src.colored || src.gray_data.ready()) return src.getGray()(window);
    if (src.yuvnv21or12_data.ready()) return lumaPlane(src.yuvnv21or12_data.m, src.rows)(window);
    const bool rgb = src.original_format == irawimage::FORMAT_RGB;
    QEL_ASSERT(rgb || src.original_format == irawimage::FORMAT_BGR, 0xbc81c68f);
    cv::Mat gray;
    cv::cvtColor(src.getOriginal()(window), gray, rgb ? cv::COLOR_RGB2GRAY : cv::COLOR_BGR2GRAY);
    return gray;
}

// Copies `window` into `destination` when the sizes agree, else resizes it with area interpolation.
void copyOrResize(const cv::Mat& window, cv::Mat destination) {
    if (window.size() == destination.size())
        window.copyTo(destination);
    else
        cv::resize(window, destination, destination.size(), 0, 0, cv::INTER_AREA);
}

std::shared_ptr<ImageT> createLike(const ImageT& src, int rows, int cols) {
    return ImageT::create(rows, cols, src.colored, false, src.original_format, src.stable_results);
}

std::uint8_t yuvLevel(double v) { return static_cast<std::uint8_t>(std::clamp(std::nearbyint(v), 0.0, 255.0)); }

// Video-range Y, U, V of a B, G, R border colour.
void borderYuv(const cv::Scalar& border_value, std::uint8_t& y, std::uint8_t& u, std::uint8_t& v) {
    const double b = static_cast<float>(border_value[0]);
    const double g = static_cast<float>(border_value[1]);
    const double r = static_cast<float>(border_value[2]);
    // White (255, 255, 255) gives 235, 128, 128 and black gives 16, 128, 128.
    y = yuvLevel(16 + 0.25695 * r + 0.50442 * g + 0.09773 * b);
    u = yuvLevel(128 - 0.14821 * r - 0.29095 * g + 0.43917 * b);
    v = yuvLevel(128 + 0.43917 * r - 0.36789 * g - 0.07128 * b);
}

}  // namespace

std::shared_ptr<ImageT> cropAndScale(const std::shared_ptr<ImageT>& src, const cv::Rect& crop, float scale) {
    QEL_ASSERT(src, 0x94cd2dbf);
    QEL_ASSERT(scale > 0, 0x8cd353d0);
    QEL_ASSERT(scale <= 1, 0x2aa44166);
    QEL_ASSERT(crop.x >= 0, 0xbace79c9);
    QEL_ASSERT(crop.y >= 0, 0x066ec05e);
    if (!(truncated(crop.width * scale) > 0)) failAssertion("int( crop.width * scale ) > 0", 0xd0ab29c8);
    if (!(truncated(crop.height * scale) >= 0)) failAssertion("int( crop.height * scale ) >= 0", 0x421e4ad5);
    if (std::int64_t{crop.x} + crop.width > src->cols) failAssertion("crop.x + crop.width <= src->cols", 0x7c2d14b6);
    if (std::int64_t{crop.y} + crop.height > src->rows) failAssertion("crop.y + crop.height <= src->rows", 0x76cf44cb);

    const bool whole = crop.x == 0 && crop.y == 0 && crop.width == src->cols && crop.height == src->rows;
    const bool yuv = src->is_original_yuv_nv();
    // Whole even-sized YUV frames qualify when both scaled sides lie within 1.1 pixels of half:
    // 640 x 480 at 0.501 gives 320.64 x 240.48, close to 320 x 240.
    const bool half_size = yuv && whole && crop.width % 2 == 0 && crop.height % 2 == 0 &&
                           std::fabs(crop.width * scale - crop.width / 2) <= 1.1f &&
                           std::fabs(crop.height * scale - crop.height / 2) <= 1.1f;
    int result_rows, result_cols;
    if (!yuv) {
        result_rows = truncated(crop.height * scale + 0.5f);
        result_cols = truncated(crop.width * scale + 0.5f);
    } else if (half_size) {
        result_rows = crop.height / 2;
        result_cols = crop.width / 2;
    } else {
        // Truncated, then raised to even, as each chroma pair needs two luma rows and columns: 150
        // at 0.25 gives 37, then 38.
        result_rows = truncated(crop.height * scale);
        result_cols = truncated(crop.width * scale);
        result_rows += result_rows % 2;
        result_cols += result_cols % 2;
    }
    QEL_ASSERT_BARE(result_rows >= 1, 0x9023fa64);
    const bool same_size = result_rows == crop.height && result_cols == crop.width;
    if (whole && same_size) return makeOwned(src);

    const cv::Mat original = src->getOriginal();
    if (!yuv) {
        auto result = createLike(*src, result_rows, result_cols);
        cv::Mat pixels(result_rows, result_cols, original.type());
        copyOrResize(original(crop), pixels);
        result->originalSlot().publish(pixels);
        return result;
    }

    QEL_ASSERT(src->rows % 2 == 0, 0xc3ef642a);
    QEL_ASSERT(src->cols % 2 == 0, 0x85e44c65);
    // Odd offsets or sizes would cut through a 2 x 2 block that shares one chroma pair, and
    // halving them for the chroma crop would lose the remainder.
    const bool even_crop = crop.x % 2 == 0 && crop.y % 2 == 0 && crop.width % 2 == 0 && crop.height % 2 == 0;
    QEL_ASSERT(even_crop, 0xf9b6a308);
    const bool nv12 = src->original_format == irawimage::FORMAT_YUV_NV12;
    if (half_size) {
        // At half size the result has one pixel for each chroma pair. createLike does not fit
        // here, as it would carry over the source's YUV format.
        auto result = ImageT::create(result_rows, result_cols, true, false, irawimage::FORMAT_BGR, src->stable_results);
        cv::Mat bgr;
        murn::vultex::yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr(nv12, original.data, src->rows, src->cols,
                                                             cv::Rect(0, 0, src->cols, src->rows), result_rows,
                                                             result_cols, bgr, false);
        result->bgr_data.publish(bgr);
        return result;
    }

    auto result = createLike(*src, result_rows, result_cols);
    // result_rows is even, so the buffer size is exact: 38 rows of luma take 57 rows in all. Both
    // planes below are views into this one allocation.
    cv::Mat pixels(result_rows * 3 / 2, result_cols, CV_8UC1);
    copyOrResize(lumaPlane(original, src->rows)(crop), lumaPlane(pixels, result_rows));
    // Chroma coordinates are half the luma ones: crop (10, 20, 100, 50) reads chroma (5, 10, 50,
    // 25).
    const cv::Rect chroma_crop(crop.x / 2, crop.y / 2, crop.width / 2, crop.height / 2);
    copyOrResize(chromaPlane(original, src->rows, src->rows / 2)(chroma_crop),
                 chromaPlane(pixels, result_rows, result_rows / 2));
    result->yuvnv21or12_data.publish(pixels);
    return result;
}

std::shared_ptr<ImageT> scale(const std::shared_ptr<ImageT>& src, float scale) {
    QEL_ASSERT(src, 0x7348430f);
    return cropAndScale(src, cv::Rect(0, 0, src->cols, src->rows), scale);
}

std::shared_ptr<ImageT> mirror(const std::shared_ptr<ImageT>& src) {
    QEL_ASSERT(src, 0x5c03bb85);
    auto result = createLike(*src, src->rows, src->cols);
    const cv::Mat original = src->getOriginal();
    cv::Mat pixels(original.size(), original.type());
    if (src->is_original_yuv_nv()) {
        const int rows = src->rows;
        QEL_ASSERT(rows % 2 == 0, 0x99261dd3);
        const int cols = src->cols;
        QEL_ASSERT(cols % 2 == 0, 0x42f1c871);
        cv::flip(lumaPlane(original, rows), lumaPlane(pixels, rows), 1);
        // Flipping two-channel elements keeps the order inside each pair; flipping single bytes
        // would swap U and V.
        cv::Mat chroma = chromaPlane(pixels, rows, rows / 2);
        cv::flip(chromaPlane(original, rows, rows / 2), chroma, 1);
    } else {
        cv::flip(original, pixels, 1);
    }
    result->originalSlot().publish(pixels);
    return result;
}

std::shared_ptr<ImageT> warpAffine(bool gray_is_enough, const std::shared_ptr<ImageT>& src, const cv::Mat& transform_m,
                                   const cv::Size& dsize, bool antialias, int flags, int border_mode,
                                   const cv::Scalar& border_value) {
    QEL_ASSERT(src, 0xd8f80443);
    QEL_ASSERT(!transform_m.empty(), 0xc28d29bc);
    QEL_ASSERT(transform_m.type() == CV_32FC1, 0x23584bb8);
    QEL_ASSERT(transform_m.rows == 2, 0x9a9372b0);
    QEL_ASSERT(transform_m.cols == 3, 0x056fb4f7);
    const float* row0 = transform_m.ptr<float>(0);
    const float* row1 = transform_m.ptr<float>(1);
    const cv::Matx23f matrix(row0[0], row0[1], row0[2], row1[0], row1[1], row1[2]);
    return warpAffine(gray_is_enough, src, matrix, dsize, antialias, flags, border_mode, border_value);
}

std::shared_ptr<ImageT> warpAffine(bool gray_is_enough, const std::shared_ptr<ImageT>& src,
                                   const cv::Matx23f& transform_m, const cv::Size& dsize, bool antialias, int flags,
                                   int border_mode, const cv::Scalar& border_value) {
    QEL_ASSERT(src, 0xf5554816);
    QEL_ASSERT(gray_is_enough || dsize.width % 2 == 0, 0xba164c7b);
    checkWarp(transform_m, dsize);

    // With stable_results on, a cached gray form does not count for a coloured source, so the kind
    // of result does not depend on whether an earlier call made that form.
    const bool gray_route =
        !src->colored ||
        (gray_is_enough && ((src->gray_data.ready() && !src->stable_results) || src->yuvnv21or12_data.ready()));
    if (gray_route) {
        cv::Mat cv_src;
        if (src->gray_data.ready())
            cv_src = src->gray_data.m;
        else if (src->yuvnv21or12_data.ready())
            cv_src = lumaPlane(src->yuvnv21or12_data.m, src->rows);
        QEL_ASSERT(!cv_src.empty(), 0xf7516f79);
        auto result = ImageT::create(dsize.height, dsize.width, false, false, irawimage::FORMAT_GRAY,
                                     src->stable_results);
        cv::Mat gray;
        warpAffinePlane(cv_src, gray, transform_m, dsize, antialias, flags, border_mode, grayBorder(border_value));
        result->gray_data.publish(gray);
        return result;
    }

    auto result = createLike(*src, dsize.height, dsize.width);
    const cv::Mat original = src->getOriginal();
    if (!src->is_original_yuv_nv()) {
        cv::Mat pixels;
        warpAffinePlane(original, pixels, transform_m, dsize, antialias, flags, border_mode, border_value);
        result->originalSlot().publish(pixels);
        return result;
    }

    std::uint8_t y, u, v;
    borderYuv(border_value, y, u, v);
    const bool nv12 = src->original_format == irawimage::FORMAT_YUV_NV12;
    // Rounded up so that an odd height keeps chroma for its last row: 5 luma rows get 3 chroma
    // rows, 8 in all.
    const int chroma_rows = (dsize.height + 1) / 2;
    cv::Mat pixels(dsize.height + chroma_rows, dsize.width, CV_8UC1);
    cv::Mat luma = lumaPlane(pixels, dsize.height);
    warpAffinePlane(lumaPlane(original, src->rows), luma, transform_m, dsize, antialias, flags, border_mode,
                    cv::Scalar(y));
    // Halving both source and output coordinates leaves the linear part as it is and halves the
    // translation: a shift of 10 luma pixels is 5 chroma pairs.
    const cv::Matx23f chroma_transform(transform_m(0, 0), transform_m(0, 1), transform_m(0, 2) / 2,
                                       transform_m(1, 0), transform_m(1, 1), transform_m(1, 2) / 2);
    cv::Mat chroma = chromaPlane(pixels, dsize.height, chroma_rows);
    // The border pair follows the byte order of the format, U first for NV12 and V first for NV21.
    warpAffinePlane(chromaPlane(original, src->rows, src->rows / 2), chroma, chroma_transform,
                    cv::Size(dsize.width / 2, chroma_rows), antialias, flags, border_mode,
                    nv12 ? cv::Scalar(u, v) : cv::Scalar(v, u));
    result->yuvnv21or12_data.publish(pixels);
    return result;
}

cv::Mat warpGrayForm(const std::shared_ptr<ImageT>& src, const cv::Matx23f& transform_m, const cv::Size& dsize,
                     bool antialias, int flags, int border_mode, const cv::Scalar& border_value) {
    QEL_ASSERT(src, 0xf5554816);
    checkWarp(transform_m, dsize);
    const PlaneWarp plan = planeWarp(transform_m, dsize, antialias, flags);
    // readWindow is valid only for inverse maps, and a border mode other than constant can fetch
    // pixels from outside the footprint, so these cases read the whole plane.
    if (!(plan.flags & cv::WARP_INVERSE_MAP) || border_mode != cv::BORDER_CONSTANT) {
        cv::Mat gray;
        runPlaneWarp(grayPlane(*src), gray, plan, dsize, {0, 0}, border_mode, grayBorder(border_value));
        return gray;
    }
    // Only the window the warp reads, whichever forms exist: the same levels as the whole gray
    // form gives, at the cost of the window.
    const cv::Rect window = readWindow(plan, src->cols, src->rows);
    // warpGrayWindow plans again from the same arguments and so reaches the same window. An empty
    // window carries no pixels and yields an image of pure border.
    return warpGrayWindow({window.empty() ? cv::Mat() : grayWindow(*src, window), window.tl(), {src->cols, src->rows}},
                          transform_m, dsize, antialias, flags, border_value);
}

GrayWindow grayWindowFor(const std::shared_ptr<ImageT>& src, const std::vector<std::pair<cv::Matx23f, cv::Size>>& warps,
                         bool antialias, int flags) {
    QEL_ASSERT(src, 0xf5554816);
    cv::Rect window;
    for (const auto& [map, dsize] : warps) {
        checkWarp(map, dsize);
        const PlaneWarp plan = planeWarp(map, dsize, antialias, flags);
        // Without anti-aliasing a forward map keeps its direction and has no read window, so one
        // such map makes the whole plane the answer for all of them.
        if (!(plan.flags & cv::WARP_INVERSE_MAP)) return {grayPlane(*src), {0, 0}, {src->cols, src->rows}};
        // The union is one bounding rectangle: columns 0 to 50 and 200 to 250 together hold 0 to
        // 250, the gap included. Empty windows add nothing.
        window |= readWindow(plan, src->cols, src->rows);
    }
    return {window.empty() ? cv::Mat() : grayWindow(*src, window), window.tl(), {src->cols, src->rows}};
}

cv::Mat warpGrayWindow(const GrayWindow& source, const cv::Matx23f& transform_m, const cv::Size& dsize,
                       bool antialias, int flags, const cv::Scalar& border_value) {
    checkWarp(transform_m, dsize);
    const PlaneWarp plan = planeWarp(transform_m, dsize, antialias, flags);
    const cv::Scalar border = grayBorder(border_value);
    const cv::Rect held(source.origin, source.pixels.size());
    if (plan.flags & cv::WARP_INVERSE_MAP) {
        const cv::Rect window = readWindow(plan, source.image_size.width, source.image_size.height);
        if (window.empty()) return cv::Mat(dsize, CV_8UC1, border);  // the warp reads nothing: all border
        // Pixels inside the image but outside the held window would silently be filled with border
        // colour, so the window must lie wholly in what is held.
        QEL_ASSERT((window & held) == window, 0x6a2c41d7);
    } else {
        QEL_ASSERT(held == cv::Rect(cv::Point(0, 0), source.image_size), 0x6a2c41d8);
    }
    cv::Mat gray;
    // Each held edge is either the image edge, where the constant border belongs, or lies beyond
    // the spare pixels around the footprint, so results match a warp of the whole plane.
    runPlaneWarp(source.pixels, gray, plan, dsize, source.origin, cv::BORDER_CONSTANT, border);
    return gray;
}

int antialiasFactor(const cv::Matx23f& inverse_map) {
    const cv::Matx23f& m = inverse_map;
    // The rms of the map's two singular values: a map that steps 5 source pixels per output pixel
    // gives t = 5 and k = 3, so grid points lie 5/3 pixels apart.
    const float t = std::sqrt((m(0, 0) * m(0, 0) + m(0, 1) * m(0, 1) + m(1, 0) * m(1, 0) + m(1, 1) * m(1, 1)) * 0.5f);
    // NaN fails this comparison too, so the cast below sees only values up to 8192.
    QEL_ASSERT(t <= 2.0f * kMaxAntialiasFactor, 0x1e93b0c6);
    return std::max(1, static_cast<int>(std::ceil(t / 2)));
}

void warpAffinePlane(cv::InputArray source, cv::OutputArray destination, const cv::Matx23f& transform_m,
                     const cv::Size& dsize, bool antialias, int flags, int border_mode,
                     const cv::Scalar& border_value) {
    runPlaneWarp(source, destination, planeWarp(transform_m, dsize, antialias, flags), dsize, {0, 0}, border_mode,
                 border_value);
}

}  // namespace imaget
