/*
 * Counts local vertical motion near the eyes over successive frames. process cuts an aligned eye
 * crop, compares it with the stored previous one through denseFlow and residualFlow, and reduces
 * the remainder to one score per pair of frames. Frames must therefore arrive in order. A crop
 * that cannot be made, or motion too large to trust, drops the stored crop and the scores, while
 * the event count survives.
 */
#include "liveness/eye_motion_detector.h"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "image/image_geometry.h"
#include "image/image_t.h"
#include "utils/rassert/error.h"
#include "utils/similarity_transform.h"

namespace qel {
namespace {

cv::Point2f eyeCentre(const fitter::QelKeyPoints& keypoints, std::int32_t first, std::int32_t second) {
    const cv::Point2d a = keypoints.getPoint(first), b = keypoints.getPoint(second);
    return cv::Point2f(static_cast<float>((a.x + b.x) / 2), static_cast<float>((a.y + b.y) / 2));
}

double pointDistance(const cv::Point2f& a, const cv::Point2f& b) {
    const double dx = static_cast<double>(a.x) - b.x, dy = static_cast<double>(a.y) - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

// The two eye centres fix scale, rotation and shift, and land 45 crop pixels apart: eyes 90 frame
// pixels apart are halved, and at the minimum distance nothing is enlarged.
EyeMotionDetector::EyeCrop EyeMotionDetector::cropEyes(const std::shared_ptr<imaget::ImageT>& image,
                                                       const fitter::QelKeyPoints& keypoints) {
    QEL_ASSERT(image, 0xffe2a9f8);
    const cv::Point2f a = eyeCentre(keypoints, 0, 1), b = eyeCentre(keypoints, 7, 6);
    EyeCrop result;
    if (pointDistance(a, b) < kMinEyeDistance) return result;
    const cv::Mat m = utils::similarityTransformByTwoPoints(a, b, {27.5, 30}, {72.5, 30});
    const auto warped = imaget::warpAffine(true, image, m, {kCropWidth, kCropHeight}, false, cv::INTER_LINEAR,
                                           cv::BORDER_CONSTANT, cv::Scalar(0));
    result.image = warped->getGray();
    if (result.image.type() != CV_8UC1)
        utils::rassert::failAssertion("result.image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))", 0);
    const cv::Matx23f t(m);
    fitter::QelKeyPoints mapped = keypoints;
    std::vector<fitter::QelKeyPoints::Point> points = keypoints.points;
    // The landmarks go through the same matrix as the pixels, so that process can place its
    // weights in crop coordinates.
    for (auto& p : points) {
        const float x = static_cast<float>(p.x), y = static_cast<float>(p.y);
        p.x = t(0, 0) * x + t(0, 1) * y + t(0, 2);
        p.y = t(1, 0) * x + t(1, 1) * y + t(1, 2);
    }
    mapped.setPoints(points);
    mapped.check();
    result.keypoints = std::move(mapped);
    return result;
}

cv::Mat EyeMotionDetector::denseFlow(const EyeCrop& data1, const EyeCrop& data2) {
    QEL_ASSERT(!data1.image.empty(), 0);
    QEL_ASSERT(!data2.image.empty(), 0);
    if (data1.image.type() != CV_8UC1)
        utils::rassert::failAssertion("data1.image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))", 0);
    if (data2.image.type() != CV_8UC1)
        utils::rassert::failAssertion("data2.image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))", 0);
    QEL_ASSERT(data1.image.size() == data2.image.size(), 0);
    cv::Mat flow;
    cv::calcOpticalFlowFarneback(data1.image, data2.image, flow, 0.5, 3, 15, 3, 5, 1.2, 0);
    return flow;
}

// A crop shifted as a whole by 2 pixels is carried back onto the grid and leaves about zero, while
// a small patch that moved 3 pixels down on its own leaves about (0, 3).
cv::Mat EyeMotionDetector::residualFlow(const cv::Mat& flow) {
    std::vector<cv::Point2f> grid, displaced;
    grid.reserve(flow.total());
    displaced.reserve(flow.total());
    for (int r = 0; r < flow.rows; ++r)
        for (int c = 0; c < flow.cols; ++c) {
            const cv::Vec2f d = flow.at<cv::Vec2f>(r, c);
            grid.emplace_back(static_cast<float>(c), static_cast<float>(r));
            displaced.emplace_back(static_cast<float>(c) + d[0], static_cast<float>(r) + d[1]);
        }
    // Least median of squares tolerates outliers in less than half of the pixels, so moving lids
    // hardly bend the fit; it makes no use of the 3.0 threshold.
    const cv::Mat h = cv::findHomography(displaced, grid, cv::LMEDS, 3.0, cv::noArray(), 2000, 0.995);
    QEL_ASSERT_EXPLAINED(!h.empty(), 0x3be0c7a1, "no homography fits the eye flow", "");
    std::vector<cv::Point2f> carried;
    cv::perspectiveTransform(displaced, carried, h);
    cv::Mat residual(flow.size(), CV_32FC2);
    // Walks in the same row-major order in which the grid was filled, so i matches the pixel.
    for (int r = 0, i = 0; r < flow.rows; ++r)
        for (int c = 0; c < flow.cols; ++c, ++i)
            residual.at<cv::Vec2f>(r, c) = cv::Vec2f(carried[i].x - grid[i].x, carried[i].y - grid[i].y);
    return residual;
}

void EyeMotionDetector::reset() {
    _has_previous = false;
    _scores.clear();
}

void EyeMotionDetector::process(const std::shared_ptr<imaget::ImageT>& image, const fitter::QelKeyPoints& keypoints) {
    QEL_ASSERT(image, 0xcb5d4102);
    EyeCrop crop = cropEyes(image, keypoints);
    if (crop.image.empty()) {
        reset();
        return;
    }
    // The first crop after a start or a reset only becomes the reference; no score comes from it.
    if (!_has_previous) {
        _previous = std::move(crop);
        _has_previous = true;
        return;
    }
    const cv::Mat residual = residualFlow(denseFlow(_previous, crop));
    const cv::Point2f a = eyeCentre(_previous.keypoints, 0, 1), b = eyeCentre(_previous.keypoints, 7, 6);
    const double spacing = pointDistance(a, b);

    // With the eyes 45 pixels apart the limit is 3.75 pixels, and one pixel above it discards the
    // pair. The current crop is not kept either, so the next frame starts afresh.
    const double limit = spacing / 12;
    for (int r = 0; r < residual.rows; ++r)
        for (int c = 0; c < residual.cols; ++c) {
            const cv::Vec2f q = residual.at<cv::Vec2f>(r, c);
            if (std::sqrt(q[0] * q[0] + q[1] * q[1]) > limit) {
                reset();
                return;
            }
        }

    // A Gaussian of 4.5 pixels around each eye centre; both eyes share one weighted mean, in which
    // downward motion is positive.
    const double sigma = 0.1 * spacing;
    float weighted = 0;
    double weights = 0;
    for (const cv::Point2f& centre : {a, b})
        for (int r = 0; r < residual.rows; ++r)
            for (int c = 0; c < residual.cols; ++c) {
                const double dx = c - centre.x, dy = r - centre.y;
                const double w = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
                weighted += static_cast<float>(w * residual.at<cv::Vec2f>(r, c)[1]);
                weights += w;
            }
    _scores.push_back(static_cast<float>(weighted / weights));
    while (_scores.size() > 6) _scores.pop_front();

    const auto [low, high] = std::minmax_element(_scores.begin(), _scores.end());
    // Zero always belongs to the range, so scores 0.4 and 0.7 span only 0.7, while -0.4 and 0.7
    // span 1.1 and count an event.
    const float range = std::max(0.f, *high) - std::min(0.f, *low);
    if (range > spacing * 0.022222222) {
        ++_events_count;
        // Starts the window anew, so that one swing is not counted again with the next frame.
        _scores.clear();
    }
    _previous = std::move(crop);
    _has_previous = true;
}

}  // namespace qel
