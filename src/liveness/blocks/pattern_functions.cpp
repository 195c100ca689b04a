/*
 * Holds the computing steps that turn a video of a face into one confidence. Landmark tracks are
 * completed and smoothed, frames are warped onto a fixed face template, and a median image serves
 * to build the face mask. The mean brightness inside the mask then gives one sample a frame, and
 * patternConfidence resamples this series to even time steps, removes its slow trend and compares
 * its spectrum with the pattern's. FaceMovementMeter alone keeps state between calls, so its
 * frames must be added in video order before it is asked for a verdict.
 */
#include "liveness/blocks/pattern_functions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "face_geometry/similarity_fit.h"
#include "modules/functions/image_functions.h"
#include "modules/functions/module_functions.h"
#include "liveness/blocks/face_mask_triangles.h"
#include "utils/rassert/error.h"

namespace qel::modules {

using data::context::v2::Context;

// Pixel positions in a 112 x 112 crop; alignFace multiplies them by its scale, so at scale 2 the
// first point lies at (76.6, 103.4).
const float kFaceTemplate112[kPatternLandmarks][2] = {
    {38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};

// Fills each frame without a face by a straight line between the nearest frames that have one;
// before the first and after the last such frame the nearest point is held. has_face must be as
// long as the track.
void fillMissingPoints(std::vector<cv::Point2f>& track, const std::vector<bool>& has_face) {
    const auto n = static_cast<long>(track.size());
    const std::vector<cv::Point2f> given = track;
    for (long i = 0; i < n; ++i) {
        if (has_face[std::size_t(i)]) continue;
        long prev = i - 1, next = i + 1;
        while (prev >= 0 && !has_face[std::size_t(prev)]) --prev;
        while (next < n && !has_face[std::size_t(next)]) ++next;
        if (prev < 0 && next >= n) continue;  // no face anywhere: the caller refuses such a video
        cv::Point2f before, after;
        // With a face on one side only, both ends hold the same point and the weights add up to 1,
        // so the result is that point. The missing index moves to the edge of the video merely to
        // keep the span above zero.
        if (prev < 0) {
            before = after = given[std::size_t(next)];
            prev = 0;
        } else if (next >= n) {
            before = after = given[std::size_t(prev)];
            next = n - 1;
        } else {
            before = given[std::size_t(prev)];
            after = given[std::size_t(next)];
        }
        // With faces in frames 2 and 6, frame 3 has a span of 4 and takes 3/4 of the earlier point
        // and 1/4 of the later one.
        const float span = static_cast<float>(next - prev);
        const float w_before = static_cast<float>(next - i) / span;
        const float w_after = static_cast<float>(i - prev) / span;
        track[std::size_t(i)] = before * w_before + after * w_after;
    }
}

std::vector<cv::Point2f> movingAverage(const std::vector<cv::Point2f>& points, int radius) {
    const auto n = static_cast<long>(points.size());
    std::vector<cv::Point2f> result(points.size());
    for (long i = 0; i < n; ++i) {
        // The window is cut at the ends instead of padded: with radius 2 the first point is the
        // mean of points 0 to 2, a middle one that of five points.
        const long lo = std::max(0l, i - radius), hi = std::min(i + radius, n - 1);
        // Double sums of single-precision values are exact here, and so is their mean when the
        // values are equal: a still landmark stays where it is (rounded sums would move the face
        // crops of identical frames by a different fraction of a pixel each).
        double sx = 0, sy = 0;
        for (long j = lo; j <= hi; ++j) {
            sx += points[std::size_t(j)].x;
            sy += points[std::size_t(j)].y;
        }
        const double count = static_cast<double>(hi - lo + 1);
        result[std::size_t(i)] = {static_cast<float>(sx / count), static_cast<float>(sy / count)};
    }
    return result;
}

std::vector<cv::Point2f> smoothPoints(const std::vector<cv::Point2f>& track) {
    // The passes use windows of up to 25 and 15 frames, so a point is influenced by frames up to
    // 19 away on either side. The second pass softens the corners a single box average leaves.
    return movingAverage(movingAverage(track, 12), 7);
}

std::vector<double> movingAverage(const std::vector<double>& values, int radius) {
    const auto n = static_cast<long>(values.size());
    std::vector<double> result(values.size());
    for (long i = 0; i < n; ++i) {
        const long lo = std::max(0l, i - radius), hi = std::min(i + radius, n - 1);
        double sum = 0;
        for (long j = lo; j <= hi; ++j) sum += values[std::size_t(j)];
        // The sum is multiplied by the reciprocal, which can differ from a division in the last
        // bit.
        result[std::size_t(i)] = sum * (1.0 / static_cast<double>(hi - lo + 1));
    }
    return result;
}

std::vector<double> smoothSeries(const std::vector<double>& values) { return movingAverage(movingAverage(values, 12), 7); }

void removeTrend(std::vector<double>& signal) {
    // The trend is computed in full before anything is subtracted; working in place would feed
    // corrected values into later windows. Slow changes such as drifting light go, and quick
    // modulation stays.
    const std::vector<double> trend = smoothSeries(signal);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] -= trend[i];
}

// Replaces the image by its crop of 112 * scale pixels a side; the points still refer to the image
// as it was before. They must come in the template's order.
void alignFace(cv::Mat& image, const std::vector<cv::Point2f>& points, int scale) {
    std::vector<cv::Point2f> scaled;
    for (const auto& p : kFaceTemplate112) scaled.emplace_back(p[0] * static_cast<float>(scale), p[1] * static_cast<float>(scale));
    // A similarity allows only rotation, one common scale and a shift, so the face keeps its
    // proportions in the crop.
    const cv::Mat map = crop_by_fda::fitSimilarity(scaled, points, 10);
    warpAffineAntialiased(image, image, map, {112 * scale, 112 * scale});
}

// Every frame must have the size of the first and three 8-bit channels, since the first frame's
// extents are used to read all of them. The quantile must stay below 1 for the rank to fall on a
// frame.
cv::Mat medianImage(const std::vector<cv::Mat>& frames, float quantile) {
    if (frames.empty()) return cv::Mat();
    cv::Mat result = frames[0].clone();
    const int rows = result.rows, values_per_row = result.cols * 3;
    // The rank from 0 of the value taken, the same for the three channels.
    const auto rank = static_cast<long>(std::trunc(static_cast<float>(frames.size()) * quantile));
    // One histogram of 256 bins for each channel value of a single row, cleared for every row, so
    // memory grows with the width and not with the whole image. The 16-bit bins count up to 65535
    // frames.
    std::vector<std::uint16_t> histograms(std::size_t(values_per_row) * 256);
    for (int y = 0; y < rows; ++y) {
        std::fill(histograms.begin(), histograms.end(), 0);
        for (const cv::Mat& frame : frames) {
            const std::uint8_t* row = frame.ptr<std::uint8_t>(y);
            std::uint16_t* bins = histograms.data();
            for (int v = 0; v < values_per_row; ++v, bins += 256) ++bins[row[v]];
        }
        std::uint8_t* out = result.ptr<std::uint8_t>(y);
        const std::uint16_t* bins = histograms.data();
        for (int v = 0; v < values_per_row; ++v, bins += 256) {
            // Walks up the bins until more than rank values are covered. Three frames at quantile
            // 0.5 have rank 1, so values 10, 20 and 200 give 20; four frames have rank 2, the
            // upper of the two middle values. Channels are ranked separately, so the resulting
            // colour may occur in no frame.
            long left = rank;
            int value = 0;
            for (int b = 0; b < 256; ++b) {
                left -= bins[b];
                if (left < 0) {
                    value = b;
                    break;
                }
            }
            out[v] = static_cast<std::uint8_t>(value);
        }
    }
    return result;
}

void FaceMovementMeter::addFrame(const std::vector<cv::Point2f>& points) {
    double sum = 0;
    long pairs = 0;
    for (std::size_t j = 0; j < points.size(); ++j)
        for (std::size_t k = j + 1; k < points.size(); ++k) {
            const cv::Point2f d = points[j] - points[k];
            sum += std::sqrt(static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y);
            ++pairs;
        }
    // The mean distance over all pairs of points, ten pairs for five landmarks, stands for the
    // size of the face. Dividing by it makes the movement independent of resolution: 1 pixel on a
    // face of size 50 counts as 0.02.
    const double size = pairs > 0 ? sum / static_cast<double>(pairs) : 0.0;
    // The first frame has nothing to compare with and only becomes the previous one. Later frames
    // append one entry per landmark to the same flat list.
    if (hasPrevious == 1) {
        for (std::size_t l = 0; l < points.size() && l < previous.size(); ++l) {
            cv::Point2f d = points[l] - previous[l];
            // When all points coincide the size is 0, and the displacement stays in pixels instead
            // of being divided by zero.
            if (std::fabs(size) > 0) d = {static_cast<float>(d.x / size), static_cast<float>(d.y / size)};
            displacements.push_back(d);
        }
    }
    previous = points;
    hasPrevious = 1;
}

bool FaceMovementMeter::isStrongMovement() {
    double best = 0.0;
    // Signed, so that count - window can go negative: with fewer displacements than the window the
    // loop does not run and the largest movement stays 0.
    const auto count = static_cast<std::int32_t>(displacements.size());
    for (std::int32_t i = 0; i <= count - window; ++i) {
        double sx = 0, sy = 0;
        for (std::int32_t j = i; j < i + window; ++j) {
            sx += displacements[std::size_t(j)].x;
            sy += displacements[std::size_t(j)].y;
        }
        // The vectors are averaged before the length is taken, so jitter back and forth cancels
        // out while steady motion in one direction adds up. The window counts list entries,
        // several for each frame, and not frames.
        const double mx = sx / window, my = sy / window;
        const double length = std::sqrt(mx * mx + my * my);
        if (length > best) best = length;
    }
    largest = best;
    return best > threshold;
}

namespace pattern {

std::size_t selectFace(const Context& objects, cv::Point2d& reference) {
    double best = 1000000;
    std::size_t chosen = 0;
    // The new centre is kept apart until the loop ends, because every box must be compared with
    // the same old reference. Among equal distances the first object wins, and an empty array
    // gives index 0 with the reference unchanged.
    cv::Point2d centre = reference;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const std::array<double, 4> box = boxOf(objects[static_cast<std::int64_t>(i)]);
        const cv::Point2d c((box[0] + box[2]) / 2, (box[1] + box[3]) / 2);
        const cv::Point2f d = cv::Point2f(c) - cv::Point2f(reference);
        const double length = std::sqrt(static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y);
        if (length < best) {
            best = length;
            chosen = i;
            centre = c;
        }
    }
    reference = centre;
    return chosen;
}

cv::Mat buildFaceMask(const cv::Mat& image, const Context& points) {
    cv::Mat mask = cv::Mat::zeros(image.size(), CV_8UC1);
    std::vector<cv::Point2f> at;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Context& proj = points[static_cast<std::int64_t>(i)]["proj"];
        // The points are fractions of the image size and are scaled to its pixels here.
        at.emplace_back(static_cast<float>(proj[0].retype_as<double>() * image.cols),
                        static_cast<float>(proj[1].retype_as<double>() * image.rows));
    }
    for (const auto& triangle : *kFaceMaskTriangles) {
        // A triangle that names a point the fitter did not give is skipped, so a shorter point
        // list makes a smaller mask rather than a read past the end.
        if (std::size_t(triangle[0]) >= at.size() || std::size_t(triangle[1]) >= at.size() ||
            std::size_t(triangle[2]) >= at.size())
            continue;
        const cv::Point corners[3] = {cv::Point(static_cast<int>(at[std::size_t(triangle[0])].x), static_cast<int>(at[std::size_t(triangle[0])].y)),
                                      cv::Point(static_cast<int>(at[std::size_t(triangle[1])].x), static_cast<int>(at[std::size_t(triangle[1])].y)),
                                      cv::Point(static_cast<int>(at[std::size_t(triangle[2])].x), static_cast<int>(at[std::size_t(triangle[2])].y))};
        // The fill includes the triangle's edges, so neighbours sharing an edge leave no gap, and
        // painting a pixel twice changes nothing.
        cv::fillConvexPoly(mask, corners, 3, cv::Scalar(255), cv::LINE_8, 0);
    }
    return mask;
}

void checkTimestamps(const std::vector<long long>& timestamps) {
    // Equal neighbours are accepted, as is an empty list.
    for (std::size_t i = 0; i < timestamps.size(); ++i)
        QEL_ASSERT_EXPLAINED_NOEXPR(timestamps[i] >= 0 && timestamps[i] <= kLatestPatternTimestamp &&
                                        (i == 0 || timestamps[i] >= timestamps[i - 1]),
                                    kPatternTimestampsCode,
                                    "\"pts\" must be timestamps from 0 to 2^62 that never fall", "");
}

std::vector<double> resampleByPts(const std::vector<double>& signal, const std::vector<long long>& timestamps) {
    const std::size_t n = signal.size();
    // Without exactly one timestamp for each sample there is no time axis to use, and the series
    // is returned as it is.
    if (timestamps.empty() || timestamps.size() != n || n == 0) return signal;
    checkTimestamps(timestamps);  // the grid's arithmetic stays within 64 bits
    const long long last = timestamps.back();
    // The division is done in integers, so the step is whole: a last timestamp of 1000 over 30
    // samples gives 33, not 33.3.
    const double step = static_cast<double>(static_cast<unsigned long long>(last) / n);
    std::vector<double> result(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The grid starts one step after 0 and ends at n steps, which never passes the last
        // timestamp: 33, 66 and so on up to 990 in that example.
        const auto t = static_cast<long long>(static_cast<double>(i + 1) * step);
        std::size_t lo = 0, hi = n - 1;
        long long dlo = last, dhi = last;
        // Finds the nearest sample at or before t and the nearest at or after it. The strict
        // comparisons keep the first of several equal timestamps.
        for (std::size_t k = 0; k < n; ++k) {
            const long long before = t - timestamps[k], after = timestamps[k] - t;
            if (before >= 0 && before < dlo) {
                dlo = before;
                lo = k;
            }
            if (after >= 0 && after < dhi) {
                dhi = after;
                hi = k;
            }
        }
        const double total = static_cast<double>(dlo) + static_cast<double>(dhi);
        // Each neighbour is weighted by the distance to the other, so the closer one counts more:
        // t = 50 between 40 and 80 takes 3/4 of the first and 1/4 of the second. When t falls on a
        // timestamp both distances are 0 and the sample is used directly.
        result[i] = total > 0 ? signal[lo] * (static_cast<double>(dhi) / total) + signal[hi] * (static_cast<double>(dlo) / total)
                                  : signal[lo];
    }
    return result;
}

// The transform by a table of the N roots of unity: the same sums as the direct form, each
// power looked up instead of computed.
std::vector<std::complex<double>> dft(const std::vector<double>& values) {
    const std::size_t n = values.size();
    std::vector<std::complex<double>> roots(n), spectrum(n);
    for (std::size_t j = 0; j < n; ++j) {
        const double angle = -2 * M_PI * static_cast<double>(j) / static_cast<double>(n);
        roots[j] = {std::cos(angle), std::sin(angle)};
    }
    for (std::size_t k = 0; k < n; ++k) {
        double re = 0, im = 0;
        std::size_t power = 0;
        for (std::size_t m = 0; m < n; ++m) {
            re += values[m] * roots[power].real();
            im += values[m] * roots[power].imag();
            // Keeps power equal to k * m modulo n. As k is below n, one subtraction is enough: for
            // n = 8 and k = 3 it runs 0, 3, 6, 1, 4.
            power += k;
            if (power >= n) power -= n;
        }
        spectrum[k] = {re, im};
    }
    return spectrum;
}

double spectrumCorrelation(std::vector<double> signal, std::vector<double> pattern) {
    if (signal.empty() || pattern.empty()) return 0.0;
    // Both series are cut to the shorter length, because bin k stands for the same frequency only
    // when the lengths are equal.
    const std::size_t n = std::min(signal.size(), pattern.size());
    signal.resize(n);
    pattern.resize(n);
    std::vector<std::complex<double>> a = dft(signal), b = dft(pattern);
    // Bin 0 is the plain sum of the values; clearing it keeps the average level out of the
    // comparison.
    a[0] = b[0] = 0;
    std::vector<double> ma(n), mb(n);
    double mean_a = 0, mean_b = 0;
    for (std::size_t k = 0; k < n; ++k) {
        // Only magnitudes are compared. The phase is dropped, so a pattern that appears with a
        // circular delay scores the same as one without.
        ma[k] = std::abs(a[k]);
        mb[k] = std::abs(b[k]);
        mean_a += ma[k];
        mean_b += mb[k];
    }
    mean_a /= static_cast<double>(n);
    mean_b /= static_cast<double>(n);
    double cov = 0, va = 0, vb = 0;
    for (std::size_t k = 0; k < n; ++k) {
        cov += (ma[k] - mean_a) * (mb[k] - mean_b);
        va += (ma[k] - mean_a) * (ma[k] - mean_a);
        vb += (mb[k] - mean_b) * (mb[k] - mean_b);
    }
    // The Pearson correlation of the two magnitude spectra, from -1 to 1. A flat spectrum has no
    // variance to divide by and gives 0.
    return va * vb > 1e-10 ? cov / std::sqrt(va * vb) : 0.0;
}

bool isModulated(const std::vector<double>& signal, const double weights[3]) {
    double squares = 0;
    for (const double value : signal) squares += value * value;
    const double rms = signal.empty() ? 0.0 : std::sqrt(squares / static_cast<double>(signal.size()));
    // The weights set the scale of the series, so the limit grows with them and kLeastModulation
    // is in pixel levels. The correlation ignores amplitude, so without this test faint noise
    // could match a pattern by shape alone.
    const double weight = std::abs(weights[0]) + std::abs(weights[1]) + std::abs(weights[2]);
    return rms > kLeastModulation * weight;
}

double patternConfidence(const std::vector<cv::Mat>& frames, const cv::Mat& mask, const std::vector<double>& pattern,
                         const double weights[3], const std::vector<long long>& timestamps) {
    std::vector<double> samples;
    for (const cv::Mat& frame : frames) {
        if (frame.rows < 1) continue;
        double sum = 0;
        long count = 0;
        for (int y = 0; y < frame.rows && y < mask.rows; ++y) {
            const std::uint8_t* pixels = frame.ptr<std::uint8_t>(y);
            const std::uint8_t* inside = mask.ptr<std::uint8_t>(y);
            for (int x = 0; x < frame.cols && x < mask.cols; ++x) {
                if (inside[x] == 0) continue;
                const std::uint8_t* p = pixels + 3 * x;
                // The weights apply to the channels in their stored order: a pixel (100, 120, 140)
                // with 0.33 each gives 118.8.
                sum += weights[0] * p[0] + weights[1] * p[1] + weights[2] * p[2];
                ++count;
            }
        }
        // A frame with no masked pixel still adds a sample, which keeps the samples in step with
        // the timestamps.
        samples.push_back(count > 0 ? sum / static_cast<double>(count) : 0.0);
    }
    // Resampling has to come first, since the moving averages and the transform treat neighbouring
    // samples as equally far apart in time.
    std::vector<double> signal = resampleByPts(samples, timestamps);
    removeTrend(signal);
    if (!isModulated(signal, weights)) return 0.0;
    return spectrumCorrelation(signal, pattern);
}

}  // namespace pattern

}  // namespace qel::modules
