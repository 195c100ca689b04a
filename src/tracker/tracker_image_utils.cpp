/*
 * Helpers for the trackers: gray conversion, choice of well spread points, conversion of float
 * matrices, and rectangle arithmetic. toGray decides whether a copy is needed and leaves colour
 * images to copyGray, which works row by row and so can write into a view of a larger buffer. The
 * functions are otherwise independent and keep no state.
 */
#include "tracker/tracker_image_utils.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "utils/rassert/error.h"

namespace facetrackerscommon {

namespace {

// The weights add up to 256, so the shift by 8 divides by their sum and white stays white: 255 *
// 256 >> 8 = 255.
constexpr unsigned kBlueWeight = 28, kGreenWeight = 151, kRedWeight = 77;

void copyGrayRow(const std::uint8_t* src, std::uint8_t* dst, int cols) {
    int x = 0;
    // Eight pixels at a time: de-interleave into 16-bit lanes, weigh, shift.
    alignas(16) std::uint16_t c[3][8];
    for (; x + 8 <= cols; x += 8) {
        for (int i = 0; i < 8; ++i) {
            c[0][i] = src[3 * (x + i)];
            c[1][i] = src[3 * (x + i) + 1];
            c[2][i] = src[3 * (x + i) + 2];
        }
        // The aligned load needs a 16-byte boundary, which alignas on c provides.
        const __m128i c0 = _mm_load_si128(reinterpret_cast<const __m128i*>(c[0]));
        const __m128i c1 = _mm_load_si128(reinterpret_cast<const __m128i*>(c[1]));
        const __m128i c2 = _mm_load_si128(reinterpret_cast<const __m128i*>(c[2]));
        // Products and their sum stay below 65536: unsigned 16-bit arithmetic is exact.
        __m128i sum = _mm_mullo_epi16(c0, _mm_set1_epi16(kBlueWeight));
        sum = _mm_add_epi16(sum, _mm_mullo_epi16(c1, _mm_set1_epi16(kGreenWeight)));
        sum = _mm_add_epi16(sum, _mm_mullo_epi16(c2, _mm_set1_epi16(kRedWeight)));
        sum = _mm_srli_epi16(sum, 8);
        // After the shift each lane is at most 255, so packing to bytes loses nothing. Just the
        // low 8 bytes are stored, which keeps the write within the eight pixels of this step.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(sum, sum));
    }
    // The remaining pixels use the same integer formula, so a pixel's gray value does not depend
    // on its column: (10, 20, 30) gives 5610 >> 8 = 21 on either path.
    for (; x < cols; ++x) {
        const unsigned sum = kBlueWeight * src[3 * x] + kGreenWeight * src[3 * x + 1] + kRedWeight * src[3 * x + 2];
        dst[x] = static_cast<std::uint8_t>(sum >> 8);
    }
}

}  // namespace

void copyGray(const cv::Mat& image, cv::Mat& gray) {
    if (gray.size() != image.size()) throw std::runtime_error("gray.size() != image.size() in copyGray in utility");
    for (int y = 0; y < gray.rows; ++y) copyGrayRow(image.ptr<std::uint8_t>(y), gray.ptr<std::uint8_t>(y), gray.cols);
}

cv::Mat toGray(const cv::Mat& image, bool forceCopy, cv::Size border) {
    // The result shares its pixels with the input here, and `border` has no effect; a caller that
    // needs a border or wants to write must set forceCopy.
    if (image.type() == CV_8UC1 && !forceCopy) return image;
    cv::Mat buffer = cv::Mat::zeros(image.rows + 2 * border.height, image.cols + 2 * border.width, CV_8UC1);
    // The view keeps the whole buffer alive through its reference count, and locateROI can still
    // find the border around it.
    cv::Mat region = buffer(cv::Rect(border.width, border.height, image.cols, image.rows));
    if (image.channels() == 1)
        image.copyTo(region);
    else
        copyGray(image, region);
    return region;
}

void selectSpreadPoints(const std::vector<cv::Point2f>& candidates, int targetCount,
                        std::vector<cv::Point2f>& selected, float minDistance) {
    const auto distance = [](const cv::Point2f& a, const cv::Point2f& b) {
        const float dx = a.x - b.x, dy = a.y - b.y;
        return static_cast<float>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
    };
    // nearest[i] is the distance from candidate i to the closest selected point. The huge start
    // value lets the first candidate win when nothing is selected yet.
    std::vector<float> nearest(candidates.size(), 1e9f);
    for (std::size_t i = 0; i < candidates.size(); ++i)
        for (const cv::Point2f& s : selected) nearest[i] = std::min(nearest[i], distance(candidates[i], s));
    std::vector<bool> taken(candidates.size(), false);
    while (static_cast<int>(selected.size()) < targetCount) {
        float best = -1e9f;
        int bestIndex = -1;
        // The strict comparison gives ties to the lowest index.
        for (std::size_t i = 0; i < candidates.size(); ++i)
            if (!taken[i] && nearest[i] > best) best = nearest[i], bestIndex = static_cast<int>(i);
        // For candidates at 0, 1, 10 and 4 on a line and minDistance 2, the picks are 0, 10 and 4;
        // the point at 1 is then only 1 away from a selected one, so the loop ends.
        if (bestIndex < 0 || best < minDistance) break;
        const cv::Point2f chosen = candidates[bestIndex];
        selected.push_back(chosen);
        taken[bestIndex] = true;
        // Only the new point can bring a distance down, so one comparison per candidate keeps
        // `nearest` current.
        for (std::size_t i = 0; i < candidates.size(); ++i)
            if (!taken[i]) nearest[i] = std::min(nearest[i], distance(candidates[i], chosen));
    }
}

void convertFloatToByte(const cv::Mat& from, cv::Mat& to) {
    if (from.empty() || from.depth() != CV_32F) qel::utils::rassert::failAssertion("!from.empty() && from.depth() == 5", 0);
    to.create(from.size(), CV_MAKETYPE(CV_8U, from.channels()));
    // Channels are interleaved, so a row is handled as cols * channels separate values.
    const int width = from.cols * from.channels();
    for (int y = 0; y < from.rows; ++y) {
        const float* src = from.ptr<float>(y);
        std::uint8_t* dst = to.ptr<std::uint8_t>(y);
        // Values outside [0, 256) saturate.
        for (int x = 0; x < width; ++x) dst[x] = static_cast<std::uint8_t>(std::clamp(src[x], 0.0f, 255.0f));
    }
}

cv::Mat affineTo3x3(const cv::Mat& affine) {
    cv::Mat result = cv::Mat::eye(3, 3, CV_32F);
    // Entries that `affine` lacks keep their identity value, so a 2 x 2 matrix gets a zero shift;
    // a third row is ignored. The elements must be float.
    for (int r = 0; r < std::min(affine.rows, 2); ++r)
        for (int c = 0; c < std::min(affine.cols, 3); ++c) result.at<float>(r, c) = affine.at<float>(r, c);
    return result;
}

cv::Rect intersectRects(const cv::Rect& a, const cv::Rect& b) {
    cv::Rect r;
    r.x = std::max(a.x, b.x);
    r.y = std::max(a.y, b.y);
    r.width = std::min(a.x + a.width, b.x + b.width) - r.x;
    r.height = std::min(a.y + a.height, b.y + b.height) - r.y;
    // Rectangles that are apart give negative sizes here and ones that merely touch give 0; both
    // become 0 x 0.
    if (r.width < 1 || r.height < 1) r.width = r.height = 0;
    return r;
}

// An empty rectangle still counts with its corner: (0, 0, 0, 0) and (5, 5, 2, 2) give (0, 0, 7,
// 7).
cv::Rect uniteRects(const cv::Rect& a, const cv::Rect& b) {
    cv::Rect r;
    r.x = std::min(a.x, b.x);
    r.y = std::min(a.y, b.y);
    r.width = std::max(a.x + a.width, b.x + b.width) - r.x;
    r.height = std::max(a.y + a.height, b.y + b.height) - r.y;
    return r;
}

// r itself is changed and the return value is a copy. Sizes are not clamped, so shrinking by more
// than half makes them negative.
cv::Rect growRect(cv::Rect& r, int d) {
    r = cv::Rect(r.x - d, r.y - d, r.width + 2 * d, r.height + 2 * d);
    return r;
}

void profileScope(int, bool, const std::string&, int) {}

}  // namespace facetrackerscommon
