/*
 * Keeps a head as a matrix from head coordinates, where the head is the unit circle, to image
 * pixels, and moves it from frame to frame. getFeatures offers points to follow, trackWithPoints
 * turns the followed pairs into a motion and applies it, and updateByLandmarks blends in a
 * transform fitted to landmarks. Feature points are stored in head coordinates, so they move along
 * with the head but lose their meaning when its transform is replaced. The last motion is stored
 * too, because landmarks may belong to the previous frame.
 */
#include "tracker/legacy/face_head.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/features2d.hpp>

#include "tracker/planar_transform.h"
#include "tracker/robust_similarity.h"
#include "tracker/tracker_image_utils.h"
#include "utils/rassert/error.h"

namespace libkoratracker {
namespace fc = facetrackerscommon;
namespace {

constexpr int kMaxFeatures = 25;
// Measured in head coordinates, so the spacing grows with the head: 10.5 pixels for a head of
// radius 100.
constexpr float kMinFeatureDistance = 0.105f;
constexpr int kFeatureThreshold = 5;
constexpr int kMinPairs = 5;
constexpr int kEstimatorPasses = 10;

}  // namespace

// Copies of a cv::Mat share their data, so the transform is cloned to keep the head independent of
// the caller. An empty motion becomes the identity because updateByLandmarks inverts it.
FaceHead::FaceHead(std::int32_t id, const cv::Mat& transform, const cv::Mat& motion,
                   const std::vector<cv::Point2f>& points)
    : transform(transform.clone()), motion(motion.empty() ? fc::identityTransform() : motion), points(points), id(id) {}

// Clones transform so that two heads do not write into the same matrix. A member left out of this
// list would silently start from its default in the copy.
FaceHead::FaceHead(const FaceHead& other)
    : transform(other.transform.clone()),
      motion(other.motion),
      points(other.points),
      id(other.id),
      keyPoints(other.keyPoints),
      occludedFrames(other.occludedFrames),
      occlusionStart(other.occlusionStart),
      kalmanPattern(other.kalmanPattern),
      lastCheckPassTime(other.lastCheckPassTime),
      checkFailCount(other.checkFailCount),
      histogram(other.histogram),
      comparatorFailCount(other.comparatorFailCount),
      faceComparator(other.faceComparator) {}

FaceHead& FaceHead::operator=(const FaceHead& other) {
    // The copy constructor builds a temporary that is then moved in, so the choice of what to
    // clone stays in one place.
    if (this != &other) *this = FaceHead(other);
    return *this;
}

// The points are relative to the old transform and would land elsewhere in the image under the new
// one, so they are dropped. motion stays as it was.
void FaceHead::setTransform(const cv::Mat& newTransform) {
    transform = newTransform.clone();
    points.clear();
    kalmanPattern.release();
}

// Moves the kept heads forward in their old order, then cuts off the end: with heads 1 and 3 of
// five flagged, 2 moves to 1 and 4 to 2. flagged needs an entry for each head. The kept != i test
// avoids moving a head onto itself.
void eraseFlagged(std::vector<FaceHead>& heads, const std::vector<bool>& flagged) {
    size_t kept = 0;
    for (size_t i = 0; i < heads.size(); ++i) {
        if (flagged[i]) continue;
        if (kept != i) heads[kept] = std::move(heads[i]);
        ++kept;
    }
    heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(kept), heads.end());
}

std::vector<cv::Point2f> detectFeatures(const cv::Mat& image, const cv::Mat& transform, int threshold) {
    if (image.empty()) return {};
    QEL_ASSERT(image.type() == CV_8UC1 || image.type() == CV_8UC3, 0x00000000);
    const cv::Rect box = fc::transformBoundingRect(transform);
    const auto clampPoint = [&](cv::Point p) {
        return cv::Point(std::clamp(p.x, 0, image.cols - 1), std::clamp(p.y, 0, image.rows - 1));
    };
    // Both corners are clamped as inclusive pixels: in an image 100 wide, a box from -10 with
    // width 30 becomes columns 0 to 19. A box wholly outside shrinks to a strip one pixel wide at
    // the border, and an empty box can still give size 0, hence the test below.
    const cv::Point topLeft = clampPoint(box.tl());
    const cv::Point bottomRight = clampPoint(box.tl() + cv::Point(box.width - 1, box.height - 1));
    const cv::Rect region(topLeft, cv::Size(bottomRight.x - topLeft.x + 1, bottomRight.y - topLeft.y + 1));
    if (region.width <= 0 || region.height <= 0) return {};

    std::vector<cv::KeyPoint> corners;
    cv::FAST(fc::toGray(image(region)), corners, std::clamp(threshold, 0, 255), true,
             cv::FastFeatureDetector::TYPE_9_16);
    // Puts the strongest corners first; the stable sort keeps equal responses in detection order,
    // so results repeat.
    std::stable_sort(corners.begin(), corners.end(),
                     [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    std::vector<cv::Point2f> found;
    found.reserve(corners.size());
    // Corners are found relative to region, so its origin is added before the ellipse test, which
    // works in image coordinates.
    for (const cv::KeyPoint& corner : corners) found.push_back(corner.pt + cv::Point2f(topLeft));
    const std::vector<bool> inside = fc::insideHeadEllipse(transform, found);
    std::vector<cv::Point2f> kept;
    for (size_t i = 0; i < found.size(); ++i)
        if (inside[i]) kept.push_back(found[i]);
    return kept;
}

void FaceHead::getFeatures(const cv::Mat& image, std::vector<cv::Point2f>& features) const {
    const std::vector<cv::Point2f> corners =
        fc::toHeadCoordinates(transform, detectFeatures(image, transform, kFeatureThreshold));
    std::vector<cv::Point2f> selected;
    selected.reserve(kMaxFeatures);
    // The points already tracked are offered before the fresh corners, into the same vector and
    // under the same limit of 25.
    fc::selectSpreadPoints(points, kMaxFeatures, selected, kMinFeatureDistance);
    fc::selectSpreadPoints(corners, kMaxFeatures, selected, kMinFeatureDistance);
    features = fc::toImageCoordinates(transform, selected);
}

// Fits one motion to the point pairs and applies it to the head. Throws on fewer than 5 pairs or
// unequal sizes. When it returns false, transform, motion and points are unchanged, but goodPoints
// has been filled.
bool FaceHead::trackWithPoints(const std::vector<cv::Point2f>& pointsOnFirst,
                               const std::vector<cv::Point2f>& pointsOnSecond, std::vector<bool>* goodPoints) {
    if (pointsOnFirst.size() < kMinPairs || pointsOnFirst.size() != pointsOnSecond.size())
        throw std::runtime_error("FaceHead::trackWithPoints got wrong sizes of points vectors");
    std::vector<bool> good;
    std::vector<cv::Point2f> predicted;
    const cv::Mat M(fc::M_estimator(pointsOnFirst, std::vector<cv::Point2f>(pointsOnSecond), kEstimatorPasses, &good,
                                    &predicted));
    QEL_ASSERT(good.size() == pointsOnFirst.size(), 0x00000000);
    if (goodPoints) *goodPoints = good;

    std::vector<cv::Point2f> inliers;
    for (size_t i = 0; i < good.size(); ++i)
        if (good[i]) inliers.push_back(predicted[i]);
    const int k = static_cast<int>(inliers.size());
    // The 30 percent share is truncated, so 25 pairs need 7 inliers; below 20 pairs the fixed
    // minimum of 5 decides.
    if (M.empty() || k < kMinPairs || k < static_cast<int>(0.3f * static_cast<float>(pointsOnFirst.size())))
        return false;

    // M maps the first image to the second, so it goes on the left. The points are converted after
    // this step because they must be relative to the new transform.
    transform = M * transform;
    motion = M;
    const std::vector<cv::Point2f> headPoints = fc::toHeadCoordinates(transform, inliers);
    const std::vector<bool> inside = fc::insideUnitCircle(headPoints);
    points.clear();
    for (size_t i = 0; i < headPoints.size(); ++i)
        if (inside[i]) points.push_back(headPoints[i]);
    return true;
}

// Nudges the transform towards the one fitted to landmarks, provided the two already nearly agree;
// otherwise the head stays untouched. For landmarks of the previous frame, the transform is taken
// back through the inverse motion, compared and blended there, and brought forward again, so
// motion must still be the step between those frames.
void FaceHead::updateByLandmarks(const std::vector<cv::Point2f>& landmarks,
                                 const std::vector<cv::Point2f>& modelPoints, bool onPreviousFrame) {
    cv::Mat current = transform.clone();
    if (onPreviousFrame) current = motion.inv(cv::DECOMP_LU) * current;
    cv::Mat fitted(fc::M_estimator(modelPoints, landmarks, kEstimatorPasses));
    faceToHeadTransform(fitted, 0.0f);

    const cv::RotatedRect fresh = fc::transformRotatedRect(fitted), old = fc::transformRotatedRect(current);
    const int meanW = static_cast<int>((fresh.size.width + old.size.width) * 0.5f);
    const int meanH = static_cast<int>((fresh.size.height + old.size.height) * 0.5f);
    const int meanSize = (meanW + meanH) / 2;
    // Finds the smallest turn across full circles: angles of 350 and 5 differ by 345, which the
    // -360 term reduces to 15.
    float turn = 1e9f;
    for (const float k : {-720.0f, -360.0f, 0.0f, 360.0f, 720.0f})
        turn = std::min(turn, std::fabs(fresh.angle - old.angle + k));
    // For sizes 100 x 120 and 104 x 122 the means are 102, 121 and 111, so the centres may be 11.1
    // pixels apart, and the differences of 4 and 2 stay under 5.2 and 6.2.
    const bool agrees = cv::norm(fresh.center - old.center) <= meanSize * 0.1 &&
                        std::fabs(fresh.size.width - old.size.width) <= meanW * 0.051 &&
                        std::fabs(fresh.size.height - old.size.height) <= meanH * 0.051 && turn <= 50.0f;
    if (!agrees) return;
    current = fc::blendTransforms(current, fitted, 3.0f, 1.0f);
    if (onPreviousFrame) current = motion * current;
    transform = current.clone();
}

void faceToHeadTransform(cv::Mat& transform, float angle) {
    transform = fc::relativeTransform(transform, angle, 0, 0, 0.76f, 0.95f) * transform;
}

// The factors are 1 / 0.76 and 1 / 0.95, undoing the scaling of faceToHeadTransform; change them
// together. A nonzero angle given there is not undone here.
void headToFaceTransform(cv::Mat& transform) {
    constexpr float kWidthFactor = 1.3157895f, kHeightFactor = 1.0526316f;
    transform = fc::relativeTransform(transform, 0, 0, 0, kWidthFactor, kHeightFactor) * transform;
}

// Null outputs are skipped; the others are resized so that entry i belongs to heads[i].
void describeHeads(const std::vector<FaceHead>& heads, std::vector<cv::RotatedRect>* rects,
                   std::vector<std::int32_t>* ids, std::vector<bool>* occluded,
                   std::vector<qel::fitter::QelKeyPoints>* keyPoints) {
    if (rects) rects->resize(heads.size());
    if (ids) ids->resize(heads.size());
    if (occluded) occluded->resize(heads.size());
    if (keyPoints) keyPoints->resize(heads.size());
    for (size_t i = 0; i < heads.size(); ++i) {
        if (rects) {
            // headToFaceTransform changes its argument, and a plain cv::Mat copy would share data
            // with the head.
            cv::Mat face = heads[i].transform.clone();
            headToFaceTransform(face);
            (*rects)[i] = fc::transformRotatedRect(face);
        }
        if (ids) (*ids)[i] = heads[i].id;
        if (occluded) (*occluded)[i] = heads[i].occludedFrames >= 1;
        if (keyPoints) (*keyPoints)[i] = heads[i].keyPoints;
    }
}

}  // namespace libkoratracker
