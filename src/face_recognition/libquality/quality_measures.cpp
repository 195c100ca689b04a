/*
 * Computes image quality figures without a trained model: gray statistics, block similarity
 * between face areas, noise and focus. The similarity measures share one weighted block loop, and
 * the three noise estimates share one filter and one summation, differing in the pixels they mask.
 * The focus measure first stretches contrast, then compares the detail left after a strong blur
 * with the detail before. Inputs too small for a measure mostly give 0 rather than an error.
 */
#include "face_recognition/libquality/quality_measures.h"

#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace libquality {

namespace {

constexpr double kSqrtHalfPi = 1.2533141365994402;

// Weighted block similarity of `a_blocks` against `b_blocks` over an n x m grid of side f;
// `a_x(i)` and `b_x(i)` give the blocks' columns, `weight_offset` is added to each weight.
template <typename AX, typename BX>
double weightedSimilarity(const cv::Mat& a_image, const cv::Mat& b_image, int f, int n, int m, AX a_x, BX b_x,
                          double weight_offset) {
    double weighted = 0, weights = 0;
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < m; ++k) {
            const cv::Mat a = a_image(cv::Rect(a_x(i), k * f, f, f));
            const cv::Mat b = b_image(cv::Rect(b_x(i), k * f, f, f));
            double sa = 0, sb = 0;
            const double s = blockSimilarity(a, b, sa, sb);
            // The weight is the blocks' summed variance, so with no offset flat blocks say nothing
            // about similarity and textured ones decide.
            const double w = sa * sa + sb * sb + weight_offset;
            weighted += w * s;
            weights += w;
        }
    }
    return weights == 0 ? 0.0 : weighted / weights;
}

// Immerkaer's filter response of the image as 64-bit float, same channels.
cv::Mat noiseResponse(const cv::Mat& image, cv::Mat* as_double = nullptr) {
    // Rows and columns of the kernel sum to zero, so flat areas and even gradients cancel and
    // mainly noise and fine detail remain.
    static constexpr double kKernel[3][3] = {{1, -2, 1}, {-2, 4, -2}, {1, -2, 1}};
    const cv::Mat kernel(3, 3, CV_64F, const_cast<double*>(&kKernel[0][0]));  // a header over the table
    cv::Mat source, response;
    // Responses can be negative or exceed 255, which an 8-bit result would cut off.
    image.convertTo(source, CV_64F);
    cv::filter2D(source, response, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
    if (as_double) *as_double = source;
    return response;
}

// The estimate from the response's first channel, with the pixels under `mask` left out.
double noiseFromResponse(const cv::Mat& response, const cv::Mat& mask) {
    cv::Mat first;
    cv::extractChannel(response, first, 0);
    first = cv::abs(first);
    if (!mask.empty()) first.setTo(0, mask);
    const double sum = cv::sum(first)[0];
    // 6 is the root of the kernel's summed squares, 36: the factor by which the filter raises the
    // deviation of independent noise. The root of pi/2 turns a mean absolute value into a
    // deviation for Gaussian noise. The 64-bit product matters for large images: 30000 x 30000
    // gives about 5.4e9.
    const std::int64_t count = 6 * std::int64_t(response.cols - 2) * std::int64_t(response.rows - 2);
    return sum * kSqrtHalfPi / double(count);
}

// With a side of 2 or less the count in noiseFromResponse would be zero or negative.
bool tooSmall(const cv::Mat& image) { return image.cols <= 2 || image.rows <= 2; }

}  // namespace

void grayLevelStatistics(const cv::Mat& gray, double& mean, double& deviation) {
    cv::Mat hist;
    const int channels[] = {0};
    const int bins[] = {256};
    // The upper bound is exclusive, so 256 is needed for level 255 to be counted.
    const float range[] = {0, 256};
    const float* ranges[] = {range};
    cv::calcHist(&gray, 1, channels, cv::Mat(), hist, 1, bins, ranges, true, false);
    const int n = static_cast<int>(cv::sum(hist)[0]);
    double m = 0;
    // Works on the histogram, not the pixels: half the pixels at 0 and half at 255 give a mean and
    // a deviation of 127.5.
    for (int i = 0; i < 256; ++i) m += i * double(hist.at<float>(i)) / n;
    double v = 0;
    for (int i = 0; i < 256; ++i) v += (i - m) * (i - m) * double(hist.at<float>(i)) / n;
    mean = m;
    deviation = std::sqrt(v);
}

double blockSimilarity(const cv::Mat& a, const cv::Mat& b, double& deviation_a, double& deviation_b) {
    cv::Scalar ma, sa, mb, sb;
    cv::meanStdDev(a, ma, sa);
    cv::meanStdDev(b, mb, sb);
    deviation_a = sa[0];
    deviation_b = sb[0];
    const double denominator = ma[0] * ma[0] + mb[0] * mb[0];
    // Compares mean levels alone: equal means give 1, means of 100 and 50 give 10000 / 12500 =
    // 0.8. Two black blocks give 0 instead of 0 / 0.
    return denominator == 0 ? 0.0 : 2 * ma[0] * mb[0] / denominator;
}

double leftRightSymmetry(const cv::Mat& face) {
    const int w = face.cols, h = face.rows;
    const cv::Mat left = face(cv::Rect(0, 0, w / 2, h));
    // For an odd width the last column belongs to neither half.
    const cv::Mat right = face(cv::Rect(w / 2, 0, w / 2, h));
    const int f = w / 12;
    // Faces narrower than 12 pixels have no blocks; without this the next line would divide by
    // zero.
    if (f == 0) return 0;
    const int n = (w / 2) / f, m = h / f;
    // Block columns are paired outwards from the middle: at width 120, f is 10 and the first pair
    // is columns 50 to 59 against 60 to 69. The blocks need no flipping, since mean and deviation
    // ignore the order of pixels.
    return weightedSimilarity(
        left, right, f, n, m, [&](int i) { return w / 2 - (i + 1) * f; }, [&](int i) { return i * f; }, 0.0);
}

double bandSimilarity(const cv::Mat& face) {
    const int w = face.cols, h = face.rows;
    const cv::Mat upper = face(cv::Rect(w / 2 - w / 4, 0, w / 2, w / 3));
    // The window must lie inside the face or taking it fails; the height has to be about half the
    // width or more.
    const cv::Mat middle = face(cv::Rect(w / 2 - w / 4, h / 2 - w / 4, w / 2, w / 3));
    const int f = w / 12;
    if (f == 0) return 0;
    const int n = middle.cols / f, m = middle.rows / f;
    // The offset gives nearly flat blocks a negative weight: deviations of 3 and 3 yield 18 - 50 =
    // -32. The ratio can therefore leave the range 0 to 1, and the return line caps it at 1.
    const double s = weightedSimilarity(
        middle, upper, f, n, m, [&](int i) { return middle.cols - (i + 1) * f; }, [&](int i) { return i * f; },
        -50.0);
    return s > 1 ? 1.0 : s;
}

double estimateNoise(const cv::Mat& image) {
    if (tooSmall(image)) return 0;
    return noiseFromResponse(noiseResponse(image), cv::Mat());
}

double estimateNoiseSobelMasked(const cv::Mat& gray) {
    if (tooSmall(gray)) return 0;
    cv::Mat source;
    const cv::Mat response = noiseResponse(gray, &source);
    cv::Mat dx, dy;
    cv::Sobel(source, dx, -1, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::Sobel(source, dy, -1, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::Mat g = cv::abs(dx) + cv::abs(dy);
    double max_g = 0;
    // minMaxLoc with no mask wants one channel here, so reshape lays the channels side by side and
    // the maximum is taken over all of them.
    cv::minMaxLoc(g.reshape(1), nullptr, &max_g);
    // A flat image has no gradient; it skips the division and nothing is masked.
    if (max_g > 0) g /= max_g;
    cv::Mat mask;
    cv::extractChannel(g, mask, 0);
    // Pixels above 35% of the strongest gradient count as edges, whose response would pass for
    // noise: with a maximum of 400, those above 140.
    return noiseFromResponse(response, mask > 0.35);
}

double estimateNoiseCannyMasked(const cv::Mat& image) {
    if (tooSmall(image)) return 0;
    cv::Mat edges;
    cv::Canny(image, edges, 70, 210, 3, false);
    return noiseFromResponse(noiseResponse(image), edges == 255);
}

void BrightnessAndContrastAuto(const cv::Mat& src, cv::Mat& dst, float clipHistPercent) {
    if (!(clipHistPercent >= 0))
        cv::error(cv::Error::StsAssert, "clipHistPercent >= 0", "BrightnessAndContrastAuto", __FILE__, __LINE__);
    if (!((src.type() == CV_8UC1) || (src.type() == CV_8UC3) || (src.type() == CV_8UC4)))
        cv::error(cv::Error::StsAssert,
                  "(src.type() == CV_8UC1) || (src.type() == CV_8UC3) || (src.type() == CV_8UC4)",
                  "BrightnessAndContrastAuto", __FILE__, __LINE__);

    cv::Mat gray;
    if (src.type() == CV_8UC1) {
        gray = src;
    } else {
        cv::cvtColor(src, gray, src.type() == CV_8UC3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
    }

    int min_gray = 0, max_gray = 0;
    if (clipHistPercent == 0) {
        double lo = 0, hi = 0;
        cv::minMaxLoc(gray, &lo, &hi);
        min_gray = static_cast<int>(lo);
        max_gray = static_cast<int>(hi);
    } else {
        cv::Mat hist;
        const int channels[] = {0};
        const int bins[] = {256};
        const float range[] = {0, 256};
        const float* ranges[] = {range};
        cv::calcHist(&gray, 1, channels, cv::Mat(), hist, 1, bins, ranges, true, false);
        float acc[256];
        acc[0] = hist.at<float>(0);
        for (int i = 1; i < 256; ++i) acc[i] = acc[i - 1] + hist.at<float>(i);
        const float total = acc[255];
        // The percentage is shared between both ends of the histogram: 1% of 10000 pixels clips 50
        // at the dark end and 50 at the bright end.
        const float clip = clipHistPercent * (total / 100.0f) / 2.0f;
        while (min_gray < 255 && acc[min_gray] < clip) ++min_gray;
        max_gray = 255;
        while (max_gray > 0 && acc[max_gray] >= total - clip) --max_gray;
    }

    // One level, or none left after clipping: nothing to stretch.
    float alpha = 1, beta = 0;
    // Maps min_gray to 0 and max_gray to 255: limits of 50 and 200 give alpha 1.7 and beta -85.
    // Levels beyond the limits saturate in convertTo.
    if (max_gray > min_gray) {
        alpha = 255.0f / float(max_gray - min_gray);
        beta = -float(min_gray) * alpha;
    }
    src.convertTo(dst, -1, alpha, beta);

    // The stretch also changed the fourth channel, so it is copied back from src; for this src and
    // dst must not share pixels.
    if (src.type() == CV_8UC4) {
        const int from_to[] = {3, 3};
        cv::mixChannels(&src, 1, &dst, 1, from_to, 1);
    }
}

FocusMeasure::FocusMeasure() : _kernel(8, 8, CV_32F, cv::Scalar(-1.0f)) {
    // The 16 inner cells of 3 balance the 48 outer cells of -1, so the kernel sums to zero and a
    // flat area gives no response.
    for (int r = 2; r <= 5; ++r)
        for (int c = 2; c <= 5; ++c) _kernel.at<float>(r, c) = 3.0f;
    _kernel *= 1.0 / 512;
}

double FocusMeasure::measure(const cv::Mat& gray) const {
    const int w = gray.cols, h = gray.rows;
    const cv::Mat centre = gray(cv::Rect(w / 3, h / 3, w / 3, h / 3));
    cv::Mat stretched, blurred;
    // Stretching first makes the score depend less on the contrast of the picture.
    BrightnessAndContrastAuto(centre, stretched, 1);
    cv::boxFilter(stretched, blurred, -1, cv::Size(16, 16), cv::Point(-1, -1), true, cv::BORDER_REFLECT_101);

    const auto energy = [&](const cv::Mat& image) {
        cv::Mat response, sum, squares;
        cv::filter2D(image, response, CV_32F, _kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
        cv::integral(response, sum, squares, CV_64F, CV_64F);
        // The last cell of the squared integral holds the sum of squares over the whole response.
        return squares.at<double>(squares.rows - 1, squares.cols - 1);
    };
    const double et = energy(stretched);
    const double eb = energy(blurred);
    if (et == 0) return 0;
    // Blurring takes most of the detail from a sharp image and little from one already blurred. A
    // ratio eb / et of 0.025 gives 100, 0.075 gives 50 and 0.125 gives 0; the return line clamps
    // what lies beyond.
    const double score = 100 * (1.25 - 10 * eb / et);
    if (std::isnan(score)) return 100;
    return score < 0 ? 0 : (score > 100 ? 100 : score);
}

}  // namespace libquality
