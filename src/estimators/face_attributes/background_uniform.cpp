/*
 * Judges how plain the background around a face is. estimate crops the image around the landmarks,
 * lets makeCues seed head and background, and has segmentCueMap label the remaining pixels by
 * minimum cuts. It then blackens the widened head area, computes edges on what is left and wipes
 * the edges near the head. The verdict compares the mean of the remaining edge map, divided by its
 * deviation, with the caller's threshold. The steps share one coordinate system: cropping rewrites
 * the landmarks into crop pixels, so the seeding must come after it.
 */
#include "estimators/face_attributes/background_uniform.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "estimators/face_attributes/grid_max_flow.h"
#include "utils/rassert/error.h"

namespace qel::faceattributes {
namespace {

// Serves both as the strength of a cue's terminal link and as the largest edge capacity, so a cue
// is a strong pull but not an absolute one.
constexpr std::int32_t kCueCapacity = 1024;

struct Box {
    // The minimums start high and the maximums at 0, so the first point replaces the minimums, and
    // a maximum never drops below 0 even when the landmarks lie left of or above the image.
    int x_min = 100000, y_min = 100000, x_max = 0, y_max = 0;
};

Box landmarkBox(const std::vector<cv::Point2d>& points) {
    Box box;
    for (const cv::Point2d& p : points) {
        // The conversion cuts off the fraction. It is defined only for values an int can hold,
        // which the bound on the points in estimate ensures.
        const int x = static_cast<int>(p.x), y = static_cast<int>(p.y);
        box.x_min = std::min(box.x_min, x);
        box.y_min = std::min(box.y_min, y);
        box.x_max = std::max(box.x_max, x);
        box.y_max = std::max(box.y_max, y);
    }
    return box;
}

// The lower bound is applied last, so the result is never negative, even for a negative high.
int clampTo(int value, int high) { return std::max(0, std::min(value, high)); }

cv::Mat cropAroundLandmarks(const cv::Mat& image, std::vector<cv::Point2d>& points, const BackgroundParams& p) {
    const Box box = landmarkBox(points);
    // Half the scale is added on either side. With 1.8, a box from x = 100 to 200 in a
    // 640-pixel-wide image grows by 90 each way, to 10..290.
    const float k = p.crop_scale / 2;
    const float w = static_cast<float>(box.x_max - box.x_min), h = static_cast<float>(box.y_max - box.y_min);
    const int x0 = clampTo(static_cast<int>(box.x_min - k * w), image.cols - 1);
    const int x1 = clampTo(static_cast<int>(box.x_max + k * w), image.cols - 1);
    const int y0 = clampTo(static_cast<int>(box.y_min - k * h), image.rows - 1);
    const int y1 = clampTo(static_cast<int>(box.y_max + k * h), image.rows - 1);
    // Both ends are inclusive, hence the + 1: 10..290 is 281 pixels wide.
    const cv::Rect region(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
    // The longer side is brought to crop_size and the aspect ratio kept. For a longer side of 281
    // the factor is 205 / 281, about 0.73; small regions are enlarged the same way.
    const double f = static_cast<double>(p.crop_size / static_cast<float>(std::max(region.width, region.height)));
    cv::Mat crop;
    cv::resize(image(region), crop, cv::Size(), f, f, cv::INTER_LINEAR);
    // Moves the caller's points into the crop: x = 100 with x0 = 10 and a factor of 0.73 becomes
    // about 65.7.
    for (cv::Point2d& point : points) point = {(point.x - x0) * f, (point.y - y0) * f};
    return crop;
}

cv::Mat foregroundProbability(const cv::Mat& image) {
    cv::Mat gray, thresholded, result;
    cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    cv::medianBlur(gray, gray, 5);
    cv::threshold(gray, thresholded, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    // The 8-bit subtraction saturates: dark pixels (0) give 1 and bright ones (255) give 0. The
    // map therefore holds only 0 and 1, a very weak pull beside a cue's 1024.
    cv::subtract(cv::Scalar(1), thresholded, result);
    return result;
}

// Cuts `crop` at 80 % of the landmark height and seeds it: background discs away from the face,
// the landmark polyline as the object, and `fprob` inside a disc above the landmark mean.
void makeCues(cv::Mat& crop, const std::vector<cv::Point2d>& points, cv::Mat& cuemap, cv::Mat& fprob,
              const BackgroundParams& p) {
    float sum_x = 0, sum_y = 0;
    for (const cv::Point2d& point : points) {
        sum_x += static_cast<float>(point.x);
        sum_y += static_cast<float>(point.y);
    }
    const float scale = 1.0f / static_cast<float>(points.size());
    const float cx = sum_x * scale, cy = sum_y * scale;
    const Box box = landmarkBox(points);

    // For landmarks between y = 50 and 150 the cut is at 130, so rows 0 to 129 remain.
    const int cut = clampTo(static_cast<int>(box.y_max - 0.2f * static_cast<float>(box.y_max - box.y_min)), crop.rows - 1);
    crop = crop.rowRange(0, cut);
    // A cut at row 0 leaves nothing to seed. The cue map stays empty, and estimate takes that as
    // its signal to stop.
    if (crop.empty()) return;
    const int rows = crop.rows, cols = crop.cols;

    const float v = 0.3f * static_cast<float>(box.x_max - box.x_min);
    const int x_left = clampTo(static_cast<int>(box.x_min - v), cols - 1);
    const int x_right = clampTo(static_cast<int>(box.x_max + v), rows - 1);
    const int n = x_left + x_right;

    cuemap = cv::Mat::zeros(rows, cols, CV_8UC1);
    const cv::Scalar background(p.background_label), object(p.object_label);
    for (int x = 0; x < cols; x += 10) {
        // l is 1 at the landmark mean and falls with horizontal distance. The bound (0.5 - l) *
        // rows is 0 at a third of the crop width from the mean and reaches half the height at half
        // the width, so discs appear only well to the side and reach lower the farther out they
        // are.
        const double l = std::cos((static_cast<float>(x) - cx) / static_cast<float>(cols) * CV_PI);
        for (int y = 0; y < rows; y += 10) {
            if ((x < x_left || x >= n || y >= rows - 1) && y < (0.5 - l) * rows)
                cv::circle(cuemap, {x, y}, 5, background, cv::FILLED);
        }
    }
    // Two corners are seeded regardless of the grid test. The second centre lies just outside the
    // map, so only part of its disc is drawn.
    cv::circle(cuemap, {0, 0}, 5, background, cv::FILLED);
    cv::circle(cuemap, {cols, rows}, 5, background, cv::FILLED);
    // Drawn after the discs, so where both fall on a pixel the object label wins. Points are
    // joined in the order of the landmark set, and a single point draws nothing.
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const cv::Point a(cvRound(points[i].x), cvRound(points[i].y)), b(cvRound(points[i + 1].x), cvRound(points[i + 1].y));
        cv::line(cuemap, a, b, object, 5, cv::LINE_8);
    }

    fprob = foregroundProbability(crop);
    for (int r = 0; r < rows; ++r) {
        auto* row = fprob.ptr<std::uint8_t>(r);
        for (int c = 0; c < cols; ++c) {
            // dy is 0 at row cy - prob_shift, which puts the disc's centre 37 pixels above the
            // landmark mean by default. Its radius is prob_radius * crop_size, 0.35 * 205 or about
            // 72 pixels.
            const float dx = static_cast<float>(c) - cx, dy = static_cast<float>(p.prob_shift) - cy + static_cast<float>(r);
            if (std::sqrt(dx * dx + dy * dy) / p.crop_size > p.prob_radius) row[c] = 0;
        }
    }
}

// Only channels that get darker from `from` to `to` count, so the two directions of one pixel pair
// differ. A drop of 10 in one channel gives 1024 / 101, cut to 10, while the way back keeps the
// full 1024. A drop of 32 already gives 0.
std::int32_t edgeCapacity(const cv::Vec3b& from, const cv::Vec3b& to) {
    float sum = 1;
    for (int k = 0; k < 3; ++k) {
        const float d = static_cast<float>(std::max(static_cast<int>(from[k]) - static_cast<int>(to[k]), 0));
        sum += d * d;
    }
    return static_cast<std::int32_t>(static_cast<float>(kCueCapacity) / sum);
}

}  // namespace

void segmentCueMap(const cv::Mat& image, const cv::Mat& cuemap, cv::Mat& resmap, const cv::Mat& fprob) {
    QEL_ASSERT(image.type() == CV_8UC3, 0x13de711a);
    QEL_ASSERT(cuemap.type() == CV_8UC1, 0x13de711b);
    QEL_ASSERT(resmap.type() == CV_8UC1, 0x13de711c);
    const bool with_fprob = !fprob.empty();
    if (with_fprob) QEL_ASSERT(fprob.type() == CV_8UC1, 0x13de711d);
    QEL_ASSERT_EXPLAINED(cuemap.size() == image.size() && resmap.size() == image.size() &&
                             (!with_fprob || fprob.size() == image.size()),
                         0x13de711e, "the cue, result and probability maps must have the image's size", "");
    if (image.empty()) return;
    const int rows = image.rows, cols = image.cols;

    // Edge capacities are the same in every pass: right, down, up, left per pixel.
    std::vector<std::int32_t> edges(static_cast<std::size_t>(rows) * cols * 4, 0);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const cv::Vec3b& here = image.at<cv::Vec3b>(r, c);
            std::int32_t* e = &edges[(static_cast<std::size_t>(r) * cols + c) * 4];
            if (c + 1 < cols) e[GridMaxFlow::kRight] = edgeCapacity(here, image.at<cv::Vec3b>(r, c + 1));
            if (r + 1 < rows) e[GridMaxFlow::kDown] = edgeCapacity(here, image.at<cv::Vec3b>(r + 1, c));
            if (r > 0) e[GridMaxFlow::kUp] = edgeCapacity(here, image.at<cv::Vec3b>(r - 1, c));
            if (c > 0) e[GridMaxFlow::kLeft] = edgeCapacity(here, image.at<cv::Vec3b>(r, c - 1));
        }
    }

    bool present[10] = {};
    for (int r = 0; r < rows; ++r) {
        const auto* row = cuemap.ptr<std::uint8_t>(r);
        // Cue values above 9 share the last slot, which keeps the index inside the array.
        for (int c = 0; c < cols; ++c) present[std::min<int>(row[c], 9)] = true;
    }

    for (int pass = 0; pass < 9; ++pass) {
        const int label = pass + 1;
        // The probability map acts only in the pass for label 2, and that pass runs even without a
        // cue of that label.
        const bool pulled = (pass == 1 && with_fprob);
        if (!present[label] && !pulled) continue;  // no sink capacity: nothing reaches the sink
        GridMaxFlow graph(rows, cols);
        for (int r = 0; r < rows; ++r) {
            const auto* cue = cuemap.ptr<std::uint8_t>(r);
            const std::uint8_t* prob = pulled ? fprob.ptr<std::uint8_t>(r) : nullptr;
            for (int c = 0; c < cols; ++c) {
                if (cue[c] != 0) {
                    const bool own = cue[c] == label;
                    // The pass's own cues are tied to the sink and those of other labels to the
                    // source, so the cut separates this label from the rest.
                    graph.setTerminals(r, c, own ? 0 : kCueCapacity, own ? kCueCapacity : 0);
                } else if (prob && prob[c]) {
                    graph.setTerminals(r, c, 0, prob[c]);
                }
                const std::int32_t* e = &edges[(static_cast<std::size_t>(r) * cols + c) * 4];
                for (int d = 0; d < 4; ++d)
                    if (e[d]) graph.setEdge(r, c, static_cast<GridMaxFlow::Direction>(d), e[d]);
            }
        }
        graph.maxFlow();
        for (int r = 0; r < rows; ++r) {
            auto* out = resmap.ptr<std::uint8_t>(r);
            // Must follow maxFlow, which settles what still reaches the sink. A pixel claimed in
            // two passes keeps the later label.
            for (int c = 0; c < cols; ++c)
                if (graph.reachesSink(r, c)) out[c] = static_cast<std::uint8_t>(pass);
        }
    }
}

cv::Mat gradientMap(const cv::Mat& image, std::int32_t threshold) {
    QEL_ASSERT(image.type() == CV_8UC3, 0xc1f040ce);
    cv::Mat blurred, dx, dy, gradient, gray;
    cv::blur(image, blurred, cv::Size(5, 5));
    // The signed 64-bit float result keeps falling edges, which an 8-bit output would clip to 0;
    // convertScaleAbs then takes magnitudes, saturated at 255.
    cv::Scharr(blurred, dx, CV_64F, 1, 0);
    cv::Scharr(blurred, dy, CV_64F, 0, 1);
    cv::convertScaleAbs(dx, dx);
    cv::convertScaleAbs(dy, dy);
    cv::addWeighted(dx, 0.5, dy, 0.5, 0, gradient);
    cv::cvtColor(gradient, gray, cv::COLOR_BGR2GRAY);
    // With a threshold of 50, a value of 49 becomes 0 and 50 stays.
    gray.setTo(0, gray < threshold);
    return gray;
}

void maskOutObject(cv::Mat& grad_xy, const cv::Mat& blured_object_mask) {
    QEL_ASSERT(grad_xy.type() == CV_8UC1, 0xdf19549a);
    QEL_ASSERT(blured_object_mask.type() == CV_8UC1, 0xdf19549b);
    QEL_ASSERT(grad_xy.rows == blured_object_mask.rows, 0xdf19549c);
    QEL_ASSERT(grad_xy.cols == blured_object_mask.cols, 0xdf19549d);
    cv::Mat m;
    // The blur reaches 5 pixels past the mask, though its mean is rounded: a window sum of 60 over
    // 121 pixels gives 0, and 61 gives 1.
    cv::blur(blured_object_mask, m, cv::Size(11, 11));
    grad_xy.setTo(0, m != 0);
}

void BackgroundUniform::estimate(const cv::Mat& image, const fitter::QelKeyPoints& keypoints, bool& verdict,
                                 float& score, float threshold) {
    QEL_ASSERT(image.type() == CV_8UC3, 0xe83b0012);
    std::vector<cv::Point2d> points = keypoints.getPoints2d();
    const bool usable = !points.empty() && std::all_of(points.begin(), points.end(), [](const cv::Point2d& p) {
        // Also rejects NaN, for which the comparison is false.
        return std::abs(p.x) < 1e9 && std::abs(p.y) < 1e9;
    });
    QEL_ASSERT_EXPLAINED(usable, 0x7c1e5a30, "background uniformity needs finite landmark points", "");
    // Set before the early returns below, so a picture that cannot be judged counts as not uniform
    // with score 1.
    verdict = false;
    score = 1.0f;

    cv::Mat crop = cropAroundLandmarks(image, points, _params);
    if (image.rows <= 11) return;
    cv::Mat cuemap, fprob;
    makeCues(crop, points, cuemap, fprob, _params);
    if (cuemap.empty()) return;
    cv::Mat resmap = cv::Mat::zeros(crop.size(), CV_8UC1);
    segmentCueMap(crop, cuemap, resmap, fprob);

    // With the default labels the background is 0 and the object 1 in the result map, so this
    // yields a 0 or 255 mask.
    cv::Mat object = resmap * 255, blurred, thresholded;
    cv::blur(object, blurred, cv::Size(11, 11));
    // A lone object pixel blurs to 255 / 121, rounded to 2, which is above 1. The head mask thus
    // grows by 5 pixels on every side.
    cv::threshold(blurred, thresholded, 1, 255, cv::THRESH_BINARY);
    cv::Mat background = cv::Mat::zeros(crop.size(), crop.type());
    crop.copyTo(background, thresholded == 0);

    cv::Mat grad_xy = gradientMap(background, _params.gradient_threshold);
    // Blackening the head creates an artificial outline in the gradients; blurring the already
    // blurred mask again widens it to wipe that outline.
    maskOutObject(grad_xy, blurred);
    const int border = _params.border;
    // A side never goes below 1: with a border of 5, 205 gives 195 and 8 gives 1. The test after
    // it returns when the rectangle still leaves the map, where taking the submatrix would fail.
    const auto side = [&](int n) { return n - 2 * border < 2 ? 1 : n - 2 * border; };
    const cv::Rect inner(border, border, side(grad_xy.cols), side(grad_xy.rows));
    if (border < 0 || (inner & cv::Rect(0, 0, grad_xy.cols, grad_xy.rows)) != inner) return;
    grad_xy = grad_xy(inner);

    const float ratio = static_cast<float>(thresholded.total() - static_cast<std::size_t>(cv::countNonZero(thresholded))) /
                        static_cast<float>(thresholded.rows * thresholded.cols);
    // With too little background, s stays equal to the threshold, and the strict comparison below
    // then answers not uniform.
    float s = threshold;
    if (ratio > _params.min_background_ratio) {
        cv::Scalar mean, deviation;
        cv::meanStdDev(grad_xy, mean, deviation);
        // The small term avoids dividing by 0 on an edge-free map, which scores 0. If a tenth of
        // the pixels hold equally strong edges, the value is about 0.33 whatever their strength,
        // so it mostly reflects how widely edges are spread.
        s = static_cast<float>(mean[0] / (deviation[0] + 1e-5));
    }
    // Uses the value before it is capped at 1 for the score.
    verdict = s < threshold;
    score = std::min(s, 1.0f);
}

}  // namespace qel::faceattributes
