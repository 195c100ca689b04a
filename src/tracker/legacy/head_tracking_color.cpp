/*
 * Follows faces from one frame to the next by the colours inside each head's ellipse. The core
 * takes a pattern from the first frame and a search area from the second, both at reduced scale,
 * lets a colour vote find the motion and turns the answer back into a 3x3 matrix in frame pixels.
 * One tracker votes twice, first coarse and then finer. The other uses the vote as a starting
 * guess for sparse optical flow and falls back on it when flow fails. Both store the motion beside
 * the updated pose and remove lost heads only after the loop.
 */
#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "tracker/color_votes.h"
#include "tracker/legacy/head_search.h"
#include "tracker/legacy/head_tracking.h"
#include "tracker/legacy/wrapped_errors.h"
#include "tracker/planar_transform.h"
#include "tracker/tracker_image_utils.h"
#include "tracker/weighted_optical_flow.h"
#include "utils/rassert/error.h"

namespace libkoratracker {
namespace fc = facetrackerscommon;
namespace {

// Frame coordinates to those of the crop `r` scaled by `s`.
cv::Mat scalingMatrix(const cv::Rect& r, float s) {
    // A pixel x becomes (x - r.x) * s, so with r.x = 100 and s = 0.5 the pixel 120 lands at 10.
    // The inverse leads from crop pixels back to the frame.
    return (cv::Mat_<float>(3, 3) << s, 0, -static_cast<float>(r.x) * s, 0, s, -static_cast<float>(r.y) * s, 0, 0, 1);
}

// The result can be smaller than `r` or empty, so its size has to be checked before it is used to
// crop.
cv::Rect inFrame(const cv::Rect& r, const cv::Mat& frame) {
    return fc::intersectRects(r, cv::Rect(0, 0, frame.cols, frame.rows));
}

// The crop must lie inside the image, or OpenCV throws. The output size follows from the scale: a
// 90x60 crop at 0.5 gives 45x30. The result has its own pixels and never writes to the frame.
cv::Mat scaledCrop(const cv::Mat& image, const cv::Rect& crop, float scale) {
    cv::Mat out;
    cv::resize(image(crop), out, cv::Size(), scale, scale, cv::INTER_LINEAR);
    return out;
}

// Works in two modes. Without a given pattern, `transform` is the pose in the first frame and the
// result maps first-frame pixels to second-frame pixels. With `patternGiven`, `inputFirst` is
// already the pattern, `transform` is the pose in pattern pixels, `cropFirst` is ignored, and the
// result maps pattern pixels to the second frame.
cv::Mat colorPatternMotion(const cv::Mat& transform, const cv::Mat& inputFirst, bool patternGiven,
                           const cv::Mat& inputSecond, cv::Mat& maskBuffer, const cv::Rect& cropFirst,
                           const cv::Rect& cropSecond, const cv::Rect& centreArea, double angle, float scale,
                           int tolerance, int significantClusters, int maxClusterPixels, int maxRadius, bool maskOnly,
                           bool quantized, bool useOriginalVotes, bool translationOnly, float* cost) {
    cv::Mat pattern = inputFirst;
    if (!patternGiven) {
        QEL_ASSERT(cropFirst.x >= 0, 0x00000000);
        QEL_ASSERT(cropFirst.y >= 0, 0x00000000);
        QEL_ASSERT(cropFirst.width > 0, 0x00000000);
        QEL_ASSERT(cropFirst.height > 0, 0x00000000);
        // The last column must exist, so a crop may touch the border: in a frame 640 wide, x = 600
        // with width 40 passes because 639 < 640.
        QEL_ASSERT(cropFirst.x + cropFirst.width - 1 < inputFirst.cols, 0x00000000);
        QEL_ASSERT(cropFirst.y + cropFirst.height - 1 < inputFirst.rows, 0x00000000);
        pattern = scaledCrop(inputFirst, cropFirst, scale);
    }
    QEL_ASSERT(maskBuffer.type() == CV_8UC1 && maskBuffer.cols >= pattern.cols && maskBuffer.rows >= pattern.rows,
               0x00000000);
    // This is a view of the top left corner of the caller's buffer, so one allocation serves
    // patterns of different sizes and the drawing below writes into that buffer.
    cv::Mat mask = maskBuffer(cv::Rect(0, 0, pattern.cols, pattern.rows));
    QEL_ASSERT(cropSecond.x >= 0, 0x00000000);
    QEL_ASSERT(cropSecond.y >= 0, 0x00000000);
    QEL_ASSERT(cropSecond.width > 0, 0x00000000);
    QEL_ASSERT(cropSecond.height > 0, 0x00000000);
    QEL_ASSERT(cropSecond.x + cropSecond.width - 1 < inputSecond.cols, 0x00000000);
    QEL_ASSERT(cropSecond.y + cropSecond.height - 1 < inputSecond.rows, 0x00000000);
    const cv::Mat search = scaledCrop(inputSecond, cropSecond, scale);

    // A given pattern needs no crop step, so the pose is used as it stands.
    const cv::Mat H = patternGiven ? fc::identityTransform() : scalingMatrix(cropFirst, scale);
    const cv::Mat S = scalingMatrix(cropSecond, scale);
    const cv::Mat P = H * transform;
    fc::drawTransformEllipse(P, mask, cv::Scalar(255), cv::FILLED);
    const std::vector<cv::Point2f> corners = fc::transformCorners(P);
    // The mean of the four transformed corners is the middle of the head in pattern pixels,
    // rounded because the vote takes a whole pixel.
    const cv::Point2f mean = (corners[0] + corners[1] + corners[2] + corners[3]) * 0.25f;
    const cv::Point centre(cvRound(mean.x), cvRound(mean.y));
    // Moves the allowed centre area into the scaled search crop: x = 110 in a crop that starts at
    // 100 becomes 5 at scale 0.5.
    const cv::Point searchOrigin(static_cast<int>(static_cast<float>(centreArea.x - cropSecond.x) * scale),
                                 static_cast<int>(static_cast<float>(centreArea.y - cropSecond.y) * scale));
    // The 2 is added before the cast and makes up for fractions cut off here and in the origin. A
    // width of 41 at scale 0.5 gives 22, and a very small area still keeps a size of at least 2.
    const cv::Size searchSize(static_cast<int>(static_cast<float>(centreArea.width) * scale + 2),
                              static_cast<int>(static_cast<float>(centreArea.height) * scale + 2));
    const cv::Matx23f A = fc::trackByColorVotes(patternGiven ? angle : 0.0, pattern, mask, centre, search, searchOrigin,
                                                searchSize, tolerance, significantClusters, maxClusterPixels,
                                                maxRadius, maskOnly, quantized, useOriginalVotes, translationOnly, cost);
    // The vote returns two rows. The identity supplies the third, so the matrix can be chained
    // with the other 3x3 matrices.
    cv::Mat M = fc::identityTransform();
    cv::Mat(A).copyTo(M.rowRange(0, 2));
    const cv::Mat last =
        patternGiven ? fc::relativeTransform(transform, static_cast<float>(-angle), 0, 0, 1, 1) : H;
    // Read from right to left: first image to pattern, pattern to search crop, crop to second
    // frame. With crops at x = 100 and 104, scale 0.5 and a voted shift of 3, pixel 120 goes to
    // 10, then 13, then 13 / 0.5 + 104 = 130.
    cv::Mat result = S.inv(cv::DECOMP_LU) * M * last;
    result.convertTo(result, CV_32F);
    return result;
}

}  // namespace

cv::Mat estimateColorPatternMotion(const cv::Mat& transform, const cv::Mat& inputFirst, bool patternGiven,
                                   const cv::Mat& inputSecond, cv::Mat& maskBuffer, const cv::Rect& cropFirst,
                                   const cv::Rect& cropSecond, const cv::Rect& centreArea, double angle, float scale,
                                   int tolerance, int significantClusters, int maxClusterPixels, int maxRadius,
                                   bool maskOnly, bool quantized, bool useOriginalVotes, bool translationOnly,
                                   float* cost) {
    // The lambda captures by reference, so what is written to `cost` and `maskBuffer` reaches the
    // caller.
    return runWrapped([&] {
        return colorPatternMotion(transform, inputFirst, patternGiven, inputSecond, maskBuffer, cropFirst, cropSecond,
                                  centreArea, angle, scale, tolerance, significantClusters, maxClusterPixels,
                                  maxRadius, maskOnly, quantized, useOriginalVotes, translationOnly, cost);
    });
}

void trackHeadsColorPattern(const cv::Mat& prev, const cv::Mat& cur, std::vector<FaceHead>& heads,
                            float headMarginFactor) {
    if (heads.empty()) return;
    cv::Mat maskBuffer = cv::Mat::zeros(prev.size(), CV_8UC1);
    // Heads are flagged here and erased after the loop, so the indices stay valid while it runs.
    std::vector<bool> lost(heads.size(), false);
    for (size_t i = 0; i < heads.size(); ++i) {
        FaceHead& head = heads[i];
        const float E = headSize(head.transform);
        const int J = static_cast<int>(headMarginFactor * E);
        // Taken before the pose moves, because both votes cut their pattern from `prev`, where the
        // head still has its old place.
        cv::Rect patternRect = fc::transformBoundingRect(head.transform);
        patternRect = inFrame(fc::growRect(patternRect, 5), prev);
        const cv::Rect searchRect = inFrame(headSearchRect(head, J, true, false), cur);
        // Less area than a 20x20 square leaves too little to search, and the head is given up.
        if (searchRect.area() < 400) {
            lost[i] = true;
            continue;
        }
        // The first vote looks for a shift only. The scale brings the longer side to about 40
        // pixels: 0.25 for a head of 160, while a head of 30 stays at 1 and is not enlarged.
        const cv::Mat M1 = estimateColorPatternMotion(head.transform, prev, false, cur, maskBuffer, patternRect,
                                                      searchRect, headSearchRect(head, J, true, true), 0,
                                                      std::min(40.0f / E, 1.0f), 20, 60, 200, 10, true, true, true,
                                                      true, nullptr);
        head.transform = M1 * head.transform;
        head.motion = M1;

        const cv::Rect R2 = inFrame(headSearchRect(head, 30, false, false), cur);
        // A small second area is no loss: the head keeps the result of the first vote.
        if (R2.area() < 1600) continue;
        float cost = 0;
        const cv::Mat M2 = estimateColorPatternMotion(head.transform, prev, false, cur, maskBuffer, patternRect, R2,
                                                      headSearchRect(head, 30, false, true), 0,
                                                      std::min(80.0f / E, 1.0f), 20, 60, 200, 20, true, true, true,
                                                      false, &cost);
        // M2 is the whole motion from `prev`, not a step on top of M1, so M1 is undone first. If
        // M1 moved the head by 8 and M2 by 9, the head ends up 9 from its start, not 17.
        head.transform = M2 * head.motion.inv(cv::DECOMP_LU) * head.transform;
        head.motion = M2;
    }
    eraseFlagged(heads, lost);
}

void trackHeadsHybrid(const cv::Mat& prev, const cv::Mat& cur, std::vector<FaceHead>& heads, float headMarginFactor) {
    if (heads.empty()) return;
    if (prev.size() != cur.size()) throw std::runtime_error("HeadTracker::trackHeads_hybrid got images of different sizes");
    if (prev.type() != CV_8UC3 || cur.type() != CV_8UC3)
        throw std::runtime_error("HeadTracker::trackHeads_hybrid got not CV_8UC3 image");
    cv::Mat maskBuffer = cv::Mat::zeros(prev.size(), CV_8UC1);
    std::vector<bool> lost(heads.size(), false);
    for (size_t i = 0; i < heads.size(); ++i) {
        FaceHead& head = heads[i];
        const float E = headSize(head.transform);
        // The longer side shrinks to at most 50 pixels, and `b` is about 7 reduced pixels measured
        // in the frame. For E = 100, `a` is 0.5 and `b` is 14.
        const float a = std::min(50.0f / E, 1.0f);
        const int b = static_cast<int>(7.0f / a);
        cv::Rect patternRect = fc::transformBoundingRect(head.transform);
        patternRect = inFrame(fc::growRect(patternRect, b), prev);
        if (patternRect.width < 1 || patternRect.height < 1) {
            lost[i] = true;
            continue;
        }
        cv::Mat Mc;
        const int J = static_cast<int>(headMarginFactor * E);
        const cv::Rect searchRect = inFrame(headSearchRect(head, J, true, false), cur);
        // The vote is optional. If the area is too small, `Mc` stays empty and flow starts from
        // the old pose.
        if (searchRect.width >= 1 && searchRect.height >= 1 && searchRect.area() >= 157)
            Mc = estimateColorPatternMotion(head.transform, prev, false, cur, maskBuffer, patternRect, searchRect,
                                            headSearchRect(head, J, true, true), 0, std::min(25.0f / E, 1.0f), 20, 30,
                                            1000000, 9, false, false, true, true, nullptr);
        const bool colourFound = !Mc.empty();

        const cv::Mat Tp = colourFound ? cv::Mat(Mc * head.transform) : head.transform;
        cv::Rect flowRect = fc::transformBoundingRect(Tp);
        // The margin is 10 reduced pixels plus the pattern's own margin, so 20 + 14 = 34 frame
        // pixels when `a` is 0.5.
        flowRect = inFrame(fc::growRect(flowRect, static_cast<int>(10.0f / a + static_cast<float>(b))), cur);
        if (flowRect.width < 1 || flowRect.height < 1) {
            lost[i] = true;
            continue;
        }
        const cv::Mat A = scaledCrop(prev, patternRect, a), B = scaledCrop(cur, flowRect, a);
        const cv::Mat X = scalingMatrix(patternRect, a), W = scalingMatrix(flowRect, a);
        // Must come before the next line: without a colour result `Tp` shares its data with
        // `head.transform`, which is about to be rewritten.
        const cv::Mat V = W * Tp;
        // From here the pose is in pixels of crop A, as feature search and point fitting need it.
        // The three branches at the end of the loop bring it back to the frame, so no path may
        // leave the loop body before them.
        head.transform = X * head.transform;
        const cv::Mat U = head.transform.clone();

        bool flowFound = false;
        std::vector<cv::Point2f> features;
        head.getFeatures(A, features);
        if (features.size() >= kMinHeadPoints) {
            // Each feature goes through head coordinates to its expected place in B. Flow starts
            // from these guesses and overwrites them with the places it found.
            std::vector<cv::Point2f> guesses = fc::toImageCoordinates(V, fc::toHeadCoordinates(U, features));
            std::vector<std::uint8_t> status;
            fc::calcWeightedOpticalFlowPyrLK(A, B, {head.transform}, features, guesses, status, cv::noArray(),
                                             cv::Size(13, 13), 1,
                                             cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01),
                                             cv::OPTFLOW_USE_INITIAL_FLOW, 1e-4);
            std::vector<cv::Point2f> first, second;
            for (size_t k = 0; k < features.size(); ++k)
                if (status[k] != 0) {
                    first.push_back(features[k]);
                    second.push_back(guesses[k]);
                }
            flowFound = first.size() >= kMinHeadPoints && head.trackWithPoints(first, second);
        }
        const cv::Mat Winv = W.inv(cv::DECOMP_LU);
        if (flowFound) {
            head.transform = Winv * head.transform;
            // The fitted motion leads from crop A to crop B. Wrapping it in X and the inverse of W
            // makes it lead from `prev` to `cur`.
            head.motion = Winv * head.motion * X;
        } else if (colourFound) {
            // Leaves crop A first, then applies the voted motion, which is in frame pixels.
            head.transform = Mc * X.inv(cv::DECOMP_LU) * head.transform;
            head.motion = Mc;
        } else {
            head.transform = X.inv(cv::DECOMP_LU) * head.transform;
            lost[i] = true;
        }
    }
    eraseFlagged(heads, lost);
}

}  // namespace libkoratracker
