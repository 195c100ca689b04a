/*
 * Estimates how far a face moved between two frames by following corners near its eyes. Seeds are
 * found in small rescaled patches of the earlier frame, brought back to frame coordinates and then
 * into a crop placed alike on both frames, where pyramidal Lucas-Kanade flow follows them. Each
 * match is tested by comparing the picture around its start and end, and the mean displacement of
 * those that pass is returned in frame pixels.
 */
#include "tracker/fda/optical_flow_tracker.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "image/image_geometry.h"
#include "utils/rassert/error.h"

namespace facetrackerscommon {

cvOpticalFlowTracker::cvOpticalFlowTracker()
    : fastDetector(cv::FastFeatureDetector::create(1, true, cv::FastFeatureDetector::TYPE_9_16)) {}

cv::Point2f transformPoint(const cv::Point2f& point, const cv::Mat& matrix_transform, bool inverse) {
    if (matrix_transform.rows != 3) qel::utils::rassert::failAssertion("matrix_transform.rows == 3", 0xdd30a60f);
    cv::Mat m;
    // The product below needs both operands in one type, and toHomogeneous delivers CV_64F.
    matrix_transform.convertTo(m, CV_32F);
    if (inverse) m = m.inv(cv::DECOMP_LU);
    const cv::Mat mapped = m * cv::Mat(cv::Vec3f(point.x, point.y, 1.f));
    return {mapped.at<float>(0), mapped.at<float>(1)};
}

cv::Mat toHomogeneous(const cv::Mat& t_mat) {
    if (t_mat.rows != 2) qel::utils::rassert::failAssertion("t_mat.rows == 2", 0x7ce8cc6e);
    if (t_mat.cols != 3) qel::utils::rassert::failAssertion("t_mat.cols == 3", 0xce166bf8);
    cv::Mat top, result;
    t_mat.convertTo(top, CV_64F);
    cv::vconcat(top, cv::Mat((cv::Mat_<double>(1, 3) << 0, 0, 1)), result);
    return result;
}

std::vector<cv::Point2f> cvOpticalFlowTracker::detectCorners(const cv::Mat& image, const cv::Point2f& p,
                                                             int faceSize) const {
    const int side = static_cast<int>(cornerAreaScale * faceSize);
    // Near a border the square is shifted inward, not cut, so one scale serves both axes. For
    // faceSize 200 and p.x = 100, side is 30 and x0 is 85; a corner at patch x 20 then returns to
    // 85 + 20 * 30 / 40 = 100.
    const int x0 = std::min(std::max(static_cast<int>(p.x - side / 2.f), 0), image.cols - side - 1);
    const int y0 = std::min(std::max(static_cast<int>(p.y - side / 2.f), 0), image.rows - side - 1);
    cv::Mat patch;
    cv::resize(image(cv::Rect(x0, y0, side, side)), patch, cv::Size(cornerPatchSize, cornerPatchSize), 0, 0,
               cv::INTER_LINEAR);
    std::vector<cv::KeyPoint> corners;
    fastDetector->detect(patch, corners);
    std::sort(corners.begin(), corners.end(),
              [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    if (static_cast<int>(corners.size()) > cornersPerPoint) corners.resize(cornersPerPoint);
    const float s = static_cast<float>(cornerPatchSize) / side;
    const cv::Mat toPatch = toHomogeneous(cv::Mat(cv::Matx23f(s, 0, -s * x0, 0, s, -s * y0)));
    std::vector<cv::Point2f> seeds;
    for (const cv::KeyPoint& corner : corners) seeds.push_back(transformPoint(corner.pt, toPatch, true));
    return seeds;
}

cv::Mat cvOpticalFlowTracker::warpCrop(const std::shared_ptr<imaget::ImageT>& image, const cv::Mat& transform) const {
    const cv::Matx23f forward = transform.rowRange(0, 2);
    return imaget::warpAffine(false, image, forward, cv::Size(cropSize, cropSize), false, cv::INTER_LINEAR,
                              cv::BORDER_CONSTANT, cv::Scalar(0))
        ->getBGR();
}

// With the means removed and the norms divided out, a uniform change of brightness or contrast
// does not lower the result, which lies between -1 and 1. A flat window gives 0 and so fails
// minWindowCorrelation.
float cvOpticalFlowTracker::windowCorrelation(const cv::Mat& prevGray, const cv::Point2f& prevPoint,
                                              const cv::Mat& nextGray, const cv::Point2f& nextPoint) const {
    cv::Mat a, b;
    cv::getRectSubPix(prevGray, winSize, prevPoint, a, CV_32F);
    cv::getRectSubPix(nextGray, winSize, nextPoint, b, CV_32F);
    a -= cv::mean(a);
    b -= cv::mean(b);
    const double norms = cv::norm(a) * cv::norm(b);
    return norms > 0 ? static_cast<float>(a.dot(b) / norms) : 0.f;
}

cv::Point2f cvOpticalFlowTracker::track(const std::shared_ptr<imaget::ImageT>& prevImage, const cv::RotatedRect& face,
                                        const qel::fitter::QelKeyPoints& keyPoints,
                                        const std::shared_ptr<imaget::ImageT>& nextImage) const {
    const cv::Rect box = face.boundingRect();
    const int faceSize = std::max(box.width, box.height);
    const float cx = box.x + box.width / 2.f, cy = box.y + box.height / 2.f;

    std::vector<cv::Point2f> seeds;
    const cv::Mat prevBgr = prevImage->getBGR();
    for (const auto& point : keyPoints.points) {
        if (point.feature != qel::fitter::QelKeyPoints::FF_LEFT_EYE &&
            point.feature != qel::fitter::QelKeyPoints::FF_RIGHT_EYE)
            continue;
        const std::vector<cv::Point2f> corners = detectCorners(prevBgr, point.toPoint2f(), faceSize);
        seeds.insert(seeds.end(), corners.begin(), corners.end());
    }
    if (seeds.empty()) return {0, 0};

    // The crop covers twice the face size around its centre: faceSize 150 and cx 320 give t = 300,
    // u = 2/3 and X0 = 170, which puts the centre at crop x 100. Both frames use the same matrix,
    // so a point that stays still keeps its crop position.
    const float t = cropScale * faceSize, u = cropSize / t;
    const float X0 = std::trunc(cx - t / 2), Y0 = std::trunc(cy - t / 2);
    cv::Mat A(cv::Matx23f(u, 0, -u * X0, 0, u, -u * Y0));
    A = toHomogeneous(A);
    const cv::Mat prevCrop = warpCrop(prevImage, A);
    const cv::Mat nextCrop = warpCrop(nextImage, A);

    std::vector<cv::Point2f> prevPts, nextPts;
    for (const cv::Point2f& seed : seeds) prevPts.push_back(transformPoint(seed, A, false));
    std::vector<uchar> status;
    std::vector<float> err;
    // Points with too little texture (minimum eigenvalue below 1e-4) get status 0. The flag puts
    // eigenvalues into `err`, which is not read afterwards.
    cv::calcOpticalFlowPyrLK(prevCrop, nextCrop, prevPts, nextPts, status, err, winSize, maxLevel,
                             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01),
                             cv::OPTFLOW_LK_GET_MIN_EIGENVALS, 1e-4);
    if (prevPts.size() != nextPts.size())
        qel::utils::rassert::failAssertion("prevPts.size() == nextPts.size()", 0xe21b71f5);

    // A point counts as followed only where its window still looks like the one it left: after a
    // hard cut the flow converges somewhere on an unrelated picture, where a few windows may match
    // by chance but most do not. Windows that reach past the frame's edge see the crop's dark
    // border in both frames, which matches whatever the picture: such points are judged only when
    // no point lies wholly inside.
    cv::Mat prevGray, nextGray;
    cv::cvtColor(prevCrop, prevGray, cv::COLOR_BGR2GRAY);
    cv::cvtColor(nextCrop, nextGray, cv::COLOR_BGR2GRAY);
    const float half = (winSize.width - 1) / 2.f;
    // The frame's edges are expressed in crop coordinates: with u = 2/3 and X0 = -30 the left edge
    // is at 20, so with a half window of 10 a point needs an x of at least 30.
    const auto inside = [&](const cv::Point2f& p, const imaget::ImageT& image) {
        return p.x - half >= -u * X0 && p.y - half >= -u * Y0 && p.x + half <= u * (image.cols - X0) &&
               p.y + half <= u * (image.rows - Y0);
    };
    std::vector<bool> judged(prevPts.size());
    bool anyInside = false;
    for (std::size_t i = 0; i < prevPts.size(); ++i)
        anyInside |= judged[i] = inside(prevPts[i], *prevImage) && inside(nextPts[i], *nextImage);
    cv::Point2f sum(0, 0);
    int count = 0, judgedCount = 0;
    for (std::size_t i = 0; i < prevPts.size(); ++i) {
        if (anyInside && !judged[i]) continue;
        // Counted before the test, so that lost points weigh against the result.
        ++judgedCount;
        if (!status[i] || windowCorrelation(prevGray, prevPts[i], nextGray, nextPts[i]) < minWindowCorrelation)
            continue;
        // Both ends are mapped back to frame pixels: with u = 2/3, a move of 4 crop pixels counts
        // as 6.
        sum += transformPoint(nextPts[i], A, true) - transformPoint(prevPts[i], A, true);
        ++count;
    }
    // Of 10 judged points, 5 followed are enough and 4 are not. At least one point is judged, so a
    // count of 0 returns here and never reaches the division.
    if (2 * count < judgedCount) return {kLostFlow, kLostFlow};
    return sum * (1.f / count);
}

}  // namespace facetrackerscommon
