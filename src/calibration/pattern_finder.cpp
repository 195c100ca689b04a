#include "calibration/pattern_finder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "calibration/camera_calibrator.h"

namespace murn::vultex {
namespace {

// The circle-grid search's default blob finder, reporting no blob when it finds more than
// `limit`.
class BoundedBlobFinder : public cv::Feature2D {
public:
    explicit BoundedBlobFinder(std::size_t limit) : limit_(limit) {}

    void detect(cv::InputArray image, std::vector<cv::KeyPoint>& keypoints, cv::InputArray mask) override {
        finder_->detect(image, keypoints, mask);
        if (keypoints.size() > limit_) keypoints.clear();
    }

private:
    cv::Ptr<cv::SimpleBlobDetector> finder_ = cv::SimpleBlobDetector::create();
    std::size_t limit_;
};

bool search(const cv::Mat& view, std::int32_t type, cv::Size pattern, std::vector<cv::Point2f>& points) {
    if (type == CameraCalibrator::CHESSBOARD)
        return cv::findChessboardCorners(
            view, pattern, points, cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FAST_CHECK);
    const auto blobs = cv::makePtr<BoundedBlobFinder>(static_cast<std::size_t>(pattern.area() + kStrayBlobs));
    return cv::findCirclesGrid(view, pattern, points,
                               type == CameraCalibrator::SYMMETRIC_CIRCLES ? cv::CALIB_CB_SYMMETRIC_GRID
                                                                           : cv::CALIB_CB_ASYMMETRIC_GRID,
                               blobs);
}

// The distance from corner `index` of a chessboard of `pattern` inner corners to its nearest
// neighbour along a row or a column.
float nearestNeighbour(const std::vector<cv::Point2f>& corners, cv::Size pattern, int index) {
    const int row = index / pattern.width, column = index % pattern.width;
    float nearest = std::numeric_limits<float>::max();
    for (const cv::Point step : {cv::Point(-1, 0), cv::Point(1, 0), cv::Point(0, -1), cv::Point(0, 1)}) {
        const int r = row + step.y, c = column + step.x;
        if (r < 0 || r >= pattern.height || c < 0 || c >= pattern.width) continue;
        const cv::Point2f d =
            corners[static_cast<std::size_t>(r * pattern.width + c)] - corners[static_cast<std::size_t>(index)];
        nearest = std::min(nearest, std::hypot(d.x, d.y));
    }
    return nearest;
}

// The half side of the largest refinement window. Each corner's window stays inside the squares
// that meet at it: a window reaching the next corners' edges pulls the corner toward them (an
// 11-pixel half side moved corners of a steep view with 10 to 16-pixel squares by some 6 px).
constexpr int kMostRefinementHalfSide = 11;
constexpr float kRefinementShareOfSquare = 0.4f;

void refineCorners(const cv::Mat& view, cv::Size pattern, std::vector<cv::Point2f>& corners) {
    const std::vector<cv::Point2f> found = corners;
    for (int i = 0; i < static_cast<int>(corners.size()); ++i) {
        const int half = std::clamp(static_cast<int>(kRefinementShareOfSquare * nearestNeighbour(found, pattern, i)),
                                    2, kMostRefinementHalfSide);
        std::vector<cv::Point2f> corner{found[static_cast<std::size_t>(i)]};
        cv::cornerSubPix(view, corner, cv::Size(half, half), cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 30, 0.1));
        corners[static_cast<std::size_t>(i)] = corner[0];
    }
}

// The view's region holding the grid's circles: the centres' bounding box grown by the longest
// step between neighbours of a row.
cv::Rect gridRegion(const std::vector<cv::Point2f>& centres, cv::Size pattern, cv::Size view) {
    float step = 0;
    for (std::size_t i = 0; i + 1 < centres.size(); ++i)
        if ((i + 1) % static_cast<std::size_t>(pattern.width) != 0)
            step = std::max(step, static_cast<float>(cv::norm(centres[i + 1] - centres[i])));
    const cv::Rect box = cv::boundingRect(centres);
    const int margin = static_cast<int>(std::ceil(step));
    return cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin) &
           cv::Rect(cv::Point(0, 0), view);
}

}  // namespace

bool findPattern(const cv::Mat& view, std::int32_t type, cv::Size pattern, std::vector<cv::Point2f>& points) {
    const int side = std::max(view.cols, view.rows);
    if (side <= kPatternSearchSide) {
        if (!search(view, type, pattern, points)) return false;
        if (type == CameraCalibrator::CHESSBOARD) refineCorners(view, pattern, points);
        return true;
    }
    const double scale = static_cast<double>(kPatternSearchSide) / side;
    cv::Mat reduced;
    cv::resize(view, reduced, cv::Size(), scale, scale, cv::INTER_AREA);
    if (!search(reduced, type, pattern, points)) return false;
    // Pixel centres map to pixel centres.
    const double sx = static_cast<double>(view.cols) / reduced.cols, sy = static_cast<double>(view.rows) / reduced.rows;
    for (cv::Point2f& p : points)
        p = {static_cast<float>((p.x + 0.5) * sx - 0.5), static_cast<float>((p.y + 0.5) * sy - 0.5)};
    if (type == CameraCalibrator::CHESSBOARD) {
        refineCorners(view, pattern, points);
        return true;
    }
    const cv::Rect region = gridRegion(points, pattern, view.size());
    std::vector<cv::Point2f> full;
    if (!region.empty() && search(view(region), type, pattern, full)) {
        for (cv::Point2f& p : full) p += cv::Point2f(region.tl());
        points = std::move(full);
    }
    return true;
}

}  // namespace murn::vultex
