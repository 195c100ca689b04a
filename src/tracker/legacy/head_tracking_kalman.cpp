/*
 * Tracks each head against a stored, slowly corrected picture of it instead of against the
 * previous frame alone. A colour vote predicts where the head went, optical flow from the stored
 * pattern refines this, and the flow result wins when both exist. The pattern then judges the new
 * view: if it accepts, the occlusion count is reset, and if it rejects, the pose is taken back.
 * Heads are not erased here. A frame without an accepted motion raises the head's occlusion count.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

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

constexpr float kMaxColourCost = 25.0f;

// The start time is written only at the first missed frame of a run, so later misses keep it and
// the length of the occlusion can be measured.
void countOccluded(FaceHead& head, double nowSeconds) {
    if (head.occludedFrames == 0) head.occlusionStart = nowSeconds;
    ++head.occludedFrames;
}

// The head's motion from its pattern map into `cur` by colour votes of the half pattern, or
// an empty matrix.
cv::Mat colourPrediction(const FaceHead& head, const cv::Mat& cur, const std::vector<cv::Mat>& pyramid, int topLevel,
                         const cv::Mat& patternMap, const cv::Mat& Q, float E, float headMarginFactor) {
    const int J = static_cast<int>(E * headMarginFactor);
    const cv::Rect searchRect = fc::intersectRects(headSearchRect(head, J, true, false), cv::Rect(0, 0, cur.cols, cur.rows));
    if (searchRect.width < 1 || searchRect.height < 1) return cv::Mat();
    cv::Mat half;
    // Level 1 of the pyramid is reused when it was built, otherwise the pattern is halved here.
    if (topLevel >= 1)
        half = pyramid[1];
    else
        cv::resize(patternMap, half, cv::Size(), 0.5, 0.5, cv::INTER_LINEAR);
    // The pose has to shrink with the picture: a point at pattern pixel 40 is at 20 in the half
    // pattern.
    const cv::Mat Ph = cv::Mat(cv::Matx33f(0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 1)) * Q;
    cv::Mat maskBuffer = cv::Mat::zeros(patternMap.size(), CV_8UC1);
    // Degrees become radians with the sign reversed, so 30 degrees give about -0.52.
    const double angle = -fc::transformRotatedRect(head.transform).angle * CV_PI / 180.0;
    float cost = 0;
    // The pattern is passed in ready, so the empty first crop is not read and the scale 25 / E
    // acts on the search area alone.
    const cv::Mat Mc = estimateColorPatternMotion(Ph, half, true, cur, maskBuffer, cv::Rect(), searchRect,
                                                  headSearchRect(head, J, true, true), angle, 25.0f / E, 20, 30,
                                                  1000000, 9, false, false, true, true, &cost);
    // The negated comparison also turns down a cost that is NaN. A cost of exactly 25 fails too.
    if (Mc.empty() || !(cost < kMaxColourCost)) return cv::Mat();
    // `Mc` starts from half-pattern pixels. The rest of the product leads from the previous frame
    // through head coordinates into that pattern, so the result is a motion between frames.
    return Mc * Ph * head.transform.inv(cv::DECOMP_LU);
}

void trackOneHead(const cv::Mat& prev, const cv::Mat& cur, FaceHead& head, float headMarginFactor, double nowSeconds) {
    const cv::Size2f size = fc::transformRotatedRect(head.transform).size;
    const float E = std::max(size.width, size.height);
    // A head whose sides are not finite or below one pixel cannot be cut: it gets no motion.
    if (!std::isfinite(E) || !(std::min(size.width, size.height) >= 1.0f)) {
        countOccluded(head, nowSeconds);
        return;
    }
    // Scales the longer side to kHeadPatternSide and keeps the proportions: a 50x100 head gives a
    // pattern half as wide as it is high.
    const float k = kHeadPatternSide / E;
    const cv::Size2f patternSize(size.width * k, size.height * k);
    const cv::Mat N(fc::cropTransform(head.transform, patternSize, kHeadPatternMargin));
    // Built once, from `prev`, where the pose is still valid. Later frames reuse it and change it
    // only through update(). The filled ellipse marks which pattern pixels lie on the head.
    if (!head.kalmanPattern) {
        const cv::Mat P0 = fc::cropHead(head.transform, prev, patternSize, cv::INTER_LINEAR, cv::BORDER_REFLECT_101,
                                        cv::Scalar(0), cv::Size(), kHeadPatternMargin);
        cv::Mat mask = cv::Mat::zeros(P0.size(), CV_8UC1);
        fc::drawTransformEllipse(N * head.transform, mask, cv::Scalar(255), cv::FILLED);
        head.kalmanPattern = cv::makePtr<KalmanPattern>(P0, mask, 11, 3, 30.0f, 100.0f, 10.0f, 2.0f, 0.9545f, 0.5f);
    }
    const cv::Mat patternMap = head.kalmanPattern->getPatternMap();
    QEL_ASSERT(patternMap.cols > 0 && patternMap.rows > 0, 0x00000000);
    // `N` leads from the frame to the pattern, so `Q` is the head's pose in pattern pixels.
    const cv::Mat Q = N * head.transform;
    std::vector<cv::Mat> pyramid;
    const int topLevel = fc::buildLinearOpticalFlowPyramid(patternMap, pyramid, cv::Size(13, 13), 1,
                                                           cv::BORDER_REFLECT_101, true);

    const cv::Mat Mm = colourPrediction(head, cur, pyramid, topLevel, patternMap, Q, E, headMarginFactor);

    // Flow from the pattern into a crop of `cur` at the predicted place.
    cv::Mat Ml;
    std::vector<PatternFeature> featuresOnPatternMap;
    const cv::Mat Tp = Mm.empty() ? head.transform : cv::Mat(Mm * head.transform);
    // The current frame is cut around the predicted pose in the same layout as the pattern, so
    // flow only has to find what the prediction missed.
    const cv::Mat C = fc::cropHead(Tp, cur, patternSize, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0),
                                   cv::Size(), kHeadPatternMargin);
    const cv::Mat Nn(fc::cropTransform(Tp, patternSize, kHeadPatternMargin));
    const cv::Mat Vn = Nn * Tp;
    std::vector<cv::Point2f> features;
    {
        // Works on a copy, so the features are found with the pattern pose while the real head
        // keeps its frame pose.
        FaceHead onPattern(head);
        onPattern.transform = Q;
        onPattern.getFeatures(patternMap, features);
    }
    if (features.size() >= kMinHeadPoints) {
        std::vector<cv::Point2f> guesses = fc::toImageCoordinates(Vn, fc::toHeadCoordinates(Q, features));
        std::vector<std::uint8_t> status;
        fc::calcWeightedOpticalFlowPyrLK(pyramid, C, {Q}, features, guesses, status, cv::noArray(), cv::Size(13, 13), 1,
                                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01),
                                         cv::OPTFLOW_USE_INITIAL_FLOW, 1e-4);
        std::vector<cv::Point2f> first, second;
        for (size_t i = 0; i < features.size(); ++i) {
            // Failed points are kept as not good, because the occlusion map needs them. Only
            // `first` and `second` leave them out.
            featuresOnPatternMap.push_back({features[i], status[i] != 0});
            if (status[i] != 0) {
                first.push_back(features[i]);
                second.push_back(guesses[i]);
            }
        }
        if (first.size() >= kMinHeadPoints) {
            // trackWithPoints() works on the head itself, so pose and motion are saved, replaced
            // by pattern values for the fit and put back afterwards. The clone keeps `Q` from
            // being changed.
            const cv::Mat keptTransform = head.transform, keptMotion = head.motion;
            head.transform = Q.clone();
            std::vector<bool> goodPoints;
            const bool fitted = head.trackWithPoints(first, second, &goodPoints);
            QEL_ASSERT(goodPoints.size() == first.size(), 0x00000000);
            // `goodPoints` has entries only for points whose flow succeeded, so `j` moves on only
            // for those. With three features and the second lost, entry 1 belongs to the third
            // feature.
            size_t j = 0;
            for (PatternFeature& f : featuresOnPatternMap) {
                if (!f.good) continue;
                QEL_ASSERT(j < goodPoints.size(), 0x00000000);
                f.good = goodPoints[j++];
            }
            const cv::Mat Mf = head.motion;
            head.transform = keptTransform;
            head.motion = keptMotion;
            // From the previous frame into the pattern, along the fitted motion into the crop, and
            // from there out to the current frame.
            if (fitted) Ml = Nn.inv(cv::DECOMP_LU) * Mf * N;
        }
    }

    const cv::Mat M = !Ml.empty() ? Ml : Mm;
    if (M.empty()) {
        countOccluded(head, nowSeconds);
        return;
    }
    head.transform = M * head.transform;
    head.motion = M;
    // Cut to the stored pattern's own size, because the size worked out from the current pose can
    // differ from it.
    const cv::Mat O = fc::cropHead(head.transform, cur, patternSize, cv::INTER_LINEAR, cv::BORDER_REFLECT_101,
                                   cv::Scalar(0), head.kalmanPattern->pattern.size(), kHeadPatternMargin);
    cv::Mat external;
    // The map needs flow results, so after a colour-only motion it stays empty.
    if (!Ml.empty() && featuresOnPatternMap.size() >= kMinHeadPoints)
        external = occlusionMapFromFeatures(featuresOnPatternMap, patternMap.size());
    bool rejected = false;
    head.kalmanPattern->update(O, external, nullptr, &rejected);
    if (!rejected) {
        head.occludedFrames = 0;
        return;
    }
    // Takes the motion back, so a rejected view leaves the head where it was before this frame.
    head.transform = head.motion.inv(cv::DECOMP_LU) * head.transform;
    countOccluded(head, nowSeconds);
}

}  // namespace

// Marks a pixel with 255 when the two features nearest to it are both bad, and with 0 otherwise.
// One bad point alone marks nothing, since the second place starts out as good. The work grows
// with pixels times points.
cv::Mat occlusionMapFromFeatures(const std::vector<PatternFeature>& points, cv::Size size) {
    QEL_ASSERT(!points.empty(), 0x00000000);
    cv::Mat map(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            double nearest = std::numeric_limits<double>::max(), second = nearest;
            bool nearestGood = true, secondGood = true;
            for (const PatternFeature& p : points) {
                const double dx = static_cast<double>(p.position.x - static_cast<float>(x));
                const double dy = static_cast<double>(p.position.y - static_cast<float>(y));
                const double d = std::sqrt(dx * dx + dy * dy);
                if (d < nearest) {
                    // The old nearest point moves down to second place. With distances 5 bad, 3
                    // bad and 4 good, the pair ends as 3 bad and 4 good, and the pixel gets 0.
                    second = nearest;
                    secondGood = nearestGood;
                    nearest = d;
                    nearestGood = p.good;
                } else if (d < second) {
                    second = d;
                    secondGood = p.good;
                }
            }
            map.at<std::uint8_t>(y, x) = nearestGood || secondGood ? 0 : 255;
        }
    return map;
}

void trackHeadsHybridKalman(const cv::Mat& prev, const cv::Mat& cur, std::vector<FaceHead>& heads,
                            float headMarginFactor, double nowSeconds) {
    runWrapped([&] {
        // An empty list returns before the frames are checked, so it never throws over their size
        // or type.
        if (heads.empty()) return;
        if (prev.size() != cur.size())
            throw std::runtime_error("HeadTracker::trackHeads_hybridKalman got images of different sizes");
        if (prev.type() != CV_8UC3 || cur.type() != CV_8UC3)
            throw std::runtime_error("HeadTracker::trackHeads_hybridKalman got not CV_8UC3 image");
        for (FaceHead& head : heads) trackOneHead(prev, cur, head, headMarginFactor, nowSeconds);
    });
}

}  // namespace libkoratracker
