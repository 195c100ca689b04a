/*
 * Follows points from one 8-bit image to another with pyramidal Lucas-Kanade, weighting each
 * window pixel by a cone or by maps drawn from head regions. The entry function obtains one
 * pyramid per image and goes from the coarsest level to level 0; for each it prepares derivatives
 * of the earlier image and perhaps a weight map, then calls solveLevel. The array of next points
 * carries the estimate from level to level, while status and error are settled at level 0. Levels,
 * derivatives and maps are views with a window-wide border, since windows may reach past the image
 * edge.
 */
#include "tracker/weighted_optical_flow.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "tracker/flow_kernels.h"
#include "tracker/flow_testing.h"
#include "tracker/tracker_image_utils.h"
#include "utils/rassert/error.h"

namespace facetrackerscommon {

namespace {

using flow_kernels::Kernels;
using qel::utils::rassert::failAssertion;

constexpr int kProfileGroup = 97;

// locateROI gives the view's place in its parent matrix, and each side must have a full window of
// parent pixels. A 100 x 80 level with a 21 x 21 window needs a parent of at least 142 x 122. What
// the border holds is not examined.
bool hasWindowBorder(const cv::Mat& level, cv::Size winSize) {
    if (level.empty()) return false;
    cv::Size whole;
    cv::Point ofs;
    level.locateROI(whole, ofs);
    return ofs.x >= winSize.width && ofs.y >= winSize.height && ofs.x + level.cols + winSize.width <= whole.width &&
           ofs.y + level.rows + winSize.height <= whole.height;
}

// A given pyramid (its levels need a window-wide border: the solver reads there) or one
// built from the image; returns the top level usable.
int pyramidOf(cv::InputArray image, std::vector<cv::Mat>& pyramid, cv::Size winSize, int maxLevel) {
    if (image.kind() != cv::_InputArray::STD_VECTOR_MAT)
        return buildLinearOpticalFlowPyramid(image, pyramid, winSize, maxLevel, cv::BORDER_REFLECT_101, true);
    // These are headers on the caller's levels; no pixels are copied.
    image.getMatVector(pyramid);
    if (pyramid.empty()) failAssertion("!pyramid.empty()", 0);
    for (const cv::Mat& level : pyramid)
        if (!hasWindowBorder(level, winSize))
            failAssertion("ofs.x >= winSize.width && ofs.y >= winSize.height && ofs.x + level.cols + winSize.width <= "
                          "fullSize.width && ofs.y + level.rows + winSize.height <= fullSize.height",
                          0);
    // The last usable index is one less than the number of levels, so a short pyramid lowers the
    // caller's maxLevel.
    return std::min(maxLevel, static_cast<int>(pyramid.size()) - 1);
}

// Scharr derivatives of an 8-bit image into two 16-bit planes of its size and channels.
void scharrDerivatives(const cv::Mat& src, cv::Mat& dx, cv::Mat& dy, const Kernels& kernels) {
    const int rows = src.rows, cols = src.cols, cn = src.channels(), colsn = cols * cn;
    // Room for two rows, each with one spare pixel at either end. For 4 gray columns the buffer
    // has 12 elements, smooth starts at 1 and diff at 7, so index -1 and index 4 are valid in
    // both.
    std::vector<std::int16_t> buffer(2 * (colsn + 2 * cn));
    std::int16_t* smooth = buffer.data() + cn;
    std::int16_t* diff = smooth + colsn + 2 * cn;
    for (int y = 0; y < rows; ++y) {
        // Rows are mirrored without repeating the edge: above row 0 comes row 1, below the last
        // row the one before it. An image of one row serves as its own neighbour.
        const std::uint8_t* above = src.ptr<std::uint8_t>(y > 0 ? y - 1 : rows > 1 ? 1 : 0);
        const std::uint8_t* below = src.ptr<std::uint8_t>(y < rows - 1 ? y + 1 : rows > 1 ? rows - 2 : 0);
        kernels.scharrRow(above, src.ptr<std::uint8_t>(y), below, cols, cn, smooth, diff, dx.ptr<std::int16_t>(y),
                          dy.ptr<std::int16_t>(y));
    }
}

template <typename T>
T* at(const cv::Mat& m, int y, int x) {  // may point into the border around a view
    // The address is computed by hand because y and x may be negative. The signed casts matter:
    // step is unsigned, and a negative y multiplied by it would wrap. y counts in bytes through
    // the step, x in elements of T.
    return reinterpret_cast<T*>(m.data + static_cast<std::ptrdiff_t>(y) * static_cast<std::ptrdiff_t>(m.step[0])) +
           static_cast<std::ptrdiff_t>(x) * m.channels();
}

// Settings that stay the same for all levels and points of one call.
struct FlowSetup {
    cv::Size winSize;
    int maxCount;
    // Compared with the squared length of a step, which saves a square root per iteration.
    double epsilonSquared;
    int flags;
    double minEigThreshold;
};

// What solveLevel needs for one level. dx, dy and weightMap lie on buffers that the next level
// overwrites, so they are valid only while their own level is being solved.
struct Level {
    int index;
    bool top;
    cv::Mat prev, next;     // the two pyramid levels
    cv::Mat dx, dy;         // derivatives of prev, with a zero border around
    cv::Mat weightMap;      // region weights of prev's size with a border; empty for the cone
};

// The window weights of the cone, or all 1 under the test switch.
void coneWeights(std::vector<float>& weights, cv::Size winSize, int w4, int h4, int cn) {
    const bool unit = flow_testing::unitWindowWeights();
    // The centre belongs to the full window, although only w4 x h4 pixels are filled.
    const float cx = (winSize.width - 1) * 0.5f, cy = (winSize.height - 1) * 0.5f;
    for (int r = 0; r < h4; ++r)
        for (int c = 0; c < w4; ++c) {
            const float d = std::sqrt((c - cx) * (c - cx) + (r - cy) * (r - cy));
            // For a 21 x 21 window, w4 is 20 and the centre is (10, 10): the weight is 1 there,
            // 0.25 at (0, 10) and about -0.06 at the corner (0, 0).
            const float w = unit ? 1.f : 1.f - 1.5f * d / static_cast<float>(w4);
            // The weight is repeated for each channel, so weights and patches share one index.
            for (int k = 0; k < cn; ++k) weights[(r * w4 + c) * cn + k] = w;
        }
}

void sampleRegionWeights(std::vector<float>& weights, const cv::Mat& map, cv::Point corner, float a, float b, int w4,
                         int h4, int cn) {
    // Bilinear interpolation, because the window corner usually falls between pixels. It reads one
    // row and one column more than the window has; the border of the map provides them for each
    // corner that `outside` lets through.
    for (int r = 0; r < h4; ++r) {
        const float* m0 = at<const float>(map, corner.y + r, corner.x);
        const float* m1 = at<const float>(map, corner.y + r + 1, corner.x);
        for (int c = 0; c < w4; ++c) {
            const float w = (1 - a) * (1 - b) * m0[c] + a * (1 - b) * m0[c + 1] + (1 - a) * b * m1[c] + a * b * m1[c + 1];
            for (int k = 0; k < cn; ++k) weights[(r * w4 + c) * cn + k] = w;
        }
    }
}

bool outside(cv::Point corner, int w4, int h4, const cv::Mat& level) {
    // A corner may lie up to one window before the image or on its last pixel. The furthest column
    // read is then cols - 1 + w4, which is still within the border of winSize.width, and the same
    // holds for rows.
    return corner.x < -w4 || corner.x >= level.cols || corner.y < -h4 || corner.y >= level.rows;
}

// Weighted largest channel difference of the later image at `corner` to the intensity patch.
float windowError(const Level& level, cv::Point corner, float a, float b, const flow_kernels::Window& window,
                  const std::int16_t* intensity) {
    const flow_kernels::Bilinear w = flow_kernels::bilinearWeights(a, b);
    const int cn = window.cn;
    const std::size_t step = level.next.step[0];
    float sum = 0;
    for (int r = 0; r < window.rows; ++r) {
        const std::uint8_t* row = at<const std::uint8_t>(level.next, corner.y + r, corner.x);
        for (int x = 0; x < window.width; x += cn) {
            const float weight = window.weights[r * window.width + x];
            // All channels of a pixel have the same weight, so testing the first is enough. This
            // also drops the negative corner weights of the cone.
            if (!(weight > 0.01f)) continue;
            int largest = 0;
            for (int k = 0; k < cn; ++k) {
                const std::uint8_t* p = row + x + k;
                // Adding 256, half of 512, makes the shift by 9 round to nearest instead of down.
                const int j = (p[0] * w.w00 + p[cn] * w.w01 + p[step] * w.w10 + p[step + cn] * w.w11 + 256) >> 9;
                largest = std::max(largest, std::abs(j - intensity[r * window.width + x + k]));
            }
            sum += static_cast<float>(largest) * weight;
        }
    }
    // This is a sum over the window, not a mean, so errors grow with the window size and compare
    // only between equal windows.
    return sum * (1.f / 32);
}

// Refines each point at one level. It reads the guess left in nextPts by the coarser level and
// writes back a position in this level's pixels. Skipping a point on a coarse level does not fail
// it: status is cleared at level 0 only.
void solveLevel(const Level& level, const FlowSetup& setup, const cv::Point2f* prevPts, cv::Point2f* nextPts,
                int npoints, std::uint8_t* status, float* err) {
    const Kernels& kernels = flow_kernels::activeKernels();
    const cv::Size winSize = setup.winSize;
    const int cn = level.prev.channels();
    // The window is cut down to multiples of 4 in both directions, so 21 x 21 is solved as 20 x
    // 20.
    const int w4 = winSize.width & ~3, h4 = winSize.height & ~3;
    // Subtracting this turns a point into the top left corner of its window; adding it goes back.
    const cv::Point2f halfWin((winSize.width - 1) * 0.5f, (winSize.height - 1) * 0.5f);
    const bool minEigenvalues = (setup.flags & cv::OPTFLOW_LK_GET_MIN_EIGENVALS) != 0;
    const float scale = 1.f / (1 << 20);
    const float levelScale = static_cast<float>(1. / (1 << level.index));

    std::vector<float> weights(static_cast<std::size_t>(h4) * w4 * cn);
    // One allocation holds three planes of equal size, one after the other.
    std::vector<std::int16_t> patchBuffer(3 * weights.size());
    const flow_kernels::Patches patches{patchBuffer.data(), patchBuffer.data() + weights.size(),
                                        patchBuffer.data() + 2 * weights.size()};
    // The window keeps a pointer into `weights`, so that vector must not be resized from here on;
    // sampleRegionWeights refills it in place.
    const flow_kernels::Window window{h4, w4 * cn, cn, weights.data()};
    // The cone is the same for each point and is filled once. Region weights depend on the
    // position and are sampled per point below.
    if (level.weightMap.empty()) coneWeights(weights, winSize, w4, h4, cn);

    for (int i = 0; i < npoints; ++i) {
        cv::Point2f prevPt = prevPts[i] * levelScale;
        cv::Point2f nextPt;
        // A point at (100, 60) starts at (25, 15) on top level 2. If it ends there at (26, 15),
        // level 1 starts from (52, 30), where the unmoved point would be (50, 30).
        if (level.top)
            nextPt = (setup.flags & cv::OPTFLOW_USE_INITIAL_FLOW) ? nextPts[i] * levelScale : prevPt;
        else
            nextPt = nextPts[i] * 2.f;
        // Stored before the early exits, so a level that gives up on the point still hands on a
        // guess in its own scale, which the next level expects when it doubles.
        nextPts[i] = nextPt;

        prevPt -= halfWin;
        const cv::Point iprev(cvFloor(prevPt.x), cvFloor(prevPt.y));
        if (outside(iprev, w4, h4, level.prev)) {
            if (level.index == 0) {
                status[i] = 0;
                if (err) err[i] = 0;
            }
            continue;
        }
        // Flooring keeps both fractions in [0, 1) even for negative corners, as the interpolation
        // needs.
        const float a = prevPt.x - iprev.x, b = prevPt.y - iprev.y;
        if (!level.weightMap.empty()) sampleRegionWeights(weights, level.weightMap, iprev, a, b, w4, h4, cn);

        const flow_kernels::PatchSource source{at<const std::uint8_t>(level.prev, iprev.y, iprev.x), level.prev.step[0],
                                               at<const std::int16_t>(level.dx, iprev.y, iprev.x),
                                               at<const std::int16_t>(level.dy, iprev.y, iprev.x), level.dx.step1()};
        const flow_kernels::PatchSums sums =
            kernels.samplePatch(window, source, flow_kernels::bilinearWeights(a, b), patches);
        // The weighted gradient products form the symmetric matrix [A11 A12; A12 A22] of the
        // normal equations. It depends only on the earlier image, so it is computed once, before
        // the iterations.
        const float A11 = sums.xx * scale, A12 = sums.xy * scale, A22 = sums.yy * scale;
        const float D = A11 * A22 - A12 * A12;
        // The smaller eigenvalue per window pixel. A11 = 5, A22 = 2, A12 = 2 give (7 - 5) / 2 = 1,
        // and 1 / 400 = 0.0025 for a 20 x 20 window.
        const float minEig = (A22 + A11 - std::sqrt((A11 - A22) * (A11 - A22) + 4.f * A12 * A12)) /
                             static_cast<float>(2 * w4 * h4);
        // Each level overwrites the value, so the caller receives the one from level 0.
        if (err && minEigenvalues) err[i] = minEig;
        // A flat window or a single straight edge has a small eigenvalue and does not fix the
        // motion in both directions. The test on D also protects the divisions by D below.
        if (minEig < setup.minEigThreshold || D < FLT_EPSILON) {
            if (level.index == 0) status[i] = 0;
            continue;
        }

        nextPt -= halfWin;
        cv::Point2f prevDelta;
        for (int j = 0; j < setup.maxCount; ++j) {
            const cv::Point inext(cvFloor(nextPt.x), cvFloor(nextPt.y));
            // The position reached so far stays in nextPts.
            if (outside(inext, w4, h4, level.next)) {
                if (level.index == 0) status[i] = 0;
                break;
            }
            const flow_kernels::StepSums step =
                kernels.stepSums(window, at<const std::uint8_t>(level.next, inext.y, inext.x), level.next.step[0],
                                 flow_kernels::bilinearWeights(nextPt.x - inext.x, nextPt.y - inext.y), patches);
            const float b1 = step.bx * scale, b2 = step.by * scale;
            // Solves A delta = -b by Cramer's rule. With A11 = 5, A12 = A22 = 2 and b = (1, 0), D
            // is 6 and delta is (-1/3, 1/3).
            const cv::Point2f delta((A12 * b2 - A22 * b1) / D, (A12 * b1 - A11 * b2) / D);
            nextPt += delta;
            // Written on each pass, so all exits from the loop leave the latest position behind.
            nextPts[i] = nextPt + halfWin;
            if (delta.ddot(delta) <= setup.epsilonSquared) break;
            // Two steps in a row that cancel mean the point is jumping between two positions.
            // Going back half of the last step settles it in the middle; for steps of -0.3 and
            // then 0.3 the result is 0.15 from either end.
            if (j > 0 && std::abs(delta.x + prevDelta.x) < 0.01 && std::abs(delta.y + prevDelta.y) < 0.01) {
                nextPts[i] -= delta * 0.5f;
                break;
            }
            prevDelta = delta;
        }

        if (status[i] && err && level.index == 0 && !minEigenvalues) {
            // Taken from nextPts and not from nextPt, which lacks the half step back made above.
            const cv::Point2f finalPt = nextPts[i] - halfWin;
            const cv::Point inext(cvFloor(finalPt.x), cvFloor(finalPt.y));
            // The loop checks a position before it steps, so the place reached by the last step is
            // checked here, before its pixels are read.
            if (outside(inext, w4, h4, level.next)) {
                status[i] = 0;
                continue;
            }
            err[i] = windowError(level, inext, finalPt.x - inext.x, finalPt.y - inext.y, window, patches.intensity);
        }
    }
}

// A matrix header of `size` plus a window-wide border on a shared buffer, and its inner view.
cv::Mat borderedView(cv::Mat& buffer, cv::Size size, cv::Size border, int type, cv::Mat* outer) {
    *outer = cv::Mat(size.height + 2 * border.height, size.width + 2 * border.width, type, buffer.data);
    // Both headers borrow the buffer's memory without owning it: the buffer must outlive them and
    // hold at least as many elements as the bordered size.
    return (*outer)(cv::Rect(border.width, border.height, size.width, size.height));
}

}  // namespace

// Halves an image by averaging blocks of 2 x 2 pixels into dst, whose size and type the caller has
// already set.
void linearPyrDown(const cv::Mat& src, cv::Mat& dst) {
    if (src.type() == CV_8UC1) {
        if (dst.type() != CV_8UC1) failAssertion("_dst.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))", 0);
    } else {
        if (src.type() != CV_8UC3) failAssertion("_src.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3))", 0);
        if (dst.type() != CV_8UC3) failAssertion("_dst.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3))", 0);
    }
    // The upper bound guarantees that row 2y + 1 exists in src, and the check below does the same
    // for columns. A source of 101 rows allows only 50, one of 100 rows allows 49 or 50.
    if (!(dst.rows * 2 >= src.rows - 2 && dst.rows * 2 <= src.rows))
        failAssertion("_dst.rows * 2 >= _src.rows - 2 && _dst.rows * 2 <= _src.rows", 0);
    if (!(dst.cols * 2 >= src.cols - 2 && dst.cols * 2 <= src.cols))
        failAssertion("_dst.cols * 2 >= _src.cols - 2 && _dst.cols * 2 <= _src.cols", 0);
    const Kernels& kernels = flow_kernels::activeKernels();
    const int cn = src.channels();
    for (int y = 0; y < dst.rows; ++y) {
        const std::uint8_t* row0 = src.ptr<std::uint8_t>(2 * y);
        const std::uint8_t* row1 = src.ptr<std::uint8_t>(2 * y + 1);
        std::uint8_t* out = dst.ptr<std::uint8_t>(y);
        if (cn == 1) {
            kernels.pyrDownGrayRow(row0, row1, out, dst.cols);
            continue;
        }
        for (int x = 0; x < dst.cols; ++x)
            for (int k = 0; k < cn; ++k) {
                const int left = 2 * x * cn + k, right = left + cn;
                // The mean is rounded down: 10, 11, 12 and 14 give 47 >> 2 = 11.
                out[x * cn + k] = static_cast<std::uint8_t>((row0[left] + row0[right] + row1[left] + row1[right]) >> 2);
            }
    }
}

// Fills the pyramid with views that have a window-wide border around them, and returns the index
// of the top level built, which may be below maxLevel.
int buildLinearOpticalFlowPyramid(cv::InputArray image, std::vector<cv::Mat>& pyramid, cv::Size winSize, int maxLevel,
                                  int pyrBorder, bool tryReuseInputImage) {
    const cv::Mat img = image.getMat();
    if (!(img.depth() == CV_8U && winSize.width > 2 && winSize.height > 2))
        failAssertion("img.depth() == 0 && winSize.width > 2 && winSize.height > 2", 0);
    pyramid.assign(std::max(maxLevel, 0) + 1, cv::Mat());
    const bool isolated = (pyrBorder & cv::BORDER_ISOLATED) != 0;
    const int border = pyrBorder & ~cv::BORDER_ISOLATED;
    // With reuse, level 0 shares the caller's pixels, and whatever surrounds the view in its
    // parent serves as the border. BORDER_ISOLATED forbids this, as it asks for the surroundings
    // to be ignored.
    if (tryReuseInputImage && !isolated && img.isSubmatrix() && hasWindowBorder(img, winSize)) {
        pyramid[0] = img;
    } else {
        cv::Mat outer(img.rows + 2 * winSize.height, img.cols + 2 * winSize.width, img.type());
        cv::Mat inner = outer(cv::Rect(winSize.width, winSize.height, img.cols, img.rows));
        // For BORDER_TRANSPARENT just the image is written and the border pixels stay unset.
        if (border == cv::BORDER_TRANSPARENT)
            img.copyTo(inner);
        else
            cv::copyMakeBorder(img, outer, winSize.height, winSize.height, winSize.width, winSize.width, pyrBorder);
        pyramid[0] = inner;
    }
    cv::Size size = img.size();
    for (int level = 1; level <= maxLevel; ++level) {
        size = cv::Size(size.width / 2, size.height / 2);
        // A level must be larger than the window in both directions. From 640 x 480 with a 21 x 21
        // window, level 4 is 40 x 30 and level 5 would be 20 x 15, so 4 is returned and five
        // entries remain.
        if (size.width <= winSize.width || size.height <= winSize.height) {
            pyramid.resize(level);
            return level - 1;
        }
        profileScope(150 + level, true, "linearPyrDown", kProfileGroup);
        const cv::Mat& below = pyramid[level - 1];
        cv::Mat outer(size.height + 2 * winSize.height, size.width + 2 * winSize.width, img.type());
        cv::Mat inner = outer(cv::Rect(winSize.width, winSize.height, size.width, size.height));
        if (img.type() == CV_8UC1 || img.type() == CV_8UC3)
            linearPyrDown(below, inner);
        else
            cv::pyrDown(below, inner, size, cv::BORDER_REFLECT_101);
        // inner is itself a view of outer, so without BORDER_ISOLATED the unset pixels around it
        // would be taken as its border.
        if (border != cv::BORDER_TRANSPARENT)
            cv::copyMakeBorder(inner, outer, winSize.height, winSize.height, winSize.width, winSize.width,
                               pyrBorder | cv::BORDER_ISOLATED);
        pyramid[level] = inner;
        profileScope(150 + level, false, "linearPyrDown", kProfileGroup);
    }
    return maxLevel;
}

// Draws one soft ellipse per region into a map that includes the border. A region is a matrix from
// the unit square to level 0 pixels, and the map is cleared first.
void fillRegionWeights(const std::vector<cv::Mat>& regions, cv::Mat& weights, int level, cv::Size winSize) {
    weights.setTo(0);
    // Level 1 halves all six entries, so both the axes and the position shrink with the image.
    const float scale = 1.f / static_cast<float>(1 << level);
    for (const cv::Mat& region : regions) {
        if (!(region.type() == CV_32FC1 && region.rows >= 2 && region.cols >= 3))
            failAssertion("region.type() == CV_32FC1 && region.rows >= 2 && region.cols >= 3", 0);
        const float a = region.at<float>(0, 0) * scale, b = region.at<float>(0, 1) * scale;
        const float c = region.at<float>(0, 2) * scale, d = region.at<float>(1, 0) * scale;
        const float e = region.at<float>(1, 1) * scale, f = region.at<float>(1, 2) * scale;
        // (a, d) and (b, e) are the images of the unit square's two sides; these are their squared
        // lengths. The negated test below also rejects NaN.
        const float lengthX = a * a + d * d, lengthY = b * b + e * e;
        if (!(lengthX > 0) || !(lengthY > 0)) continue;  // an axis of length 0 covers nothing
        // The image of (0.5, 0.5), moved by the border because `weights` starts at the border's
        // corner and not at the image's.
        const float cx = c + a / 2 + b / 2 + winSize.width, cy = f + d / 2 + e / 2 + winSize.height;
        const float spanX = std::abs(0.75f * a) + std::abs(0.75f * b), spanY = std::abs(0.75f * d) + std::abs(0.75f * e);
        const float x0 = std::max(cx - spanX - winSize.width, 0.f);
        const float x1 = std::min(cx + spanX + winSize.width, static_cast<float>(weights.cols - 1));
        const float y0 = std::max(cy - spanY - winSize.height, 0.f);
        const float y1 = std::min(cy + spanY + winSize.height, static_cast<float>(weights.rows - 1));
        // Infinite or NaN bounds must not reach the casts to int below, where the result would be
        // undefined.
        if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1)) continue;
        for (int y = static_cast<int>(y0); y <= y1; ++y) {
            float* row = weights.ptr<float>(y);
            for (int x = static_cast<int>(x0); x <= x1; ++x) {
                // u and v measure the offset from the centre along each axis in units of that
                // axis: 0 at the centre, 0.5 at the middle of a side.
                const float u = ((x - cx) * a + (y - cy) * d) / lengthX;
                const float v = ((x - cx) * b + (y - cy) * e) / lengthY;
                // The weight is 1 up to radius 0.375 (0.375 squared is 0.140625) and falls to 0 at
                // radius 0.5, the ellipse inscribed in the head. At u = 0.45, v = 0 it is about
                // 0.43.
                const float weight = std::clamp(1.f - 9.142858f * (u * u + v * v - 0.140625f), 0.f, 1.f);
                // Taking the maximum keeps overlapping regions at 1 or below and makes their order
                // irrelevant.
                row[x] = std::max(row[x], weight);
            }
        }
    }
}

void calcWeightedOpticalFlowPyrLK(cv::InputArray prevImg, cv::InputArray nextImg, const std::vector<cv::Mat>& regions,
                                  cv::InputArray prevPtsArg, cv::InputOutputArray nextPtsArg, cv::OutputArray statusArg,
                                  cv::OutputArray errArg, cv::Size winSize, int maxLevel, cv::TermCriteria criteria,
                                  int flags, double minEigThreshold) {
    if (!(maxLevel >= 0 && winSize.width > 2 && winSize.height > 2))
        failAssertion("maxLevel >= 0 && winSize.width > 2 && winSize.height > 2", 0);
    const cv::Mat prevPtsMat = prevPtsArg.getMat();
    // checkVector returns -1 unless the matrix is a continuous list of float pairs, hence the
    // separate treatment of an empty input.
    const int npoints = prevPtsMat.empty() ? 0 : prevPtsMat.checkVector(2, CV_32F, true);
    if (npoints < 0) failAssertion("(npoints = prevPtsMat.checkVector(2, 5, true)) >= 0", 0);
    if (npoints == 0) {
        nextPtsArg.release();
        statusArg.release();
        errArg.release();
        return;
    }
    // With OPTFLOW_USE_INITIAL_FLOW the caller's array holds the guesses and must not be
    // recreated; it has to contain exactly npoints points already.
    if (!(flags & cv::OPTFLOW_USE_INITIAL_FLOW)) nextPtsArg.create(prevPtsMat.size(), prevPtsMat.type(), -1, true);
    cv::Mat nextPtsMat = nextPtsArg.getMat();
    if (nextPtsMat.checkVector(2, CV_32F, true) != npoints)
        failAssertion("nextPtsMat.checkVector(2, 5, true) == npoints", 0);
    const cv::Point2f* prevPts = prevPtsMat.ptr<cv::Point2f>();
    cv::Point2f* nextPts = nextPtsMat.ptr<cv::Point2f>();

    statusArg.create(npoints, 1, CV_8U, -1, true);
    cv::Mat statusMat = statusArg.getMat();
    if (!statusMat.isContinuous()) failAssertion("statusMat.isContinuous()", 0);
    std::uint8_t* status = statusMat.ptr<std::uint8_t>();
    // Each point starts as found, and solveLevel only ever clears the flag.
    std::fill(status, status + npoints, 1);
    float* err = nullptr;
    if (errArg.needed()) {
        errArg.create(npoints, 1, CV_32F, -1, true);
        cv::Mat errMat = errArg.getMat();
        if (!errMat.isContinuous()) failAssertion("errMat.isContinuous()", 0);
        err = errMat.ptr<float>();
        std::fill(err, err + npoints, 0.f);
    }

    std::vector<cv::Mat> prevPyr, nextPyr;
    profileScope(67, true, "buildOpticalFlowPyramid", kProfileGroup);
    // The first pyramid may lower maxLevel, and the lowered value limits the second, so both have
    // all levels from 0 to the final maxLevel.
    maxLevel = pyramidOf(prevImg, prevPyr, winSize, maxLevel);
    profileScope(67, false, "buildOpticalFlowPyramid", kProfileGroup);
    profileScope(68, true, "buildOpticalFlowPyramid", kProfileGroup);
    maxLevel = std::min(maxLevel, pyramidOf(nextImg, nextPyr, winSize, maxLevel));
    profileScope(68, false, "buildOpticalFlowPyramid", kProfileGroup);
    if (!(maxLevel >= 0)) failAssertion("maxLevel >= 0", 0);

    // A criterion that is not set falls back to 30 iterations or a step of 0.01 pixels. A count of
    // 0 skips the refinement, so the starting guesses are returned.
    FlowSetup setup{winSize,
                    (criteria.type & cv::TermCriteria::COUNT) ? std::clamp(criteria.maxCount, 0, 100) : 30,
                    (criteria.type & cv::TermCriteria::EPS) ? std::clamp(criteria.epsilon, 0., 10.) : 0.01,
                    flags, minEigThreshold};
    setup.epsilonSquared *= setup.epsilonSquared;

    // Derivative planes and the region map, sized for the largest level used.
    profileScope(69, true, "derivBuf.create", kProfileGroup);
    std::size_t derivElements = 0, mapElements = 0;
    for (int level = 0; level <= maxLevel; ++level) {
        const cv::Mat& p = prevPyr[level];
        // The maximum is taken over all levels, since a pyramid passed in by the caller need not
        // shrink from level to level. One allocation then serves each level in turn.
        const std::size_t outer =
            static_cast<std::size_t>(p.rows + 2 * winSize.height) * static_cast<std::size_t>(p.cols + 2 * winSize.width);
        derivElements = std::max(derivElements, outer * p.channels());
        mapElements = std::max(mapElements, outer);
    }
    cv::Mat dxBuffer(1, static_cast<int>(derivElements), CV_16S), dyBuffer(1, static_cast<int>(derivElements), CV_16S);
    cv::Mat mapBuffer;
    if (!regions.empty()) mapBuffer.create(1, static_cast<int>(mapElements), CV_32F);
    profileScope(69, false, "derivBuf.create", kProfileGroup);

    const Kernels& kernels = flow_kernels::activeKernels();
    // Coarse to fine: a large motion is small on the top level, and each finer level has only the
    // remainder to correct.
    for (int index = maxLevel; index >= 0; --index) {
        Level level;
        level.index = index;
        level.top = index == maxLevel;
        level.prev = prevPyr[index];
        level.next = nextPyr[index];
        if (level.prev.depth() != CV_8U) failAssertion("depth == 0", 0);
        const int derivType = CV_16SC(level.prev.channels());
        cv::Mat dxOuter, dyOuter;
        level.dx = borderedView(dxBuffer, level.prev.size(), winSize, derivType, &dxOuter);
        level.dy = borderedView(dyBuffer, level.prev.size(), winSize, derivType, &dyOuter);
        profileScope(90 + index, true, "calcSharrDeriv ---", kProfileGroup);
        scharrDerivatives(level.prev, level.dx, level.dy, kernels);
        // Beyond the image edge the derivatives become 0, so that part of a window carries no
        // gradient. The planes are views of the outer matrices, hence BORDER_ISOLATED.
        for (cv::Mat* plane : {&level.dx, &level.dy})
            cv::copyMakeBorder(*plane, plane == &level.dx ? dxOuter : dyOuter, winSize.height, winSize.height,
                               winSize.width, winSize.width, cv::BORDER_CONSTANT | cv::BORDER_ISOLATED);
        profileScope(90 + index, false, "calcSharrDeriv ---", kProfileGroup);
        // Both images are read with one channel count, so their types have to agree.
        if (level.prev.type() != level.next.type())
            failAssertion("prevPyr[level].type() == nextPyr[level].type()", 0);
        // Without regions weightMap stays empty, which makes solveLevel use the cone.
        if (!regions.empty()) {
            profileScope(1000 + index, true, "fFWts", kProfileGroup);
            cv::Mat mapOuter;
            level.weightMap = borderedView(mapBuffer, level.prev.size(), winSize, CV_32FC1, &mapOuter);
            // The outer map is passed, not the view, because fillRegionWeights adds the border
            // offset itself.
            fillRegionWeights(regions, mapOuter, index, winSize);
            profileScope(1000 + index, false, "fFWts", kProfileGroup);
        }
        profileScope(80 + index, true, "invoker::operator()", kProfileGroup);
        solveLevel(level, setup, prevPts, nextPts, npoints, status, err);
        profileScope(80 + index, false, "invoker::operator()", kProfileGroup);
    }
}

}  // namespace facetrackerscommon
